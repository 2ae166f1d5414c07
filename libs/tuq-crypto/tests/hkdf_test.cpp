#include <gtest/gtest.h>

#include "tuq/crypto/hkdf.hpp"
#include "vector_json.hpp"

namespace tuq::crypto {
namespace {

using primitive_vectors::Json;

Bytes to_bytes(ByteView view) { return Bytes(view.begin(), view.end()); }

struct HkdfFile {
  const char* path;
  HashAlgorithm algorithm;
};

class HkdfVectors : public testing::TestWithParam<HkdfFile> {};

// Invalid cases ask for more than 255 blocks; they must be refused, not truncated.
TEST_P(HkdfVectors, EveryCase) {
  const HkdfFile file = GetParam();
  const Json vectors = Json::load(primitive_vectors::vector_path(file.path));
  int cases = 0;
  primitive_vectors::for_each_wycheproof_case(vectors, [&](const Json&, const Json& test) {
    SCOPED_TRACE(std::string(file.path) + " tcId " + std::to_string(test["tcId"].integer()));
    ++cases;
    const auto size = static_cast<std::size_t>(test["size"].integer());
    const std::optional<SecretBytes> okm =
        hkdf(file.algorithm, test.hex("salt"), test.hex("ikm"), test.hex("info"), size);
    if (test["result"].str() == "valid") {
      ASSERT_TRUE(okm.has_value());
      EXPECT_EQ(to_bytes(okm->view()), test.hex("okm"));
    } else {
      EXPECT_FALSE(okm.has_value());
    }
  });
  EXPECT_EQ(cases, vectors["numberOfTests"].integer());
}

INSTANTIATE_TEST_SUITE_P(Wycheproof, HkdfVectors,
                         testing::Values(HkdfFile{"wycheproof/hkdf_sha256_test.json", HashAlgorithm::Sha256},
                                         HkdfFile{"wycheproof/hkdf_sha512_test.json", HashAlgorithm::Sha512}));

TEST(HkdfExpand, RefusesKeyShorterThanDigestAndWipesOutput) {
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
  EXPECT_TRUE(hkdf_expand(HashAlgorithm::Sha256, prk, {}, 255 * 32).has_value());
  EXPECT_FALSE(hkdf_expand(HashAlgorithm::Sha256, prk, {}, 255 * 32 + 1).has_value());
}

}  // namespace
}  // namespace tuq::crypto
