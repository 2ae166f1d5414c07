/*
 * Runs X25519 key agreement through both entry points, the free `shared_secret` and the one on
 * `KeyPair`, and expects the same outcome from each. The first test takes its cases from a vector
 * file through `File::for_each_case`, which also checks how many ran. The others use a fixed pair
 * of keys and peer keys of the wrong length.
 */
#include <gtest/gtest.h>

#include "tuq/crypto/x25519.hpp"
#include "vectors.hpp"

namespace tuq::crypto {
namespace {

using vectors::from_hex;
using vectors::hex;
using vectors::Value;

constexpr const char* x25519_vectors = "wycheproof/x25519_test.json";

// "acceptable" cases are public keys RFC 7748 takes as they come (twist
// points, non-canonical values, the top bit set): all are computed as usual,
// except those giving an all-zero secret, which are refused.
TEST(X25519, WycheproofEveryCase) {
  const vectors::File file(x25519_vectors);
  // Picks the branch for each case: an expected secret of 32 zero bytes means both calls must give
  // no value. A member that fails to decode comes back empty, not as zeros, so it takes the other
  // branch.
  const Bytes zero(32, 0);
  file.for_each_case([&](const Value&, const Value& test) {
    const x25519::SecretKey secret_key(hex(test, "private"));
    const Bytes expected = hex(test, "shared");
    const std::optional<x25519::SharedSecret> shared = x25519::shared_secret(secret_key, ByteView(hex(test, "public")));
    const x25519::KeyPair pair(secret_key);
    const std::optional<x25519::SharedSecret> from_pair = pair.shared_secret(hex(test, "public"));
    EXPECT_EQ(pair.public_key(), x25519::public_key(secret_key));
    if (expected == zero) {
      EXPECT_TRUE(vectors::has_flag(test, "ZeroSharedSecret"));
      EXPECT_FALSE(shared.has_value());
      EXPECT_FALSE(from_pair.has_value());
    } else {
      // A failed ASSERT returns from the lambda only: it keeps the empty optionals from being
      // dereferenced below, and the loop goes on with the next case, this one already counted.
      ASSERT_TRUE(shared.has_value());
      ASSERT_TRUE(from_pair.has_value());
      EXPECT_EQ(to_bytes(shared->view()), expected);
      EXPECT_EQ(to_bytes(from_pair->view()), expected);
    }
  });
}

// RFC 7748, section 6.1.
TEST(X25519, Rfc7748KeyAgreement) {
  const x25519::SecretKey alice(from_hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  const x25519::SecretKey bob(from_hex("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
  const x25519::PublicKey alice_public = x25519::public_key(alice);
  const x25519::PublicKey bob_public = x25519::public_key(bob);
  EXPECT_EQ(to_bytes(alice_public), from_hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(to_bytes(bob_public), from_hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  const Bytes expected = from_hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(to_bytes(x25519::shared_secret(alice, bob_public)->view()), expected);
  EXPECT_EQ(to_bytes(x25519::shared_secret(bob, alice_public)->view()), expected);
}

TEST(X25519, PeerKeyOfWrongLengthIsRefused) {
  const x25519::SecretKey secret_key(Bytes(32, 7));
  // One byte short and one byte long of 32, so a check of only a minimum or only a maximum length
  // fails here.
  EXPECT_FALSE(x25519::shared_secret(secret_key, ByteView(Bytes(31, 9))).has_value());
  EXPECT_FALSE(x25519::shared_secret(secret_key, ByteView(Bytes(33, 9))).has_value());
  const x25519::KeyPair pair(secret_key);
  EXPECT_FALSE(pair.shared_secret(Bytes(31, 9)).has_value());
  EXPECT_FALSE(pair.shared_secret(Bytes(33, 9)).has_value());
}

}  // namespace
}  // namespace tuq::crypto
