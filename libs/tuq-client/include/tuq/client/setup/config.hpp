#pragma once

// The client configuration: which service the client talks to, the registry
// key it trusts (pinned by fingerprint at setup), the organisation or personal
// account it acts for and its identity provider. Its text form is
// "config.toml" (config_toml.hpp); where it lies and how it is stored is
// config_file.hpp.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tuq/client/client_error.hpp"
#include "tuq/crypto/keys.hpp"

namespace tuq::client {

// The `[account]` table: present exactly when the configuration belongs to a
// personal account.
struct AccountConfig {
  std::string email;
  std::string signing_key;  // a key reference: "keychain:{account}/{key id}" or a key file's path
  std::string kem_key;      // the encryption key's id, 32 hex digits
  friend bool operator==(const AccountConfig&, const AccountConfig&) = default;
};

// Members in the order of the keys of the written file.
struct ClientConfig {
  std::string service_url;
  std::string registry_key;     // pinned fingerprint, 64 hex digits
  std::string registry_public;  // the registry key itself, hex; empty in setups older than the pin
  std::string org_id;
  std::string idp_issuer;  // "tuq:email" for a personal account signed up by e-mail
  std::string idp_client_id;
  std::string group_claim = "groups";
  bool dev = false;
  std::optional<std::filesystem::path> default_output_dir;
  std::optional<std::string> idp_client_secret;
  std::optional<AccountConfig> account;
  friend bool operator==(const ClientConfig&, const ClientConfig&) = default;
};

inline constexpr std::string_view email_issuer = "tuq:email";
inline constexpr std::string_view personal_account_prefix = "u.";

std::string_view default_group_claim() noexcept;

using RegistryFingerprint = std::array<std::uint8_t, 32>;

// White space around it allowed, then exactly 64 hex digits of either case.
std::expected<RegistryFingerprint, ClientError> parse_registry_fingerprint(std::string_view text);

// The registry public key of a configuration, checked against its pinned
// fingerprint: every signed registry record of a loaded client is verified with it.
std::expected<crypto::SigningPublicKey, ClientError> pinned_registry_key(const ClientConfig& config);

// A URL the client will talk to, checked by the https policy: Config
// `must_be_https` for an address the policy refuses or a blank text, Config
// "not a valid address: {url}" for text that reads as no address at all.
std::expected<void, ClientError> check_url_setting(std::string_view url, bool dev, std::string_view must_be_https);

// What every configuration passes before it is loaded, stored or used; the
// first failing check is reported as a Config error.
std::expected<void, ClientError> validate_config(const ClientConfig& config);

}  // namespace tuq::client
