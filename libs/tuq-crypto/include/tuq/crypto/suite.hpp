#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tuq/crypto/bytes.hpp"
#include "tuq/crypto/error.hpp"
#include "tuq/crypto/hash.hpp"

namespace tuq::crypto {

// The six key kinds; the enumerator value is the kind's index.
enum class KeyKind : std::uint8_t {
  Ed25519 = 0,
  X25519 = 1,
  XWing = 2,
  Ed25519MlDsa65 = 3,
  MlKem1024P384 = 4,
  Ed25519MlDsa87SlhDsa = 5,
};

inline constexpr KeyKind all_key_kinds[] = {KeyKind::Ed25519,       KeyKind::X25519,
                                            KeyKind::XWing,         KeyKind::Ed25519MlDsa65,
                                            KeyKind::MlKem1024P384, KeyKind::Ed25519MlDsa87SlhDsa};

// The written name, as records and messages spell the kind.
std::string_view key_kind_name(KeyKind kind) noexcept;
// Index plus 1: the byte that key ids and fingerprints mix in.
constexpr std::uint8_t key_kind_byte(KeyKind kind) noexcept { return static_cast<std::uint8_t>(kind) + 1; }
// The kind whose byte that is; nothing for a byte no kind has.
constexpr std::optional<KeyKind> key_kind_of_byte(std::uint8_t byte) noexcept {
  if (byte < key_kind_byte(KeyKind::Ed25519) || byte > key_kind_byte(KeyKind::Ed25519MlDsa87SlhDsa))
    return std::nullopt;
  return static_cast<KeyKind>(byte - 1);
}
constexpr bool is_signing_kind(KeyKind kind) noexcept {
  return kind == KeyKind::Ed25519 || kind == KeyKind::Ed25519MlDsa65 || kind == KeyKind::Ed25519MlDsa87SlhDsa;
}
constexpr bool is_kem_kind(KeyKind kind) noexcept { return !is_signing_kind(kind); }
std::size_t public_key_size(KeyKind kind) noexcept;
std::size_t secret_key_size(KeyKind kind) noexcept;

// The three cipher suites; the enumerator value is the suite's index.
enum class Suite : std::uint8_t { Tuq1 = 0, Tuq1H = 1, Tuq2 = 2 };

inline constexpr Suite all_suites[] = {Suite::Tuq1, Suite::Tuq1H, Suite::Tuq2};

constexpr std::size_t suite_index(Suite suite) noexcept { return static_cast<std::size_t>(suite); }
std::uint16_t suite_id(Suite suite) noexcept;
std::string_view suite_name(Suite suite) noexcept;
CryptoResult<Suite> suite_from_id(std::uint16_t id) noexcept;
constexpr HashAlgorithm suite_hash(Suite suite) noexcept {
  return suite == Suite::Tuq2 ? HashAlgorithm::Sha512 : HashAlgorithm::Sha256;
}
// Length of the header digest and of the payload commitment.
constexpr std::size_t suite_digest_length(Suite suite) noexcept { return suite == Suite::Tuq2 ? 64 : 32; }
KeyKind suite_signing_kind(Suite suite) noexcept;
KeyKind suite_kem_kind(Suite suite) noexcept;
// The trailer's signature scheme number: the index plus 1.
constexpr std::uint16_t suite_signature_scheme(Suite suite) noexcept {
  return static_cast<std::uint16_t>(suite_index(suite) + 1);
}
// The suite whose encapsulation kind this is; nothing for a signing kind.
std::optional<Suite> suite_of_kem_kind(KeyKind kind) noexcept;

// The suite's name, a blank, the word and a NUL byte.
Bytes build_suite_label(Suite suite, std::string_view word);

}  // namespace tuq::crypto
