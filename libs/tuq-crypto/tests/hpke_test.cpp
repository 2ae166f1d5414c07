/*
 * Compares base-mode HPKE over X25519 with a published vector, then tests it with generated keys
 * and with unusable ones. The fixture loads the vector and confirms its algorithms before a test
 * body runs. The KEM is checked by itself first, then sealing and opening as a whole, so a failure
 * can be placed in the KEM or in the steps after it.
 */
#include <gtest/gtest.h>

#include "tuq/crypto/hpke.hpp"
#include "vectors.hpp"

namespace tuq::crypto::hpke {
namespace {

constexpr const char* hpke_vectors = "pq/hpke_rfc9180_a21.json";

class HpkeRfc9180 : public testing::Test {
 protected:
  // Mode 0 is base mode. A fatal failure here keeps the test body from running, so a vector for
  // other algorithms is never compared.
  void SetUp() override {
    ASSERT_EQ(vectors::integer(vector, "mode"), 0);
    ASSERT_EQ(vectors::integer(vector, "kem_id"), static_cast<int>(KemId::DhKemX25519HkdfSha256));
    ASSERT_EQ(vectors::integer(vector, "kdf_id"), static_cast<int>(KdfId::HkdfSha256));
    ASSERT_EQ(vectors::integer(vector, "aead_id"), static_cast<int>(AeadId::ChaCha20Poly1305));
  }

  // Hides vectors::hex within the fixture, so tests name just the field.
  Bytes hex(std::string_view key) const { return vectors::hex(vector, key); }

  // Must stay above vector, which refers into it: members are initialised in the order they are
  // declared.
  const vectors::File file{hpke_vectors};
  const vectors::Value& vector = file.root();
  const Kem& kem = dhkem_x25519_kem();
};

TEST_F(HpkeRfc9180, KemMatchesTheVector) {
  SCOPED_TRACE(hpke_vectors);
  // Compares addresses: repeated calls must return the same object.
  EXPECT_EQ(&kem, &dhkem_x25519_kem());
  EXPECT_EQ(kem.public_key_of(hex("skRm")), hex("pkRm"));
  EXPECT_EQ(kem.public_key_of(hex("skEm")), hex("pkEm"));
  // The randomness of this KEM is the ephemeral secret key, so skEm leads to the vector's enc.
  const std::optional<KemEncapsulation> encapsulation = kem.encap_derand(hex("pkRm"), hex("skEm"));
  ASSERT_TRUE(encapsulation.has_value());
  EXPECT_EQ(encapsulation->enc, hex("enc"));
  EXPECT_EQ(to_bytes(encapsulation->shared_secret.view()), hex("shared_secret"));
  const std::optional<SecretBytes> decapsulated = kem.decap(hex("enc"), hex("skRm"));
  ASSERT_TRUE(decapsulated.has_value());
  EXPECT_EQ(to_bytes(decapsulated->view()), hex("shared_secret"));
}

TEST_F(HpkeRfc9180, SealAndOpenMatchTheVector) {
  SCOPED_TRACE(hpke_vectors);
  const std::optional<Sealed> sealed =
      seal_base_derand(kem, KdfId::HkdfSha256, hex("pkRm"), hex("info"), hex("aad"), hex("pt"), hex("skEm"));
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->enc, hex("enc"));
  EXPECT_EQ(sealed->ciphertext, hex("ct"));
  // Opens the vector's ciphertext rather than the one sealed above, so a mistake made alike in
  // both directions cannot cancel out.
  const std::optional<SecretBytes> opened =
      open_base(kem, KdfId::HkdfSha256, hex("enc"), hex("skRm"), hex("info"), hex("aad"), hex("ct"));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(to_bytes(opened->view()), hex("pt"));
}

TEST_F(HpkeRfc9180, AnyChangedInputFailsToOpen) {
  const Bytes enc = hex("enc");
  const Bytes secret = hex("skRm");
  const Bytes info = hex("info");
  const Bytes aad = hex("aad");
  const Bytes ct = hex("ct");
  // Takes its bytes by value, so the originals stay intact for the other rows. An index past the
  // end changes nothing, which also covers size() - 1 wrapping round on empty input.
  auto flipped = [](Bytes bytes, std::size_t index) {
    if (index < bytes.size()) bytes.data()[index] ^= 0x01;
    return bytes;
  };
  // One input differs in each row. The secret key is flipped at byte 5; X25519 ignores the low
  // three bits of byte 0, so the same flip there would leave the key as it was. The truncated
  // ciphertext has 15 bytes, too few for the 16-byte tag.
  const struct {
    const char* name;
    KdfId kdf;
    Bytes enc, secret, info, aad, ct;
  } cases[] = {
      {"other KDF", KdfId::HkdfSha512, enc, secret, info, aad, ct},
      {"enc", KdfId::HkdfSha256, flipped(enc, 0), secret, info, aad, ct},
      {"short enc", KdfId::HkdfSha256, Bytes(enc.begin(), enc.end() - 1), secret, info, aad, ct},
      {"secret key", KdfId::HkdfSha256, enc, flipped(secret, 5), info, aad, ct},
      {"info", KdfId::HkdfSha256, enc, secret, flipped(info, 0), aad, ct},
      {"aad", KdfId::HkdfSha256, enc, secret, info, flipped(aad, 0), ct},
      {"ciphertext", KdfId::HkdfSha256, enc, secret, info, aad, flipped(ct, ct.size() - 1)},
      {"truncated ciphertext", KdfId::HkdfSha256, enc, secret, info, aad, Bytes(ct.begin(), ct.begin() + 15)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(open_base(kem, c.kdf, c.enc, c.secret, c.info, c.aad, c.ct).has_value());
  }
}

TEST(Hpke, RoundTripWithEitherKdf) {
  DeterministicRandom random(42);
  const SecretBytes recipient = random.secret_bytes(32);
  const Kem& kem = dhkem_x25519_kem();
  const Bytes public_key = *kem.public_key_of(recipient);
  const Bytes share(32, 0x5c);
  // Only the KDF of the key schedule changes; the KEM keeps its own HKDF-SHA256.
  for (const KdfId kdf : {KdfId::HkdfSha256, KdfId::HkdfSha512}) {
    SCOPED_TRACE(static_cast<int>(kdf));
    const std::optional<Sealed> sealed = seal_base(kem, kdf, public_key, as_bytes("info"), {}, share, random);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(sealed->enc.size(), kem.enc_size());
    EXPECT_EQ(sealed->ciphertext.size(), share.size() + 16);
    const std::optional<SecretBytes> opened =
        open_base(kem, kdf, sealed->enc, recipient, as_bytes("info"), {}, sealed->ciphertext);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(to_bytes(opened->view()), share);
  }
}

// A recipient key of small order would make the exchange non-contributory.
TEST(Hpke, SmallOrderRecipientKeyIsRefused) {
  DeterministicRandom random(7);
  const Kem& kem = dhkem_x25519_kem();
  // With this value X25519 gives 32 zero bytes for every secret key, so it is refused both as a
  // recipient key and as an encapsulated key.
  const Bytes small_order(32, 0);
  EXPECT_FALSE(seal_base(kem, KdfId::HkdfSha256, small_order, {}, {}, Bytes(32, 1), random).has_value());
  EXPECT_FALSE(kem.decap(small_order, Bytes(32, 9)).has_value());
  // Here the lengths are wrong: first the public key, then the ephemeral secret, each 31 bytes.
  EXPECT_FALSE(kem.encap_derand(Bytes(31, 9), Bytes(32, 1)).has_value());
  EXPECT_FALSE(kem.encap_derand(Bytes(32, 9), Bytes(31, 1)).has_value());
}

}  // namespace
}  // namespace tuq::crypto::hpke
