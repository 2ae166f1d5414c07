// The two hybrid KEMs as HPKE KEMs. Their shared secrets already come out of
// a hash combiner over both components, so HPKE takes them as they are,
// without DHKEM's ExtractAndExpand.
#include "tuq/crypto/hpke.hpp"
#include "tuq/crypto/hybrid_kem.hpp"

namespace tuq::crypto::hpke {
namespace {

// Moves the ciphertext buffer into enc without copying it. The secret is built anew from a view
// instead, because HybridEncapsulation and KemEncapsulation hold it in different types.
KemEncapsulation to_kem_encapsulation(HybridEncapsulation&& encapsulation) {
  return KemEncapsulation{.shared_secret = SecretBytes(encapsulation.shared_secret.view()),
                          .enc = std::move(encapsulation.ciphertext)};
}

// One HPKE KEM over a hybrid's namespace: its sizes, SecretKey and functions.
template <KemId Id, std::size_t PublicKeySize, std::size_t CiphertextSize, std::size_t RandomnessSize,
          typename SecretKey, auto EncapsulateDerand>
class HybridKem final : public Kem {
 public:
  [[nodiscard]] KemId id() const noexcept override { return Id; }
  [[nodiscard]] std::size_t public_key_size() const noexcept override { return PublicKeySize; }
  [[nodiscard]] std::size_t enc_size() const noexcept override { return CiphertextSize; }
  // Fixed rather than a template parameter: decap is written for a SecretArray<32>, the width that
  // both combiners return.
  [[nodiscard]] std::size_t shared_secret_size() const noexcept override { return 32; }
  [[nodiscard]] std::size_t encapsulation_randomness_size() const noexcept override { return RandomnessSize; }

  [[nodiscard]] std::optional<KemEncapsulation> encap(ByteView public_key, RandomSource& random) const override {
    // The array has the exact length encap_derand expects, so a nullopt from here points to the
    // public key or to a failed component, not to the randomness.
    const SecretArray<RandomnessSize> randomness = random.secret_array<RandomnessSize>();
    return encap_derand(public_key, randomness);
  }

  [[nodiscard]] std::optional<KemEncapsulation> encap_derand(ByteView public_key, ByteView randomness) const override {
    std::optional<HybridEncapsulation> encapsulation = EncapsulateDerand(public_key, randomness);
    if (!encapsulation) return std::nullopt;
    return to_kem_encapsulation(std::move(*encapsulation));
  }

  // Expands the seed into a full key on each call, ML-KEM key generation included. For several
  // ciphertexts under one seed, derive_key does that work once.
  [[nodiscard]] std::optional<SecretBytes> decap(ByteView enc, ByteView secret_seed) const override {
    const std::optional<SecretKey> key = SecretKey::from_seed(secret_seed);
    if (!key) return std::nullopt;
    const std::optional<SecretArray<32>> shared_secret = key->decapsulate(enc);
    if (!shared_secret) return std::nullopt;
    return SecretBytes(shared_secret->view());
  }

  [[nodiscard]] std::optional<Bytes> public_key_of(ByteView secret_seed) const override {
    const std::optional<SecretKey> key = SecretKey::from_seed(secret_seed);
    if (!key) return std::nullopt;
    // Copies the bytes out, because the key they belong to is destroyed on return.
    return Bytes(key->public_key().begin(), key->public_key().end());
  }

  // A refused seed gives a null pointer here, where the other methods give nullopt, so callers
  // must test it before use.
  [[nodiscard]] std::shared_ptr<const DecapsulationKey> derive_key(ByteView secret_seed) const override {
    std::optional<SecretKey> key = SecretKey::from_seed(secret_seed);
    if (!key) return nullptr;
    return std::make_shared<const DerivedKey>(std::move(*key));
  }

 private:
  // Keeps the expanded key, so its decap goes straight to decapsulation without from_seed.
  class DerivedKey final : public DecapsulationKey {
   public:
    explicit DerivedKey(SecretKey key) : key_(std::move(key)) {}
    // The view points into key_ and must not outlive this object.
    [[nodiscard]] ByteView public_key() const noexcept override { return key_.public_key(); }
    [[nodiscard]] std::optional<SecretBytes> decap(ByteView enc) const override {
      const std::optional<SecretArray<32>> shared_secret = key_.decapsulate(enc);
      if (!shared_secret) return std::nullopt;
      return SecretBytes(shared_secret->view());
    }

   private:
    SecretKey key_;
  };
};

using XWingKem = HybridKem<KemId::XWing, xwing::public_key_size, xwing::ciphertext_size,
                           xwing::encapsulation_randomness_size, xwing::SecretKey, xwing::encapsulate_derand>;
using MlKem1024P384Kem = HybridKem<KemId::MlKem1024P384, mlkem1024_p384::public_key_size,
                                   mlkem1024_p384::ciphertext_size, mlkem1024_p384::encapsulation_randomness_size,
                                   mlkem1024_p384::SecretKey, mlkem1024_p384::encapsulate_derand>;

}  // namespace

// The function-local static is built on the first call, which the language makes thread-safe, and
// later calls return the same object. The KEM has no data members, so threads can share it.
const Kem& xwing_kem() noexcept {
  static const XWingKem kem;
  return kem;
}

const Kem& mlkem1024_p384_kem() noexcept {
  static const MlKem1024P384Kem kem;
  return kem;
}

}  // namespace tuq::crypto::hpke
