#include "tuq/protocol/release_manifest.hpp"

#include <algorithm>
#include <array>

#include "tuq/crypto/keys.hpp"
#include "tuq/crypto/signature.hpp"
#include "tuq/json/text.hpp"
#include "tuq/protocol/url.hpp"
#include "unicode.hpp"

namespace tuq::protocol {

namespace {

using json::defaulted_field;
using json::field;

constexpr auto release_manifest = json::record<ReleaseManifest>(
    "struct ReleaseManifest", json::UnknownKeys::refuse, field<&ReleaseManifest::v>("v"),
    field<&ReleaseManifest::product>("product"), field<&ReleaseManifest::version>("version"),
    field<&ReleaseManifest::released_at>("released_at"), defaulted_field<&ReleaseManifest::notes>("notes"),
    field<&ReleaseManifest::platforms>("platforms"));

constexpr std::array<std::string_view, 3> operating_systems{"linux", "windows", "darwin"};
constexpr std::array<std::string_view, 3> architectures{"x86_64", "aarch64", "universal"};

bool is_known_platform(std::string_view key) {
  const auto dash = key.find('-');
  if (dash == std::string_view::npos) return false;
  return std::ranges::find(operating_systems, key.substr(0, dash)) != operating_systems.end() &&
         std::ranges::find(architectures, key.substr(dash + 1)) != architectures.end();
}

}  // namespace

json::RecordDescriptor<ReleaseManifest> describe(json::Tag<ReleaseManifest>) { return release_manifest; }

json::Result<ReleaseManifest> decode_release_manifest(crypto::ByteView payload) {
  return json::decode<ReleaseManifest>(payload);
}

std::optional<ReleaseVersion> parse_release_version(std::string_view text) {
  std::array<std::uint64_t, 3> parts{};
  std::size_t count = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '.') continue;
    const std::string_view digits = text.substr(start, i - start);
    if (count == parts.size() || digits.empty() || digits.size() > 9) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    parts[count++] = value;
    start = i + 1;
  }
  if (count != parts.size()) return std::nullopt;
  return ReleaseVersion{.major = parts[0], .minor = parts[1], .patch = parts[2]};
}

std::string ReleaseError::message() const {
  switch (kind_) {
    case Kind::UntrustedKey: return "the release is signed by a key this app doesn't trust";
    case Kind::InvalidSignature: return "the release signature is invalid";
    case Kind::Malformed: return "the release manifest is malformed: " + text_;
  }
  return text_;
}

std::string fmt_release_error(const ReleaseError& error) { return error.message(); }

std::optional<std::string> check_release_manifest(const ReleaseManifest& manifest) {
  if (manifest.v != 1) return "unknown manifest version";
  if (manifest.product != release_product) return "not a release of this app";
  if (!parse_release_version(manifest.version)) return "invalid version";
  for (const auto& [key, release] : manifest.platforms) {
    if (!is_known_platform(key)) return "unknown platform";
    if (release.sha512.size() != 128 || !std::ranges::all_of(release.sha512, crypto::is_hex_digit))
      return "invalid package hash";
    if (release.size == 0 || release.signature.empty() || !is_absolute_url(release.url)) return "invalid package entry";
    // What is downloaded and installed comes over TLS; plain http only from
    // this machine, which only a development setup serves (the update check
    // allows it only when its own source is such a one).
    if (!check_service_url(release.url, true)) return std::string(insecure_package_url_text);
  }
  return std::nullopt;
}

std::expected<ReleaseManifest, ReleaseError> verify_release_manifest(const SignedReleaseManifest& signed_manifest,
                                                                     std::string_view pinned_fingerprint) {
  auto key = crypto::parse_signing_public_key(crypto::KeyKind::Ed25519MlDsa87SlhDsa, signed_manifest.public_key);
  if (!key) return std::unexpected(ReleaseError::untrusted_key());
  const std::string fingerprint = crypto::fingerprint_signing_key(*key).hex();
  if (!json::equal_ignoring_ascii_case(fingerprint, json::trim_white_space(pinned_fingerprint)))
    return std::unexpected(ReleaseError::untrusted_key());
  if (signed_manifest.payload.size() > max_release_payload)
    return std::unexpected(ReleaseError::malformed("too large"));
  if (!crypto::verify_purpose_signature(*key, crypto::SignaturePurpose::ReleaseManifest, signed_manifest.payload,
                                        signed_manifest.signature))
    return std::unexpected(ReleaseError::invalid_signature());
  auto manifest = decode_release_manifest(signed_manifest.payload);
  if (!manifest) return std::unexpected(ReleaseError::malformed(manifest.error().text()));
  if (auto failure = check_release_manifest(*manifest)) return std::unexpected(ReleaseError::malformed(*failure));
  return std::move(*manifest);
}

}  // namespace tuq::protocol
