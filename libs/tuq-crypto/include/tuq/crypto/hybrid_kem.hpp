#pragma once

#include <cstddef>
#include <optional>

#include "tuq/crypto/bytes.hpp"
#include "tuq/crypto/p384.hpp"
#include "tuq/crypto/secret.hpp"

// The two hybrid KEMs whose secret keys are 32-byte seeds:
// X-Wing (ML-KEM-768 + X25519) and MLKEM1024-P384 (HPKE KEM 0x0051). Both
// expand the seed with SHAKE256 into the ML-KEM seed d || z and the classical
// secret, and derive the shared secret as SHA3-256 over the ML-KEM secret, the
// classical secret, the classical ciphertext, the classical public key and the
// KEM's label. Public keys and ciphertexts are the ML-KEM part, then the
// classical part.
namespace tuq::crypto {

struct HybridEncapsulation {
  SecretArray<32> shared_secret;
  Bytes ciphertext;
};

namespace xwing {

constexpr std::size_t seed_size = 32;
constexpr std::size_t public_key_size = 1216;
constexpr std::size_t ciphertext_size = 1120;
constexpr std::size_t encapsulation_randomness_size = 64;  // ML-KEM message, then the X25519 ephemeral secret

// The expanded decapsulation key of one seed, with its derived public key.
class SecretKey {
 public:
  // Nothing when the seed is not 32 bytes.
  static std::optional<SecretKey> from_seed(ByteView seed);

  [[nodiscard]] ByteView seed() const noexcept { return seed_.view(); }
  [[nodiscard]] ByteView public_key() const noexcept { return public_key_; }
  // Nothing when the ciphertext has the wrong length.
  [[nodiscard]] std::optional<SecretArray<32>> decapsulate(ByteView ciphertext) const;

 private:
  SecretArray<32> seed_;
  SecretBytes mlkem_decapsulation_key_;
  SecretArray<32> x25519_secret_;
  Bytes public_key_;
};

// Length and ML-KEM-768 encapsulation-key check; the X25519 part may be any value.
bool check_public_key(ByteView public_key) noexcept;
std::optional<HybridEncapsulation> encapsulate_derand(ByteView public_key, ByteView randomness);

}  // namespace xwing

namespace mlkem1024_p384 {

constexpr std::size_t seed_size = 32;
constexpr std::size_t public_key_size = 1665;
constexpr std::size_t ciphertext_size = 1665;
constexpr std::size_t encapsulation_randomness_size = 80;  // ML-KEM message (32), then P-384 scalar bytes (48)

// The P-384 scalar is the 48 bytes after d || z of the expanded seed; the
// shared secret of the ECDH part is the x coordinate of the shared point.
class SecretKey {
 public:
  // Nothing when the seed is not 32 bytes, or (with probability below 2^-190)
  // when its scalar falls outside [1, n-1]: there is no second candidate.
  static std::optional<SecretKey> from_seed(ByteView seed);

  [[nodiscard]] ByteView seed() const noexcept { return seed_.view(); }
  [[nodiscard]] ByteView public_key() const noexcept { return public_key_; }
  // Nothing when the ciphertext has the wrong length or its P-384 point is not
  // a valid uncompressed point.
  [[nodiscard]] std::optional<SecretArray<32>> decapsulate(ByteView ciphertext) const;

 private:
  SecretArray<32> seed_;
  SecretBytes mlkem_decapsulation_key_;
  p384::Scalar p384_scalar_;
  Bytes public_key_;
};

// Length, ML-KEM-1024 encapsulation-key check, and an uncompressed P-384 point on the curve.
bool check_public_key(ByteView public_key) noexcept;
// Nothing also when the ephemeral scalar bytes lie outside [1, n-1].
std::optional<HybridEncapsulation> encapsulate_derand(ByteView public_key, ByteView randomness);

}  // namespace mlkem1024_p384
}  // namespace tuq::crypto
