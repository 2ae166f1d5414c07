#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "tuq/crypto/bytes.hpp"
#include "tuq/crypto/random.hpp"
#include "tuq/crypto/secret.hpp"

// HPKE (RFC 9180) base mode, single-shot, generic over its KEM. Every KEM here
// keeps its secret key as a 32-byte seed, so decapsulation takes that seed.
namespace tuq::crypto::hpke {

enum class KemId : std::uint16_t {
  DhKemX25519HkdfSha256 = 0x0020,
  MlKem1024P384 = 0x0051,
  XWing = 0x647A,
};
enum class KdfId : std::uint16_t { HkdfSha256 = 0x0001, HkdfSha512 = 0x0003 };
enum class AeadId : std::uint16_t { ChaCha20Poly1305 = 0x0003 };

struct KemEncapsulation {
  SecretBytes shared_secret;
  Bytes enc;
};

// A recipient's secret key as derived from its seed, kept for any number of
// decapsulations: the hybrids' derivation (an ML-KEM key generation and a
// P-384 or X25519 public point) costs more than a decapsulation itself.
class DecapsulationKey {
 public:
  virtual ~DecapsulationKey() = default;
  [[nodiscard]] virtual ByteView public_key() const noexcept = 0;
  // Nothing when enc is refused (for DHKEM also an all-zero shared secret).
  [[nodiscard]] virtual std::optional<SecretBytes> decap(ByteView enc) const = 0;
};

class Kem {
 public:
  virtual ~Kem() = default;
  [[nodiscard]] virtual KemId id() const noexcept = 0;
  [[nodiscard]] virtual std::size_t public_key_size() const noexcept = 0;
  [[nodiscard]] virtual std::size_t enc_size() const noexcept = 0;
  [[nodiscard]] virtual std::size_t shared_secret_size() const noexcept = 0;
  // Bytes of encapsulation randomness that encap_derand takes.
  [[nodiscard]] virtual std::size_t encapsulation_randomness_size() const noexcept = 0;

  // Nothing when the public key is refused.
  [[nodiscard]] virtual std::optional<KemEncapsulation> encap(ByteView public_key, RandomSource& random) const = 0;
  [[nodiscard]] virtual std::optional<KemEncapsulation> encap_derand(ByteView public_key,
                                                                     ByteView randomness) const = 0;
  // Nothing when enc or the seed is refused (for DHKEM also an all-zero shared secret).
  [[nodiscard]] virtual std::optional<SecretBytes> decap(ByteView enc, ByteView secret_seed) const = 0;
  // The public key of a 32-byte secret seed; nothing when the seed is refused.
  [[nodiscard]] virtual std::optional<Bytes> public_key_of(ByteView secret_seed) const = 0;
  // The key of a 32-byte secret seed, derived once, where decap derives it
  // on every call; nothing when the seed is refused.
  [[nodiscard]] virtual std::shared_ptr<const DecapsulationKey> derive_key(ByteView secret_seed) const;
};

const Kem& dhkem_x25519_kem() noexcept;
const Kem& xwing_kem() noexcept;
const Kem& mlkem1024_p384_kem() noexcept;

struct Sealed {
  Bytes enc;
  Bytes ciphertext;
};

// SetupBaseS + Seal(aad, plaintext); nothing when the recipient key is refused.
std::optional<Sealed> seal_base(const Kem& kem, KdfId kdf, ByteView recipient_public_key, ByteView info, ByteView aad,
                                ByteView plaintext, RandomSource& random);
// The same with the KEM's encapsulation randomness given (known-answer tests).
std::optional<Sealed> seal_base_derand(const Kem& kem, KdfId kdf, ByteView recipient_public_key, ByteView info,
                                       ByteView aad, ByteView plaintext, ByteView encapsulation_randomness);
// SetupBaseR + Open(aad, ciphertext); nothing on any failure.
std::optional<SecretBytes> open_base(const Kem& kem, KdfId kdf, ByteView enc, ByteView recipient_secret_seed,
                                     ByteView info, ByteView aad, ByteView ciphertext);
// The same with the recipient's key derived beforehand (Kem::derive_key).
std::optional<SecretBytes> open_base(const Kem& kem, KdfId kdf, ByteView enc, const DecapsulationKey& recipient_key,
                                     ByteView info, ByteView aad, ByteView ciphertext);

}  // namespace tuq::crypto::hpke
