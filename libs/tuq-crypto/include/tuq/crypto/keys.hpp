#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tuq/crypto/bytes.hpp"
#include "tuq/crypto/ed25519.hpp"
#include "tuq/crypto/error.hpp"
#include "tuq/crypto/hpke.hpp"
#include "tuq/crypto/mldsa.hpp"
#include "tuq/crypto/random.hpp"
#include "tuq/crypto/secret.hpp"
#include "tuq/crypto/slhdsa.hpp"
#include "tuq/crypto/suite.hpp"

namespace tuq::crypto {

// The 16-byte id of a public key; written as 32 lower-case hex digits.
struct KeyId {
  std::array<std::uint8_t, 16> bytes{};

  static std::optional<KeyId> from_bytes(ByteView bytes) noexcept;
  // 32 hex digits of either case.
  static std::optional<KeyId> from_hex(std::string_view hex) noexcept;
  [[nodiscard]] ByteView view() const noexcept { return bytes; }
  [[nodiscard]] std::string hex() const;
  friend auto operator<=>(const KeyId&, const KeyId&) = default;
};

// The 32-byte fingerprint of a signing public key; written as 64 lower-case hex digits.
struct KeyFingerprint {
  std::array<std::uint8_t, 32> bytes{};

  [[nodiscard]] ByteView view() const noexcept { return bytes; }
  [[nodiscard]] std::string hex() const;
  friend auto operator<=>(const KeyFingerprint&, const KeyFingerprint&) = default;
};

class SigningSecretKey;

// A validated public signing key of kind "ed25519", "ed25519-mldsa65" or
// "ed25519-mldsa87-slhdsa", with its components ready for verification.
class SigningPublicKey {
 public:
  [[nodiscard]] KeyKind kind() const noexcept { return kind_; }
  // The exact encoding the key was parsed from or derived as.
  [[nodiscard]] ByteView encoded() const noexcept { return encoded_; }
  [[nodiscard]] ByteView ed25519_part() const noexcept { return ByteView(encoded_).first(32); }
  // Present for the hybrid and the max kind.
  [[nodiscard]] const mldsa::PublicKey* mldsa_part() const noexcept { return mldsa_ ? &*mldsa_ : nullptr; }
  // Present for the max kind.
  [[nodiscard]] const slhdsa::PublicKey* slhdsa_part() const noexcept { return slhdsa_ ? &*slhdsa_ : nullptr; }

  friend bool operator==(const SigningPublicKey& a, const SigningPublicKey& b) noexcept {
    return a.kind_ == b.kind_ && a.encoded_ == b.encoded_;
  }

 private:
  friend CryptoResult<SigningPublicKey> parse_signing_public_key(KeyKind kind, ByteView bytes);
  friend CryptoResult<SigningSecretKey> parse_signing_secret_key(KeyKind kind, ByteView bytes);
  friend class SigningSecretKey;
  SigningPublicKey() = default;

  KeyKind kind_ = KeyKind::Ed25519;
  Bytes encoded_;
  std::optional<mldsa::PublicKey> mldsa_;
  std::optional<slhdsa::PublicKey> slhdsa_;
};

// A secret signing key, stored as its seeds and expanded once; every secret
// part is wiped when the key is dropped. Move-only: copies are explicit.
class SigningSecretKey {
 public:
  [[nodiscard]] KeyKind kind() const noexcept { return kind_; }
  [[nodiscard]] const SigningPublicKey& public_key() const noexcept { return public_key_; }
  [[nodiscard]] SigningSecretKey clone() const;

  // Component access for the composite signer.
  // The Ed25519 part, expanded once for every signature it makes.
  [[nodiscard]] const ed25519::SigningKey& ed25519_part() const noexcept { return *ed25519_; }
  [[nodiscard]] const mldsa::SecretKey* mldsa_part() const noexcept { return mldsa_ ? &*mldsa_ : nullptr; }
  [[nodiscard]] const slhdsa::SecretKey* slhdsa_part() const noexcept { return slhdsa_ ? &*slhdsa_ : nullptr; }

  SigningSecretKey(SigningSecretKey&&) noexcept = default;
  SigningSecretKey& operator=(SigningSecretKey&&) noexcept = default;
  SigningSecretKey(const SigningSecretKey&) = delete;
  SigningSecretKey& operator=(const SigningSecretKey&) = delete;
  ~SigningSecretKey() = default;

 private:
  friend CryptoResult<SigningSecretKey> parse_signing_secret_key(KeyKind kind, ByteView bytes);
  friend SecretBytes export_signing_secret(const SigningSecretKey& key);
  SigningSecretKey() = default;

  KeyKind kind_ = KeyKind::Ed25519;
  SecretBytes seeds_;
  std::optional<ed25519::SigningKey> ed25519_;
  std::optional<mldsa::SecretKey> mldsa_;
  std::optional<slhdsa::SecretKey> slhdsa_;
  SigningPublicKey public_key_;
};

class KemSecretKey;

// A validated encapsulation public key of kind "x25519", "xwing" or "mlkem1024-p384".
class KemPublicKey {
 public:
  [[nodiscard]] KeyKind kind() const noexcept { return kind_; }
  [[nodiscard]] ByteView encoded() const noexcept { return encoded_; }
  friend bool operator==(const KemPublicKey& a, const KemPublicKey& b) noexcept {
    return a.kind_ == b.kind_ && a.encoded_ == b.encoded_;
  }

 private:
  friend CryptoResult<KemPublicKey> parse_kem_public_key(KeyKind kind, ByteView bytes);
  friend CryptoResult<KemSecretKey> make_kem_secret_key(KeyKind kind, ByteView seed);
  friend class KemSecretKey;
  KemPublicKey() = default;

  KeyKind kind_ = KeyKind::X25519;
  Bytes encoded_;
};

// A decapsulation key, stored as its 32-byte seed, with its derived public
// key and the key its decapsulations use, derived once with it (shared by
// its clones).
class KemSecretKey {
 public:
  [[nodiscard]] KeyKind kind() const noexcept { return kind_; }
  [[nodiscard]] const KemPublicKey& public_key() const noexcept { return public_key_; }
  [[nodiscard]] ByteView seed() const noexcept { return seed_.view(); }
  [[nodiscard]] const hpke::DecapsulationKey& decapsulation_key() const noexcept { return *decapsulation_; }
  [[nodiscard]] KemSecretKey clone() const { return *this; }

  KemSecretKey(KemSecretKey&&) noexcept = default;
  KemSecretKey& operator=(KemSecretKey&&) noexcept = default;
  KemSecretKey& operator=(const KemSecretKey&) = delete;
  ~KemSecretKey() = default;

 private:
  friend CryptoResult<KemSecretKey> make_kem_secret_key(KeyKind kind, ByteView seed);
  KemSecretKey() = default;
  KemSecretKey(const KemSecretKey&) = default;

  KeyKind kind_ = KeyKind::X25519;
  SecretArray<32> seed_;
  KemPublicKey public_key_;
  std::shared_ptr<const hpke::DecapsulationKey> decapsulation_;
};

CryptoResult<SigningPublicKey> parse_signing_public_key(KeyKind kind, ByteView bytes);
Bytes encode_signing_public_key(const SigningPublicKey& key);
CryptoResult<SigningSecretKey> parse_signing_secret_key(KeyKind kind, ByteView bytes);
// The seeds the key was parsed from (32, 64 or 160 bytes), in a wiping buffer.
SecretBytes export_signing_secret(const SigningSecretKey& key);
SigningPublicKey derive_signing_public_key(const SigningSecretKey& key);

CryptoResult<KemSecretKey> make_kem_secret_key(KeyKind kind, ByteView seed);
SecretArray<32> export_kem_secret_seed(const KemSecretKey& key);
CryptoResult<KemPublicKey> parse_kem_public_key(KeyKind kind, ByteView bytes);
Bytes encode_kem_public_key(const KemPublicKey& key);

// New keys from fresh seeds of the random source; the kind must fit the function.
CryptoResult<SigningSecretKey> generate_signing_secret_key(KeyKind kind, RandomSource& random);
CryptoResult<KemSecretKey> generate_kem_secret_key(KeyKind kind, RandomSource& random);

KeyId compute_key_id(KeyKind kind, ByteView encoded_public_key);
KeyId compute_signing_key_id(const SigningPublicKey& key);
KeyId compute_kem_key_id(const KemPublicKey& key);
KeyFingerprint compute_key_fingerprint(KeyKind kind, ByteView encoded_public_key);
KeyFingerprint fingerprint_signing_key(const SigningPublicKey& key);

}  // namespace tuq::crypto
