/*
 * Runs HKDF over the Wycheproof files for SHA-256 and SHA-512, then tests the expand step alone at
 * its limits of key and output length.
 */
#include <gtest/gtest.h>

#include "tuq/crypto/hkdf.hpp"
#include "vectors.hpp"

namespace tuq::crypto {
namespace {

using vectors::hex;
using vectors::Value;

struct HkdfFile {
  const char* path;
  HashAlgorithm algorithm;
};

// Each parameter pairs a vector file with the hash its answers belong to.
class HkdfVectors : public testing::TestWithParam<HkdfFile> {};

// Invalid cases ask for more than 255 blocks; they must be refused, not truncated.
TEST_P(HkdfVectors, EveryCase) {
  const HkdfFile parameters = GetParam();
  const vectors::File file(parameters.path);
  file.for_each_case([&](const Value&, const Value& test) {
    const auto size = static_cast<std::size_t>(vectors::integer(test, "size"));
    const std::optional<SecretBytes> okm =
        hkdf(parameters.algorithm, hex(test, "salt"), hex(test, "ikm"), hex(test, "info"), size);
    if (vectors::text(test, "result") == "valid") {
      // A failed assertion leaves this lambda before okm is read.
      ASSERT_TRUE(okm.has_value());
      EXPECT_EQ(to_bytes(okm->view()), hex(test, "okm"));
    } else {
      EXPECT_FALSE(okm.has_value());
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Wycheproof, HkdfVectors,
                         testing::Values(HkdfFile{"wycheproof/hkdf_sha256_test.json", HashAlgorithm::Sha256},
                                         HkdfFile{"wycheproof/hkdf_sha512_test.json", HashAlgorithm::Sha512}));

TEST(HkdfExpand, RefusesKeyShorterThanDigestAndWipesOutput) {
  // One byte less than a SHA-256 digest. The output starts as 0xff, so zeros afterwards show that
  // the refused call cleared it.
  const Bytes short_key(31, 0x11);
  Bytes output(32, 0xff);
  EXPECT_FALSE(hkdf_expand(HashAlgorithm::Sha256, short_key, {}, output));
  EXPECT_EQ(output, Bytes(32, 0));
  const Bytes key(64, 0x11);
  EXPECT_FALSE(hkdf_expand(HashAlgorithm::Sha512, ByteView(key).first(63), {}, output));
  EXPECT_TRUE(hkdf_expand(HashAlgorithm::Sha512, key, {}, output));
}

TEST(HkdfExpand, LongestOutputIsAccepted) {
  const SecretBytes prk = hkdf_extract(HashAlgorithm::Sha256, {}, as_bytes("key material"));
  // The block counter is one byte, so SHA-256 can give at most 255 * 32 = 8160 bytes; 8161 would
  // need a 256th block.
  EXPECT_TRUE(hkdf_expand(HashAlgorithm::Sha256, prk, {}, 255 * 32).has_value());
  EXPECT_FALSE(hkdf_expand(HashAlgorithm::Sha256, prk, {}, 255 * 32 + 1).has_value());
}

}  // namespace
}  // namespace tuq::crypto
