#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

#include "tuq/crypto/ed25519.hpp"
#include "vectors.hpp"

namespace tuq::crypto {
namespace {

using vectors::from_hex;
using vectors::hex;
using vectors::Value;

constexpr const char* ed25519_vectors = "wycheproof/ed25519_test.json";

TEST(Ed25519, WycheproofEveryCase) {
  const vectors::File file(ed25519_vectors);
  file.for_each_case([&](const Value& group, const Value& test) {
    const Bytes public_key = hex(vectors::member(group, "publicKey"), "pk");
    EXPECT_EQ(ed25519::verify_strict(public_key, hex(test, "msg"), hex(test, "sig")),
              vectors::text(test, "result") == "valid");
  });
}

// RFC 8032, section 7.1, tests 1 and 2.
TEST(Ed25519, Rfc8032SigningFromSeed) {
  const struct {
    const char* name;
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
  } cases[] = {
      {"test 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bb"
       "e24655141438e7a100b"},
      {"test 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302"
       "aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ed25519::Seed seed(from_hex(c.seed));
    const ed25519::SigningKey key(seed);
    EXPECT_EQ(to_bytes(key.public_key()), from_hex(c.public_key));
    EXPECT_EQ(to_bytes(ed25519::public_key_from_seed(seed)), from_hex(c.public_key));
    const ed25519::Signature signature = key.sign(from_hex(c.message));
    EXPECT_EQ(to_bytes(signature), from_hex(c.signature));
    EXPECT_TRUE(ed25519::verify_strict(key.public_key(), from_hex(c.message), signature));
  }
}

// The eight points of small order, in their canonical encodings and in the
// non-canonical ones (y of p or more, or a negative zero x).
const char* const refused_keys[] = {
    "0100000000000000000000000000000000000000000000000000000000000000",  // identity
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
    "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
    "0000000000000000000000000000000000000000000000000000000000000080",  // order 4, other sign
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",  // order 8
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
    "0100000000000000000000000000000000000000000000000000000000000080",  // identity, negative zero x
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",  // order 2, negative zero x
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p + 1
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",  // y = p, sign set
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = 2^255 - 1
    "0200000000000000000000000000000000000000000000000000000000000000",  // y = 2: not a point
};

TEST(Ed25519, SmallOrderAndNonCanonicalKeysAreRefused) {
  for (const char* encoded : refused_keys) {
    SCOPED_TRACE(encoded);
    EXPECT_FALSE(ed25519::check_public_key(from_hex(encoded)));
  }
  EXPECT_FALSE(ed25519::check_public_key(Bytes(31, 1)));
}

TEST(Ed25519, KeysOfLargeOrderAreAccepted) {
  const char* accepted[] = {
      "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
      "5866666666666666666666666666666666666666666666666666666666666666",  // the base point
      "98519eadf35b995233b51b5cd23e9cc5a28b639b5a4af0ec903cb960d81b7819",  // base point plus a point of order 8
  };
  for (const char* encoded : accepted) {
    SCOPED_TRACE(encoded);
    EXPECT_TRUE(ed25519::check_public_key(from_hex(encoded)));
  }
}

bool lenient_verify(ByteView public_key, ByteView message, ByteView signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

// R is the identity and S = k·a, so [S]B - [k]A = R holds and the plain
// equation accepts it; the strict rules refuse an R of small order.
TEST(Ed25519, SignatureWithIdentityRIsRefused) {
  const Bytes public_key = from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const ByteView message = as_bytes("identity R");
  const Bytes signature = from_hex(
      "0100000000000000000000000000000000000000000000000000000000000000cb31e99a3154231387852f4fd83481101ef00930f414b"
      "aa54fbdbfcd96306e09");
  EXPECT_TRUE(lenient_verify(public_key, message, signature));
  EXPECT_FALSE(ed25519::verify_strict(public_key, message, signature));
}

// The identity key with R the identity and S = 0 satisfies the equation for
// every message.
TEST(Ed25519, IdentityKeyForgeryIsRefused) {
  const Bytes identity = from_hex("0100000000000000000000000000000000000000000000000000000000000000");
  const Bytes signature = concat({identity, Bytes(32, 0)});
  EXPECT_FALSE(ed25519::verify_strict(identity, as_bytes("any message"), signature));
}

// Verification refuses, as the public key and as R, every encoding the key
// check refuses, even where [S]B - [k]A = R holds for a lenient decoder:
// with S = 0 and both points of small order the equation is often true.
TEST(Ed25519, VerificationRefusesWhatTheKeyCheckRefuses) {
  const Bytes good_key = from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  for (const char* encoded : refused_keys) {
    SCOPED_TRACE(encoded);
    const Bytes point = from_hex(encoded);
    for (const char* message : {"a", "b", "c", "d"}) {
      EXPECT_FALSE(ed25519::verify_strict(point, as_bytes(message), concat({point, Bytes(32, 0)})));
      EXPECT_FALSE(ed25519::verify_strict(good_key, as_bytes(message), concat({point, Bytes(32, 0)})));
    }
  }
}

TEST(Ed25519, SignatureOfWrongLengthOrTamperedIsRefused) {
  const ed25519::SigningKey key(ed25519::Seed(Bytes(32, 3)));
  const ByteView message = as_bytes("message");
  const ed25519::Signature signature = key.sign(message);
  ASSERT_TRUE(ed25519::verify_strict(key.public_key(), message, signature));
  EXPECT_FALSE(ed25519::verify_strict(key.public_key(), message, ByteView(signature).first(63)));
  EXPECT_FALSE(ed25519::verify_strict(key.public_key(), message, concat({signature, Bytes{0}})));
  EXPECT_FALSE(ed25519::verify_strict(key.public_key(), as_bytes("messagf"), signature));
  for (const std::size_t index : {std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{63}}) {
    ed25519::Signature altered = signature;
    altered[index] ^= 0x01;
    EXPECT_FALSE(ed25519::verify_strict(key.public_key(), message, altered)) << "byte " << index;
  }
}

}  // namespace
}  // namespace tuq::crypto
