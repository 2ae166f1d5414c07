#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>

#include "tuq/crypto/error.hpp"
#include "tuq/format/error.hpp"

namespace tuq::core {

// The error of packing, verification, decryption, the manifest and key files.
// It wraps the container's and the cryptography's errors unchanged.
class CoreError {
 public:
  // The order is the variant order.
  enum class Kind : std::uint8_t {
    Format,
    Crypto,
    Io,
    UntrustedSender,
    CommitmentMismatch,
    ArtifactChanged,
    MissingEnvelope,
    EnvelopeKeyMismatch,
    Manifest,
    LengthMismatch,
    KeyFile,
    Request,
  };

  CoreError(format::FormatError error);  // wrapping is implicit by design
  CoreError(crypto::CryptoError error);
  CoreError(std::error_code error);  // an I/O error of the platform

  static CoreError untrusted_sender(std::string org, std::string key_id_hex);
  static CoreError commitment_mismatch();
  static CoreError artifact_changed();
  // `role_label` is "service" or "recipient organization".
  static CoreError missing_envelope(std::string role_label);
  static CoreError envelope_key_mismatch(std::string role_label);
  static CoreError manifest(std::string text);
  static CoreError length_mismatch();
  static CoreError key_file(std::string text);
  static CoreError request(std::string text);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] const format::FormatError* format_error() const noexcept { return format_ ? &*format_ : nullptr; }
  [[nodiscard]] std::error_code io_error() const noexcept { return io_; }
  // The system's error that the container's reader or writer met (a protected
  // file that could not be read, an output that could not be written); empty
  // for every fault of the bytes themselves.
  [[nodiscard]] std::error_code container_io_error() const noexcept;
  // The carried text: the organisation of UntrustedSender, the role label, or the reason.
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  // The key id of UntrustedSender.
  [[nodiscard]] const std::string& key_id() const noexcept { return key_id_; }

  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const CoreError&, const CoreError&) = default;

 private:
  CoreError(Kind kind, std::string text, std::string key_id = {})
      : kind_(kind), text_(std::move(text)), key_id_(std::move(key_id)) {}

  Kind kind_;
  std::optional<format::FormatError> format_;
  std::optional<crypto::CryptoError> crypto_;
  std::error_code io_;
  std::string text_;
  std::string key_id_;
};

template <typename T>
using CoreResult = std::expected<T, CoreError>;

// Error code of a plaintext sink that refuses more bytes than it was sized
// for; its text is "larger than the file says".
std::error_code larger_than_declared_error();

// GoogleTest output.
void PrintTo(const CoreError& error, std::ostream* out);

}  // namespace tuq::core
