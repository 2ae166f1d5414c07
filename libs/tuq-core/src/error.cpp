/*
 * Builds the core's error values and turns them into text. Each constructor or factory sets a kind
 * together with the detail belonging to it, and message() and debug() switch on that kind to read
 * the detail back. The two must agree: format_ and crypto_ are dereferenced without a check, so
 * their kinds may only be built with those members filled.
 */
#include "tuq/core/error.hpp"

#include <array>
#include <ostream>

namespace tuq::core {
namespace {

class SinkCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tuq-sink"; }
  std::string message(int) const override { return "larger than the file says"; }
};

}  // namespace

// The category is a static because an error_code holds a pointer to its category and compares it
// by address, so there must be one object that outlives the codes. The value is 1 because an
// error_code of 0 tests as false, that is, as no error.
std::error_code larger_than_declared_error() {
  static const SinkCategory category;
  return {1, category};
}

CoreError::CoreError(format::FormatError error) : kind_(Kind::Format), format_(std::move(error)) {}
CoreError::CoreError(crypto::CryptoError error) : kind_(Kind::Crypto), crypto_(error) {}
CoreError::CoreError(std::error_code error) : kind_(Kind::Io), io_(error) {}

// Looks only inside a format error. For an error of Kind::Io the result is an empty code, as
// format_ is not set and the code in io_ is not consulted.
std::error_code CoreError::container_io_error() const noexcept {
  if (!format_) return {};
  const auto* io = format_->get_if<format::format_error::Io>();
  return io != nullptr ? io->error : std::error_code();
}

CoreError CoreError::untrusted_sender(std::string org, std::string key_id_hex) {
  return {Kind::UntrustedSender, std::move(org), std::move(key_id_hex)};
}
CoreError CoreError::commitment_mismatch() { return {Kind::CommitmentMismatch, {}}; }
CoreError CoreError::artifact_changed() { return {Kind::ArtifactChanged, {}}; }
CoreError CoreError::missing_envelope(std::string role_label) { return {Kind::MissingEnvelope, std::move(role_label)}; }
CoreError CoreError::envelope_key_mismatch(std::string role_label) {
  return {Kind::EnvelopeKeyMismatch, std::move(role_label)};
}
CoreError CoreError::manifest(std::string text) { return {Kind::Manifest, std::move(text)}; }
CoreError CoreError::length_mismatch() { return {Kind::LengthMismatch, {}}; }
CoreError CoreError::key_file(std::string text) { return {Kind::KeyFile, std::move(text)}; }
CoreError CoreError::request(std::string text) { return {Kind::Request, std::move(text)}; }

std::string CoreError::message() const {
  // There is no default case, so a compiler can warn when a new kind has no text here. The return
  // after the switch serves only a value outside the enumerators.
  switch (kind_) {
    case Kind::Format: return "integrity verification failed: " + format_->message();
    case Kind::Crypto: return crypto_->message();
    case Kind::Io: return "I/O error: " + io_.message();
    case Kind::UntrustedSender: return "sender " + text_ + " (key " + key_id_ + ") is not in the trust store";
    case Kind::CommitmentMismatch: return "payload commitment does not match the trailer";
    case Kind::ArtifactChanged: return "artifact changed between verification and decryption";
    case Kind::MissingEnvelope: return "artifact is missing the required " + text_ + " key envelope";
    case Kind::EnvelopeKeyMismatch: return "key does not match the " + text_ + " key envelope";
    case Kind::Manifest: return "invalid manifest: " + text_;
    case Kind::LengthMismatch: return "plaintext length does not match the manifest";
    case Kind::KeyFile: return "invalid key file: " + text_;
    case Kind::Request: return "invalid request: " + text_;
  }
  return "unknown error";
}

std::string CoreError::debug() const {
  // Indexed by the kind's numeric value, so the order must follow the enumerators of Kind: "Io"
  // stands at index 2, so Kind::Io has to be 2. A new kind needs its name at the same position.
  static constexpr std::array<const char*, 12> names = {"Format",
                                                        "Crypto",
                                                        "Io",
                                                        "UntrustedSender",
                                                        "CommitmentMismatch",
                                                        "ArtifactChanged",
                                                        "MissingEnvelope",
                                                        "EnvelopeKeyMismatch",
                                                        "Manifest",
                                                        "LengthMismatch",
                                                        "KeyFile",
                                                        "Request"};
  std::string out = names[static_cast<std::size_t>(kind_)];
  switch (kind_) {
    case Kind::Format: return out + "(" + format::debug_format_error(*format_) + ")";
    case Kind::Crypto: return out + "(" + crypto_->debug() + ")";
    case Kind::Io: return out + "(" + io_.message() + ")";
    case Kind::CommitmentMismatch:
    case Kind::ArtifactChanged:
    case Kind::LengthMismatch: return out;
    case Kind::UntrustedSender: return out + " { org: \"" + text_ + "\", key_id: \"" + key_id_ + "\" }";
    // Takes the kinds that carry one text: missing_envelope("service") prints as
    // MissingEnvelope("service"). A new kind with other details needs a case of its own.
    default: return out + "(\"" + text_ + "\")";
  }
}

// GoogleTest finds this overload by the argument's type and uses it to print values in failed
// assertions.
void PrintTo(const CoreError& error, std::ostream* out) { *out << error.debug(); }

}  // namespace tuq::core
