/*
 * Makes 4000 damaged copies of one document and gives each to both the tree parser and the
 * skipper. A refusal needs a message; an accepted text must also be skippable and survive a round
 * trip through to_json.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tuq/json/json.hpp"

namespace tuq::json {
namespace {

// Damaged documents: every reader either refuses them or reads something that
// writes and reads back to the same value; none of them runs off the text.
TEST(Mutation, DamagedDocumentsAreRefusedOrReadConsistently) {
  const std::string original =
      R"({"a":[1,-2.5e3,true,null,{"b":"x\"\u00e9\ud83d\ude00"}],"c":{"d":[[],{}],"e":"\t"},"f":18446744073709551615})";
  const std::string alphabet = "{}[]\",:\\-+.0123456789eEtrufalsn \t\r\nxu";
  // A fixed start value repeats the same edits on each run; it must not be zero, since shifts and
  // xors would keep it there.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  int accepted = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text = original;
    const int edits = 1 + static_cast<int>(next() % 3);
    for (int e = 0; e < edits; ++e) {
      // At most three erasures cannot empty the text, so the remainder is defined.
      const std::size_t at = next() % text.size();
      switch (next() % 3) {
        case 0: text[at] = alphabet[next() % alphabet.size()]; break;
        case 1: text.erase(at, 1); break;
        default: text.insert(at, 1, alphabet[next() % alphabet.size()]); break;
      }
    }
    auto value = parse_value(text);
    Reader skipper(text);
    const bool skipped = skipper.skip_value() && skipper.finish();
    if (!value) {
      EXPECT_FALSE(value.error().message().empty());
      continue;
    }
    ++accepted;
    // Checked in this direction only: the skipper accepts some texts that parsing refuses, such as
    // very deep ones.
    EXPECT_TRUE(skipped) << text;
    auto again = parse_value(to_json(*value).value());
    ASSERT_TRUE(again) << text;
    EXPECT_EQ(*again, *value) << text;
  }
  // Without an accepted text the round-trip checks would never have run.
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace tuq::json
