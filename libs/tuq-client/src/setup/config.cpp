/*
 * Checks a client configuration: its URLs, identifiers, registry key and, for a personal account,
 * its key settings. validate_config stops at the first failure, so the order of its checks decides
 * which message the user sees. The registry key is held as a full public key and a fingerprint,
 * and pinned_registry_key returns the key only when the two match.
 */
#include "tuq/client/setup/config.hpp"

#include "text.hpp"
#include "tuq/client/keys/key_ref.hpp"
#include "tuq/crypto/bytes.hpp"
#include "tuq/crypto/secret.hpp"
#include "tuq/format/header.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/json/text.hpp"
#include "tuq/protocol/url.hpp"

namespace tuq::client {
namespace {

constexpr std::string_view fingerprint_message = "the registry key fingerprint must be 64 hex characters";
constexpr std::string_view predates_pq_message =
    "this setup predates post-quantum registry signatures: run `tuq init` again (or Setup in the app) with the "
    "service's registry key fingerprint";
constexpr std::string_view not_hex_message = "registry_public is not hex";
constexpr std::string_view predates_tuq2_message =
    "this setup predates TUQ-2 registry signatures: run `tuq init` again (or Setup in the app) with the service's "
    "registry key fingerprint";
constexpr std::string_view mismatch_message = "registry_public does not match the pinned registry key fingerprint";

std::unexpected<ClientError> config_error(std::string_view message) {
  return std::unexpected(ClientError::config(std::string(message)));
}

}  // namespace

// A non-blank value refused as InvalidUrl keeps the checker's own error; every other refusal
// becomes the must_be_https message given by the caller.
std::expected<void, ClientError> check_url_setting(std::string_view url, bool dev, std::string_view must_be_https) {
  auto checked = protocol::check_service_url(url, dev);
  if (checked) return {};
  // Nothing typed is no mistyped address: the setting still needs an https one.
  if (checked.error().kind() == protocol::ProtocolError::Kind::InvalidUrl && !text::is_blank(url))
    return std::unexpected(client_error_from_service(std::move(checked.error())));
  return config_error(must_be_https);
}

std::string_view default_group_claim() noexcept { return "groups"; }

std::expected<RegistryFingerprint, ClientError> parse_registry_fingerprint(std::string_view text) {
  const std::string_view digits = json::trim_white_space(text);
  RegistryFingerprint fingerprint{};
  // White space around the digits is dropped, but none is accepted between them. The 64 digits,
  // two to a byte, make 32 bytes.
  if (digits.size() != 64 || !text::all_hex(digits) || !json::hex_decode_into(digits, fingerprint))
    return config_error(fingerprint_message);
  return fingerprint;
}

std::expected<crypto::SigningPublicKey, ClientError> pinned_registry_key(const ClientConfig& config) {
  auto pinned = parse_registry_fingerprint(config.registry_key);
  if (!pinned) return std::unexpected(std::move(pinned.error()));
  // An empty value is caught ahead of the hex check, so the user is told to run setup again rather
  // than that the key is malformed.
  if (config.registry_public.empty()) return config_error(predates_pq_message);
  auto encoded = json::hex_decode(json::trim_white_space(config.registry_public));
  if (!encoded) return config_error(not_hex_message);
  // The bytes must parse as this one key kind; a key of another kind ends in the message about an
  // older setup.
  auto key = crypto::parse_signing_public_key(crypto::KeyKind::Ed25519MlDsa87SlhDsa, *encoded);
  if (!key) return config_error(predates_tuq2_message);
  // Key and fingerprint come from the same configuration, but only the fingerprint is the pin.
  // Without this comparison any well-formed key would be accepted.
  if (!crypto::compare_bytes_ct(crypto::fingerprint_signing_key(*key).view(), *pinned))
    return config_error(mismatch_message);
  return std::move(*key);
}

namespace {

// Development mode lets a test stack on this computer speak plain http and
// goes without the presence check: a configuration that names a host
// anywhere else is no such stack, whatever its file says.
std::expected<void, ClientError> check_development_url(std::string_view url, std::string_view setting) {
  // Passing the address check is not enough: an https address on another host is refused too,
  // because it is not loopback.
  auto checked = protocol::check_service_url(url, true);
  if (checked && checked->loopback) return {};
  return config_error("development mode is only for a test stack on this computer: " + std::string(setting) +
                      " must name localhost, 127.x.x.x or [::1]");
}

}  // namespace

std::expected<void, ClientError> validate_config(const ClientConfig& config) {
  if (auto url = check_url_setting(config.service_url, config.dev, "service_url must be https"); !url) return url;
  // For an account whose issuer is email_issuer, both URL checks on idp_issuer are skipped.
  // Without an account the same value is checked like any other issuer.
  const bool email_account = config.account && config.idp_issuer == email_issuer;
  if (!email_account) {
    if (auto url = check_url_setting(config.idp_issuer, config.dev, "idp_issuer must be https"); !url) return url;
  }
  // These checks come after the general ones, so a malformed address gets the more specific
  // message first.
  if (config.dev) {
    if (auto url = check_development_url(config.service_url, "service_url"); !url) return url;
    if (!email_account) {
      if (auto url = check_development_url(config.idp_issuer, "idp_issuer"); !url) return url;
    }
  }
  if (!format::is_valid_identifier(config.org_id)) return config_error("invalid org_id");
  if (config.idp_client_id.empty()) return config_error("idp_client_id is empty");
  // Only the failure matters here; the key itself is dropped.
  if (auto key = pinned_registry_key(config); !key) return std::unexpected(std::move(key.error()));
  if (!config.account) return {};
  if (!config.org_id.starts_with(personal_account_prefix))
    return config_error("a personal account's ID starts with u.");
  if (auto ref = parse_key_ref(config.account->signing_key); !ref) return std::unexpected(std::move(ref.error()));
  // Unlike the registry key, kem_key is not trimmed: 32 digits with a space after them are 33
  // characters and fail.
  if (config.account->kem_key.size() != 32 || !text::all_hex(config.account->kem_key))
    return config_error("invalid kem_key");
  return {};
}

}  // namespace tuq::client
