#pragma once

// The signed release manifest of an update: trusted only under the pinned
// release-signing key, then checked for content before anything of it is used.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tuq/json/record.hpp"
#include "tuq/protocol/wire/service.hpp"

namespace tuq::protocol {

using wire::PlatformRelease;
using wire::SignedReleaseManifest;

inline constexpr std::size_t max_release_payload = 65536;
inline constexpr std::string_view release_product = "tuq-desktop";

struct ReleaseManifest {
  std::uint32_t v = 0;
  std::string product;
  std::string version;
  std::int64_t released_at = 0;
  std::string notes;
  std::map<std::string, PlatformRelease> platforms;
  friend bool operator==(const ReleaseManifest&, const ReleaseManifest&) = default;
};

json::RecordDescriptor<ReleaseManifest> describe(json::Tag<ReleaseManifest>);
json::Result<ReleaseManifest> decode_release_manifest(crypto::ByteView payload);

struct ReleaseVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend auto operator<=>(const ReleaseVersion&, const ReleaseVersion&) = default;
};

// Three dot-separated parts of 1 to 9 ASCII digits each.
std::optional<ReleaseVersion> parse_release_version(std::string_view text);

class ReleaseError {
 public:
  enum class Kind : std::uint8_t { UntrustedKey, InvalidSignature, Malformed };

  static ReleaseError untrusted_key() { return {Kind::UntrustedKey, {}}; }
  static ReleaseError invalid_signature() { return {Kind::InvalidSignature, {}}; }
  static ReleaseError malformed(std::string text) { return {Kind::Malformed, std::move(text)}; }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The reason of Malformed.
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  [[nodiscard]] std::string message() const;

  friend bool operator==(const ReleaseError&, const ReleaseError&) = default;

 private:
  ReleaseError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

std::string fmt_release_error(const ReleaseError& error);

inline constexpr std::string_view insecure_package_url_text = "insecure package URL";

// The content checks, in order; the text of the first that fails. A package
// URL is https, or plain http to a loopback host: anything else is
// insecure_package_url_text.
std::optional<std::string> check_release_manifest(const ReleaseManifest& manifest);

// Key kind and fingerprint against the pin (64 hex digits, either case,
// blanks around ignored), payload size, signature (purpose ReleaseManifest),
// strict reading, content checks.
std::expected<ReleaseManifest, ReleaseError> verify_release_manifest(const SignedReleaseManifest& signed_manifest,
                                                                     std::string_view pinned_fingerprint);

}  // namespace tuq::protocol
