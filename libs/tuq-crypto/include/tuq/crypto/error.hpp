#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>

namespace tuq::crypto {

// The one error of every cryptographic operation on keys, signatures, the key
// schedule, envelopes and backups. Each kind has one fixed display text.
class CryptoError {
 public:
  // The order is the variant number.
  enum class Kind : std::uint8_t {
    UnsupportedSuite,
    UnsupportedSignatureAlgorithm,
    BadSignature,
    Decryption,
    EnvelopeOpen,
    KeyCommitmentMismatch,
    InvalidKey,
    WrongKeyKind,
    Encryption,
    StreamState,
  };

  static CryptoError unsupported_suite(std::uint16_t suite_id) noexcept {
    return {Kind::UnsupportedSuite, suite_id, {}};
  }
  static CryptoError unsupported_signature_algorithm(std::uint16_t scheme) noexcept {
    return {Kind::UnsupportedSignatureAlgorithm, scheme, {}};
  }
  static CryptoError bad_signature() noexcept { return {Kind::BadSignature, 0, {}}; }
  static CryptoError decryption() noexcept { return {Kind::Decryption, 0, {}}; }
  static CryptoError envelope_open() noexcept { return {Kind::EnvelopeOpen, 0, {}}; }
  static CryptoError key_commitment_mismatch() noexcept { return {Kind::KeyCommitmentMismatch, 0, {}}; }
  static CryptoError invalid_key() noexcept { return {Kind::InvalidKey, 0, {}}; }
  static CryptoError wrong_key_kind() noexcept { return {Kind::WrongKeyKind, 0, {}}; }
  static CryptoError encryption() noexcept { return {Kind::Encryption, 0, {}}; }
  // `what` is one of the stream's fixed texts and must outlive the error (a literal).
  static CryptoError stream_state(std::string_view what) noexcept { return {Kind::StreamState, 0, what}; }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The suite id of UnsupportedSuite or the scheme of UnsupportedSignatureAlgorithm.
  [[nodiscard]] std::uint16_t number() const noexcept { return number_; }

  [[nodiscard]] std::string message() const;
  // The variant name and its field, for test failures and logs of developers.
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const CryptoError& a, const CryptoError& b) noexcept {
    return a.kind_ == b.kind_ && a.number_ == b.number_ && a.text_ == b.text_;
  }

 private:
  CryptoError(Kind kind, std::uint16_t number, std::string_view text) noexcept
      : kind_(kind), number_(number), text_(text) {}

  Kind kind_;
  std::uint16_t number_;
  std::string_view text_;
};

template <typename T>
using CryptoResult = std::expected<T, CryptoError>;

// "0x" and four lower-case hex digits, as suite ids, schemes and tags are shown.
std::string format_u16_hex(std::uint16_t value);

// GoogleTest output: the debug form.
void PrintTo(const CryptoError& error, std::ostream* out);

}  // namespace tuq::crypto
