/*
 * Implements single-message HPKE in base mode with ChaCha20-Poly1305, along with the X25519 KEM.
 * Sealing encapsulates to the recipient's public key, runs the shared secret and info through the
 * key schedule, and encrypts with the resulting key and base nonce. Opening decapsulates enc and
 * repeats the same schedule, so any difference in KEM, KDF or info makes authentication fail. KEM
 * and AEAD refusals travel as nullopt through seal_with and open_with.
 */
#include "tuq/crypto/hpke.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "tuq/crypto/aead.hpp"
#include "tuq/crypto/hash.hpp"
#include "tuq/crypto/hkdf.hpp"
#include "tuq/crypto/x25519.hpp"

namespace tuq::crypto::hpke {
namespace {

constexpr std::string_view version_label = "HPKE-v1";
constexpr std::uint8_t mode_base = 0x00;

// High byte first, as HPKE encodes its integers: 0x0020 becomes 00 20.
std::array<std::uint8_t, 2> two_bytes(std::uint16_t value) noexcept {
  return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xff)};
}

HashAlgorithm kdf_hash(KdfId kdf) noexcept {
  return kdf == KdfId::HkdfSha512 ? HashAlgorithm::Sha512 : HashAlgorithm::Sha256;
}

// LabeledExtract and LabeledExpand of RFC 9180, section 4, under one suite id.
class LabeledKdf {
 public:
  // suite_id is kept as a view, so the bytes behind it must outlive this object; both users here
  // hold them in a named variable or a static.
  LabeledKdf(HashAlgorithm algorithm, ByteView suite_id) : algorithm_(algorithm), suite_id_(suite_id) {}

  [[nodiscard]] SecretBytes extract(ByteView salt, std::string_view label, ByteView input_key_material) const {
    // The secret input is appended to a SecretBytes instead of joining the concat, which would
    // leave a copy of it in a plain Bytes.
    SecretBytes labeled(concat({as_bytes(version_label), suite_id_, as_bytes(label)}));
    labeled.append(input_key_material);
    return hkdf_extract(algorithm_, salt, labeled);
  }

  void expand(ByteView pseudo_random_key, std::string_view label, ByteView info, MutableByteView output) const {
    // The requested length is part of the hashed input, 00 20 for 32 bytes, so asking for a
    // shorter output gives unrelated bytes and not a prefix of the longer one.
    const Bytes labeled_info = concat({two_bytes(static_cast<std::uint16_t>(output.size())), as_bytes(version_label),
                                       suite_id_, as_bytes(label), info});
    // Every length asked for here is far below HKDF's limit.
    if (!hkdf_expand(algorithm_, pseudo_random_key, labeled_info, output)) {
      std::fputs("fatal: HPKE expansion refused a fixed length\n", stderr);
      std::abort();
    }
  }

 private:
  HashAlgorithm algorithm_;
  ByteView suite_id_;
};

// DHKEM(X25519, HKDF-SHA256), RFC 9180 section 4.1. The secret key is the
// X25519 private key as DeserializePrivateKey takes it; encapsulation
// randomness is the ephemeral private key itself.
class DhKemX25519 final : public Kem {
 public:
  [[nodiscard]] KemId id() const noexcept override { return KemId::DhKemX25519HkdfSha256; }
  [[nodiscard]] std::size_t public_key_size() const noexcept override { return x25519::public_key_size; }
  [[nodiscard]] std::size_t enc_size() const noexcept override { return x25519::public_key_size; }
  [[nodiscard]] std::size_t shared_secret_size() const noexcept override { return 32; }
  [[nodiscard]] std::size_t encapsulation_randomness_size() const noexcept override { return x25519::secret_key_size; }

  [[nodiscard]] std::optional<KemEncapsulation> encap(ByteView public_key, RandomSource& random) const override {
    // The random bytes serve directly as the ephemeral private key, so encap is encap_derand with
    // fresh randomness.
    const x25519::SecretKey ephemeral = random.secret_array<x25519::secret_key_size>();
    return encap_derand(public_key, ephemeral);
  }

  [[nodiscard]] std::optional<KemEncapsulation> encap_derand(ByteView public_key, ByteView randomness) const override {
    if (public_key.size() != x25519::public_key_size || randomness.size() != x25519::secret_key_size) {
      return std::nullopt;
    }
    const x25519::KeyPair ephemeral{x25519::SecretKey(randomness)};
    const std::optional<x25519::SharedSecret> dh = ephemeral.shared_secret(public_key);
    // A failed key agreement becomes a failed encapsulation, which seal_with turns into nullopt.
    if (!dh) return std::nullopt;
    const x25519::PublicKey& enc = ephemeral.public_key();
    // Both public keys go into the derivation, enc first and the recipient's second. decap must
    // use the same order or the two secrets differ.
    KemEncapsulation out{.shared_secret = extract_and_expand(*dh, enc, public_key),
                         .enc = Bytes(enc.begin(), enc.end())};
    return out;
  }

  [[nodiscard]] std::optional<SecretBytes> decap(ByteView enc, ByteView secret_seed) const override {
    if (enc.size() != x25519::public_key_size || secret_seed.size() != x25519::secret_key_size) return std::nullopt;
    // The recipient's public key is not passed in; the pair is rebuilt from the seed because
    // extract_and_expand needs it.
    const x25519::KeyPair own{x25519::SecretKey(secret_seed)};
    const std::optional<x25519::SharedSecret> dh = own.shared_secret(enc);
    if (!dh) return std::nullopt;
    return extract_and_expand(*dh, enc, own.public_key());
  }

  [[nodiscard]] std::optional<Bytes> public_key_of(ByteView secret_seed) const override {
    // The length test is what lets derive_key reject a malformed seed.
    if (secret_seed.size() != x25519::secret_key_size) return std::nullopt;
    const x25519::PublicKey key = x25519::public_key(x25519::SecretKey(secret_seed));
    return Bytes(key.begin(), key.end());
  }

 private:
  static SecretBytes extract_and_expand(const x25519::SharedSecret& dh, ByteView enc, ByteView recipient_key) {
    // The text KEM followed by the KEM identifier 0x0020. The key schedule's id starts with HPKE
    // instead, so equal labels in the two places cannot produce the same input.
    static constexpr std::array<std::uint8_t, 5> suite_id = {'K', 'E', 'M', 0x00, 0x20};
    // Fixed to SHA-256 by this KEM, whatever KDF the key schedule uses.
    const LabeledKdf kdf(HashAlgorithm::Sha256, suite_id);
    const SecretBytes eae_prk = kdf.extract({}, "eae_prk", dh);
    SecretBytes shared_secret(32);
    // The result is 32 bytes, the size shared_secret_size() reports.
    kdf.expand(eae_prk, "shared_secret", concat({enc, recipient_key}), shared_secret.mutable_view());
    return shared_secret;
  }
};

struct Context {
  chacha20poly1305::Key key;
  chacha20poly1305::Nonce base_nonce{};
};

// KeySchedule of RFC 9180 section 5.1 in base mode (empty psk and psk_id).
// Only the first message is ever sealed, so its nonce is the base nonce.
Context key_schedule(const Kem& kem, KdfId kdf_id, ByteView shared_secret, ByteView info) {
  const auto kem_bytes = two_bytes(static_cast<std::uint16_t>(kem.id()));
  const auto kdf_bytes = two_bytes(static_cast<std::uint16_t>(kdf_id));
  const auto aead_bytes = two_bytes(static_cast<std::uint16_t>(AeadId::ChaCha20Poly1305));
  // Four text bytes and three two-byte identifiers make 10 bytes, tying every derived value to the
  // exact KEM, KDF and AEAD.
  const Bytes suite_id = concat({as_bytes("HPKE"), kem_bytes, kdf_bytes, aead_bytes});
  const LabeledKdf kdf(kdf_hash(kdf_id), suite_id);

  const SecretBytes psk_id_hash = kdf.extract({}, "psk_id_hash", {});
  const SecretBytes info_hash = kdf.extract({}, "info_hash", info);
  const std::array<std::uint8_t, 1> mode = {mode_base};
  // One mode byte and two digests: 65 bytes with SHA-256, 129 with SHA-512.
  const Bytes context = concat({mode, psk_id_hash, info_hash});
  // The shared secret takes the salt position, and the empty pre-shared key is the input key
  // material.
  const SecretBytes secret = kdf.extract(shared_secret, "secret", {});

  Context out;
  // Key and nonce come from the same secret and context and are separated by their labels and
  // lengths.
  kdf.expand(secret, "key", context, out.key.mutable_view());
  kdf.expand(secret, "base_nonce", context, out.base_nonce);
  return out;
}

// Takes the KEM's result as an optional so that both sealing functions can hand it over unchecked.
// The base nonce is fixed for a given key, so each encapsulation may encrypt one message only.
std::optional<Sealed> seal_with(const Kem& kem, KdfId kdf, std::optional<KemEncapsulation> encapsulation, ByteView info,
                                ByteView aad, ByteView plaintext) {
  if (!encapsulation) return std::nullopt;
  const Context context = key_schedule(kem, kdf, encapsulation->shared_secret, info);
  std::optional<Bytes> ciphertext = chacha20poly1305::seal(context.key, context.base_nonce, aad, plaintext);
  if (!ciphertext) return std::nullopt;
  return Sealed{.enc = std::move(encapsulation->enc), .ciphertext = std::move(*ciphertext)};
}

}  // namespace

// The object has no state and lives until the program ends, so references to it can be stored, as
// SeedKey does.
const Kem& dhkem_x25519_kem() noexcept {
  static const DhKemX25519 kem;
  return kem;
}

std::optional<Sealed> seal_base(const Kem& kem, KdfId kdf, ByteView recipient_public_key, ByteView info, ByteView aad,
                                ByteView plaintext, RandomSource& random) {
  return seal_with(kem, kdf, kem.encap(recipient_public_key, random), info, aad, plaintext);
}

// The output is fully determined by the arguments. Reusing the randomness with the same recipient
// and info repeats both key and nonce, so it must be fresh for every different plaintext.
std::optional<Sealed> seal_base_derand(const Kem& kem, KdfId kdf, ByteView recipient_public_key, ByteView info,
                                       ByteView aad, ByteView plaintext, ByteView encapsulation_randomness) {
  return seal_with(kem, kdf, kem.encap_derand(recipient_public_key, encapsulation_randomness), info, aad, plaintext);
}

namespace {

std::optional<SecretBytes> open_with(const Kem& kem, KdfId kdf, const std::optional<SecretBytes>& shared_secret,
                                     ByteView info, ByteView aad, ByteView ciphertext) {
  if (!shared_secret) return std::nullopt;
  // Has to derive exactly what seal_with derived; a mismatch shows up only as a failed open.
  const Context context = key_schedule(kem, kdf, *shared_secret, info);
  return chacha20poly1305::open(context.key, context.base_nonce, aad, ciphertext);
}

// A KEM whose derivation is cheap keeps the seed and derives on each decapsulation.
class SeedKey final : public DecapsulationKey {
 public:
  SeedKey(const Kem& kem, ByteView seed, Bytes public_key)
      : kem_(kem), seed_(seed), public_key_(std::move(public_key)) {}
  [[nodiscard]] ByteView public_key() const noexcept override { return public_key_; }
  [[nodiscard]] std::optional<SecretBytes> decap(ByteView enc) const override { return kem_.decap(enc, seed_.view()); }

 private:
  // Held by reference, so the KEM must outlive every key derived from it.
  const Kem& kem_;
  SecretBytes seed_;
  Bytes public_key_;
};

}  // namespace

std::shared_ptr<const DecapsulationKey> Kem::derive_key(ByteView secret_seed) const {
  // Computing the public key also validates the seed: for X25519 a wrong length gives nullopt, and
  // the caller receives a null pointer.
  std::optional<Bytes> public_key = public_key_of(secret_seed);
  if (!public_key) return nullptr;
  return std::make_shared<const SeedKey>(*this, secret_seed, std::move(*public_key));
}

std::optional<SecretBytes> open_base(const Kem& kem, KdfId kdf, ByteView enc, ByteView recipient_secret_seed,
                                     ByteView info, ByteView aad, ByteView ciphertext) {
  // A wrong-sized enc is refused before the secret seed is used.
  if (enc.size() != kem.enc_size()) return std::nullopt;
  return open_with(kem, kdf, kem.decap(enc, recipient_secret_seed), info, aad, ciphertext);
}

// Decapsulation goes through the key object, while kem supplies the expected size and the
// identifier for the key schedule. The key must therefore belong to that same KEM.
std::optional<SecretBytes> open_base(const Kem& kem, KdfId kdf, ByteView enc, const DecapsulationKey& recipient_key,
                                     ByteView info, ByteView aad, ByteView ciphertext) {
  if (enc.size() != kem.enc_size()) return std::nullopt;
  return open_with(kem, kdf, recipient_key.decap(enc), info, aad, ciphertext);
}

}  // namespace tuq::crypto::hpke
