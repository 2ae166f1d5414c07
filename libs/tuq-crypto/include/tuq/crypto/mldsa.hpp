#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "tuq/crypto/bytes.hpp"
#include "tuq/crypto/random.hpp"
#include "tuq/crypto/secret.hpp"

// ML-DSA (FIPS 204), parameter sets ML-DSA-65 and ML-DSA-87, pure signing with a context.
namespace tuq::crypto::mldsa {

enum class ParameterSet { MlDsa65, MlDsa87 };

constexpr std::size_t seed_size = 32;        // xi
constexpr std::size_t randomness_size = 32;  // rnd
constexpr std::size_t max_context_size = 255;

constexpr std::size_t public_key_size(ParameterSet set) noexcept { return set == ParameterSet::MlDsa65 ? 1952 : 2592; }
constexpr std::size_t secret_key_size(ParameterSet set) noexcept { return set == ParameterSet::MlDsa65 ? 4032 : 4896; }
constexpr std::size_t signature_size(ParameterSet set) noexcept { return set == ParameterSet::MlDsa65 ? 3309 : 4627; }

namespace detail {
// The expanded forms (matrix A, NTT forms of the key vectors) kept beside a key so
// that signing and verification do not expand them again on every call.
struct PublicExpansion;
struct SecretExpansion;
struct Access;
}  // namespace detail

class PublicKey {
 public:
  // Nothing when the length is wrong or the bytes do not re-encode to themselves.
  static std::optional<PublicKey> decode(ParameterSet set, ByteView encoded);

  [[nodiscard]] ParameterSet parameter_set() const noexcept { return set_; }
  [[nodiscard]] ByteView encoded() const noexcept { return encoded_; }
  // ML-DSA.Verify(pk, M, sig, ctx); false for a context over 255 bytes.
  [[nodiscard]] bool verify(ByteView message, ByteView context, ByteView signature) const;

 private:
  friend struct detail::Access;

  ParameterSet set_ = ParameterSet::MlDsa65;
  Bytes encoded_;
  std::shared_ptr<const detail::PublicExpansion> expanded_;
};

class SecretKey {
 public:
  // ML-DSA.KeyGen_internal(xi); nothing when xi is not 32 bytes.
  static std::optional<SecretKey> from_seed(ParameterSet set, ByteView xi);

  [[nodiscard]] ParameterSet parameter_set() const noexcept { return set_; }
  [[nodiscard]] ByteView seed() const noexcept { return seed_.view(); }
  [[nodiscard]] const PublicKey& public_key() const noexcept { return public_key_; }
  // The FIPS 204 encoding of the expanded secret key (for known-answer tests).
  [[nodiscard]] ByteView encoded() const noexcept { return encoded_.view(); }

  // Hedged ML-DSA.Sign with 32 fresh random bytes; nothing for a context over 255 bytes.
  [[nodiscard]] std::optional<Bytes> sign(ByteView message, ByteView context, RandomSource& random) const;
  // The same with the 32 bytes of rnd given (all zero is the deterministic variant);
  // nothing when rnd is not 32 bytes.
  [[nodiscard]] std::optional<Bytes> sign_with_randomness(ByteView message, ByteView context, ByteView rnd) const;

 private:
  friend struct detail::Access;

  ParameterSet set_ = ParameterSet::MlDsa65;
  SecretArray<32> seed_;
  SecretBytes encoded_;
  PublicKey public_key_;
  std::shared_ptr<const detail::SecretExpansion> expanded_;
};

}  // namespace tuq::crypto::mldsa
