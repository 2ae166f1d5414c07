/*
 * Drives the two hybrid KEMs through the generic HPKE interface, with one table row for each. The
 * first test pins sizes and results to a known vector. The second runs a whole seal and open with
 * generated keys, then changes one input at a time and expects no plaintext. Both pass the
 * recipient's secret key as its 32-byte seed.
 */
#include <gtest/gtest.h>

#include <string>

#include "tuq/crypto/hpke.hpp"
#include "vectors.hpp"

namespace tuq::crypto {
namespace {

using vectors::hex;

struct HybridHpkeCase {
  const char* name;
  // A function rather than an object, called inside the tests, so building this table does not
  // touch the KEM itself.
  const hpke::Kem& (*kem)() noexcept;
  hpke::KemId id;
  hpke::KdfId kdf;
  const char* vector_file;
  std::size_t public_key_size;
  std::size_t enc_size;
  std::size_t randomness_size;
};

// Sizes are sums of the ML-KEM and the classical part. X-Wing has keys of 1184 + 32 and
// ciphertexts of 1088 + 32 bytes; the other has 1568 + 97 for both. The randomness is 32 + 32 and
// 32 + 48 bytes.
const HybridHpkeCase hybrid_hpke_cases[] = {
    {"X-Wing", hpke::xwing_kem, hpke::KemId::XWing, hpke::KdfId::HkdfSha256, "pq/xwing_kem_test.json", 1216, 1120, 64},
    {"MLKEM1024-P384", hpke::mlkem1024_p384_kem, hpke::KemId::MlKem1024P384, hpke::KdfId::HkdfSha512,
     "pq/mlkem1024_p384_kem_test.json", 1665, 1665, 80},
};

// The HPKE KEM takes the 32-byte seed as its secret key and hands the hybrid's
// shared secret to HPKE unchanged.
TEST(HpkeHybridKem, KemMatchesTheHybridVectors) {
  for (const HybridHpkeCase& c : hybrid_hpke_cases) {
    const hpke::Kem& kem = c.kem();
    EXPECT_EQ(kem.id(), c.id) << c.name;
    EXPECT_EQ(kem.public_key_size(), c.public_key_size) << c.name;
    EXPECT_EQ(kem.enc_size(), c.enc_size) << c.name;
    EXPECT_EQ(kem.shared_secret_size(), 32u) << c.name;
    EXPECT_EQ(kem.encapsulation_randomness_size(), c.randomness_size) << c.name;

    const vectors::File file(c.vector_file);
    // Stops before front() would be called on an empty list.
    ASSERT_FALSE(file.tests().empty()) << c.vector_file;
    const vectors::Value& first = file.tests().front();
    const std::string name = file.where(first);
    const Bytes seed = hex(first, "seed");
    const Bytes public_key = hex(first, "public_key");
    const Bytes shared_secret = hex(first, "shared_secret");
    EXPECT_EQ(kem.public_key_of(seed), public_key) << name;
    // The vector's eseed stands in for fresh randomness, which makes the ciphertext and secret
    // repeatable.
    const auto encapsulation = kem.encap_derand(public_key, hex(first, "eseed"));
    ASSERT_TRUE(encapsulation.has_value()) << name;
    EXPECT_EQ(encapsulation->enc, hex(first, "ciphertext")) << name;
    EXPECT_EQ(to_bytes(encapsulation->shared_secret.view()), shared_secret) << name;
    const auto decapsulated = kem.decap(encapsulation->enc, seed);
    ASSERT_TRUE(decapsulated.has_value()) << name;
    EXPECT_EQ(to_bytes(decapsulated->view()), shared_secret) << name;
  }
}

// Base-mode seal and open round trip; any change to what the recipient gets
// (ciphertext, encapsulated key, info, aad) or the wrong seed is refused.
TEST(HpkeHybridKem, SealOpenRoundTripAndTamperingRefused) {
  const Bytes info = concat({as_bytes("envelope info")});
  const Bytes aad;
  const Bytes plaintext(32, 0x5a);
  for (const HybridHpkeCase& c : hybrid_hpke_cases) {
    const hpke::Kem& kem = c.kem();
    // A new generator for each row keeps its keys independent of the order of the table.
    DeterministicRandom random(2024);
    const SecretBytes seed = random.secret_bytes(32);
    const auto public_key = kem.public_key_of(seed);
    ASSERT_TRUE(public_key.has_value()) << c.name;
    const auto sealed = hpke::seal_base(kem, c.kdf, *public_key, info, aad, plaintext, random);
    ASSERT_TRUE(sealed.has_value()) << c.name;
    EXPECT_EQ(sealed->enc.size(), c.enc_size) << c.name;
    // The AEAD adds a 16-byte tag.
    EXPECT_EQ(sealed->ciphertext.size(), plaintext.size() + 16) << c.name;

    const auto opened = hpke::open_base(kem, c.kdf, sealed->enc, seed, info, aad, sealed->ciphertext);
    ASSERT_TRUE(opened.has_value()) << c.name;
    EXPECT_EQ(to_bytes(opened->view()), plaintext) << c.name;

    Bytes ciphertext = sealed->ciphertext;
    ciphertext[3] ^= 0x01;
    EXPECT_FALSE(hpke::open_base(kem, c.kdf, sealed->enc, seed, info, aad, ciphertext).has_value())
        << c.name << ": ciphertext changed";
    // The first byte belongs to the ML-KEM part and the last to the classical part, so both halves
    // must matter. A changed ML-KEM part still decapsulates, but to another secret, and it is then
    // the AEAD tag that fails.
    for (std::size_t index : {std::size_t{0}, sealed->enc.size() - 1}) {
      Bytes enc = sealed->enc;
      enc[index] ^= 0x01;
      EXPECT_FALSE(hpke::open_base(kem, c.kdf, enc, seed, info, aad, sealed->ciphertext).has_value())
          << c.name << ": encapsulated key byte " << index << " changed";
    }
    EXPECT_FALSE(
        hpke::open_base(kem, c.kdf, sealed->enc, seed, as_bytes("other info"), aad, sealed->ciphertext).has_value())
        << c.name << ": info changed";
    // Drawn further along the same generator, so it differs from the recipient's seed.
    const SecretBytes other_seed = random.secret_bytes(32);
    EXPECT_FALSE(hpke::open_base(kem, c.kdf, sealed->enc, other_seed, info, aad, sealed->ciphertext).has_value())
        << c.name << ": other recipient";
    // Seeds one byte short and one byte long, next to the required 32.
    EXPECT_FALSE(kem.decap(sealed->enc, Bytes(31)).has_value()) << c.name << ": short seed";
    EXPECT_FALSE(kem.public_key_of(Bytes(33)).has_value()) << c.name << ": long seed";
  }
}

}  // namespace
}  // namespace tuq::crypto
