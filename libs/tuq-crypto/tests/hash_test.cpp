/*
 * Checks digests, SHAKE output and HMAC against published answers, then the incremental hasher
 * against the one-shot hash function. The known answers come first in the chain of trust: the
 * piecewise and copy tests take the one-shot result as their reference. A hasher accepts updates
 * until it is finished, and an update after that ends the process.
 */
#include <gtest/gtest.h>

#include <string>

#include "tuq/crypto/hash.hpp"
#include "tuq/crypto/hmac.hpp"
#include "vectors.hpp"

namespace tuq::crypto {
namespace {

using vectors::from_hex;

// Digests are kept as hex and decoded when compared: 64 digits for the 32-byte ones, 128 for
// SHA-512.
struct DigestCase {
  const char* name;
  std::string message;
  const char* sha256;
  const char* sha512;
  const char* sha3_256;
};

// FIPS 180-4 and FIPS 202 examples.
const DigestCase digest_cases[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e",
     "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
};

TEST(Digest, KnownAnswers) {
  for (const DigestCase& c : digest_cases) {
    SCOPED_TRACE(c.name);
    const ByteView message = as_bytes(c.message);
    EXPECT_EQ(to_bytes(sha256(message)), from_hex(c.sha256));
    EXPECT_EQ(to_bytes(sha512(message)), from_hex(c.sha512));
    // The algorithm chosen at run time must give the same answer as the dedicated functions above.
    EXPECT_EQ(hash(HashAlgorithm::Sha256, message), from_hex(c.sha256));
    EXPECT_EQ(hash(HashAlgorithm::Sha512, message), from_hex(c.sha512));
    EXPECT_EQ(to_bytes(sha3_256(message)), from_hex(c.sha3_256));
  }
}

TEST(Digest, Sha3AndShakeKnownAnswers) {
  EXPECT_EQ(to_bytes(sha3_512(as_bytes("abc"))),
            from_hex("b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec57647e393"
                     "4057340b4cf408d5a56592f8274eec53f0"));
  // The second argument is the output length in bytes, as SHAKE has no fixed digest size.
  EXPECT_EQ(shake128(as_bytes(""), 32), from_hex("7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26"));
  EXPECT_EQ(shake256(as_bytes(""), 64),
            from_hex("46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762fd75dc4ddd8c0f200cb05019d67b592f6"
                     "fc821c49479ab48640292eacb3b7c4be"));
}

TEST(Hasher, PiecewiseEqualsOneShot) {
  Bytes message(1000);
  // The cast keeps the low byte, so index 37 gives 259, stored as 3, and the pattern repeats after
  // 256 bytes.
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 7);
  for (const HashAlgorithm algorithm : {HashAlgorithm::Sha256, HashAlgorithm::Sha512}) {
    // Splits of 0 and 1000 make one update empty. 63 stops one byte short of a SHA-256 block, 128
    // fills exactly one SHA-512 block, and 999 leaves a single byte for the second update.
    for (const std::size_t split :
         {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{128}, std::size_t{999}, std::size_t{1000}}) {
      SCOPED_TRACE(split);
      Hasher hasher(algorithm);
      hasher.update(ByteView(message).first(split));
      hasher.update(ByteView(message).subspan(split));
      EXPECT_EQ(hasher.finish(), hash(algorithm, message));
    }
  }
}

TEST(Hasher, CopyForksTheState) {
  Hasher hasher(HashAlgorithm::Sha512);
  hasher.update(as_bytes("ab"));
  Hasher fork = hasher;
  fork.update(as_bytes("c"));
  EXPECT_EQ(fork.finish(), hash(HashAlgorithm::Sha512, as_bytes("abc")));
  // The original goes on only after the fork has finished; if the two shared state, this digest
  // would not be that of "abd".
  hasher.update(as_bytes("d"));
  EXPECT_EQ(hasher.finish(), hash(HashAlgorithm::Sha512, as_bytes("abd")));
}

TEST(HasherDeath, UseAfterFinishStops) {
  Hasher hasher(HashAlgorithm::Sha256);
  (void)hasher.finish();
  // The update runs in a child process, which must die with "finished" in its error output, so the
  // test program itself carries on.
  EXPECT_DEATH(hasher.update(as_bytes("x")), "finished");
}

// RFC 4231, test cases 1 (key of 20 bytes) and 6 (key longer than a block).
TEST(Hmac, Rfc4231) {
  struct Case {
    const char* name;
    Bytes key;
    std::string data;
    const char* sha256;
    const char* sha512;
  };
  // Blocks are 64 bytes for SHA-256 and 128 for SHA-512. The 131-byte key exceeds both and is
  // hashed first; the 20-byte key is padded with zeros.
  const Case cases[] = {
      {"case 1", Bytes(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f"
       "1702e696c203a126854"},
      {"case 6", Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0"
       "aec8b915a985d786598"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hmac(HashAlgorithm::Sha256, c.key, as_bytes(c.data)), from_hex(c.sha256));
    EXPECT_EQ(hmac(HashAlgorithm::Sha512, c.key, as_bytes(c.data)), from_hex(c.sha512));
  }
}

}  // namespace
}  // namespace tuq::crypto
