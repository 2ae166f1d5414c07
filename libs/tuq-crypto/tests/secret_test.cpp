/*
 * Checks three behaviours: byte comparison over equal and unequal lengths, what a move leaves
 * behind in a SecretBytes, and a seeded generator whose stream depends on the seed but not on how
 * the reads are split.
 */
#include <gtest/gtest.h>

#include "tuq/crypto/random.hpp"
#include "tuq/crypto/secret.hpp"

namespace tuq::crypto {
namespace {

TEST(CompareBytesCt, EqualityAndLengths) {
  struct Case {
    const char* name;
    Bytes a;
    Bytes b;
    bool equal;
  };
  const Case cases[] = {
      {"both empty", {}, {}, true},
      {"same bytes", {1, 2, 3}, {1, 2, 3}, true},
      {"last byte differs", {1, 2, 3}, {1, 2, 4}, false},
      {"first byte differs", {0, 2, 3}, {1, 2, 3}, false},
      {"prefix is not equal", {1, 2}, {1, 2, 3}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(compare_bytes_ct(c.a, c.b), c.equal) << c.name;
}

TEST(SecretBytes, MoveLeavesSourceEmptyAndAppendKeepsContents) {
  SecretBytes secret(Bytes{1, 2, 3});
  secret.append(Bytes{4});
  // Moving after the append makes index 3 the appended byte, with a size of 3 + 1 = 4.
  SecretBytes moved = std::move(secret);
  EXPECT_TRUE(secret.empty());  // the moved-from state is specified
  ASSERT_EQ(moved.size(), 4u);
  EXPECT_EQ(moved[3], 4);
  EXPECT_TRUE(moved.clone() == moved);
}

TEST(DeterministicRandom, SameSeedSameStreamWhateverTheReadSizes) {
  DeterministicRandom one(42), two(42), other(43);
  Bytes whole = one.bytes(100);
  Bytes first = two.bytes(7);
  // 7 + 93 = 100, so both reads together span the single one.
  Bytes rest = two.bytes(93);
  first.insert(first.end(), rest.begin(), rest.end());
  EXPECT_EQ(whole, first);
  EXPECT_NE(whole, other.bytes(100));
}

}  // namespace
}  // namespace tuq::crypto
