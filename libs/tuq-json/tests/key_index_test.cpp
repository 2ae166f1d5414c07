#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "key_index.hpp"
#include "tuq/json/json.hpp"

namespace tuq::json {
namespace {

// libstdc++'s std::hash<std::string> on 64-bit targets: MurmurHash64A-like,
// with a seed fixed at build time. Every step of it can be run backwards, so
// for any first 8 bytes there is a second 8 bytes that lands on a chosen hash.
namespace murmur {

constexpr std::uint64_t mul = 0xc6a4a7935bd1e995ULL;
constexpr std::uint64_t seed = 0xc70f6907ULL;

constexpr std::uint64_t inverse(std::uint64_t a) {
  std::uint64_t x = a;
  for (int i = 0; i < 6; ++i) x *= 2 - a * x;
  return x;
}
constexpr std::uint64_t mul_inverse = inverse(mul);
static_assert(mul * mul_inverse == 1);

constexpr std::uint64_t shift_mix(std::uint64_t v) { return v ^ (v >> 47); }
constexpr std::uint64_t data(std::uint64_t block) { return shift_mix(block * mul) * mul; }
// shift_mix is its own inverse, so `data` runs backwards step by step.
constexpr std::uint64_t block_of(std::uint64_t d) { return shift_mix(d * mul_inverse) * mul_inverse; }
// The state after the first of two 8-byte blocks; the final mixing is a bijection.
constexpr std::uint64_t state_after_first_block(std::uint64_t block) {
  return ((seed ^ (16 * mul)) ^ data(block)) * mul;
}

}  // namespace murmur

// `count` distinct 16-byte ASCII keys that all have the same std::hash.
std::vector<std::string> colliding_keys(std::size_t count) {
  constexpr std::uint64_t zeros = 0x3030303030303030ULL;  // "00000000"
  const std::uint64_t target = murmur::state_after_first_block(zeros) ^ murmur::data(zeros);
  std::vector<std::string> keys;
  for (std::uint64_t n = 0; keys.size() < count; ++n) {
    const std::string first = fmt::format("{:08x}", n);
    std::uint64_t first_block = 0;
    std::memcpy(&first_block, first.data(), 8);
    const std::uint64_t second_block = murmur::block_of(target ^ murmur::state_after_first_block(first_block));
    std::string second(8, '\0');
    std::memcpy(second.data(), &second_block, 8);
    if (std::all_of(second.begin(), second.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
      keys.push_back(first + second);
  }
  return keys;
}

std::string json_key(std::string_view key) {
  std::string quoted = "\"";
  for (const char c : key) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\')
      quoted += fmt::format("\\u{:04x}", c);
    else
      quoted += c;
  }
  return quoted + "\"";
}

struct CountingCompare {
  std::size_t* comparisons;
  int operator()(std::string_view a, std::string_view b) const noexcept {
    ++*comparisons;
    return a.compare(b);
  }
};

// Keys built to share one hash must not make the duplicate check quadratic:
// objects from outside (token headers, key sets, service replies) reach it
// before any signature is checked.
TEST(KeyIndex, KeysSharingOneHashTakeLogarithmicComparisonsEach) {
  constexpr std::size_t count = 2000;
  const auto keys = colliding_keys(count);
#if defined(__GLIBCXX__) && UINTPTR_MAX == UINT64_MAX
  for (const auto& key : keys) ASSERT_EQ(std::hash<std::string>{}(key), std::hash<std::string>{}(keys[0])) << key;
#endif

  std::size_t comparisons = 0;
  detail::BasicKeyIndex<CountingCompare> index(CountingCompare{&comparisons});
  Object members;
  for (const auto& key : keys) {
    ASSERT_FALSE(index.find_or_add(key, members).has_value()) << key;
    members.push_back(Member{key, Value(nullptr)});
  }
  EXPECT_EQ(index.find_or_add(keys[count / 2], members), count / 2);
  // About log2(2000) = 11 comparisons a key; a flooded hash table makes ~1000.
  EXPECT_LT(comparisons, count * 3 * std::bit_width(count));
}

TEST(KeyIndex, LargeObjectsStillFindTheirDuplicates) {
  const auto keys = colliding_keys(200);
  std::string document = "{";
  for (const auto& key : keys) document += json_key(key) + ":0,";
  const std::string unique = document.substr(0, document.size() - 1) + "}";
  ASSERT_TRUE(parse_value(unique).has_value()) << parse_value(unique).error().text();

  const std::string repeated = document + json_key(keys[117]) + ":1}";
  auto refused = parse_value(repeated);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), fmt::format("duplicate field `{}`", keys[117]));

  auto kept = parse_value(repeated, Duplicates::keep_last);
  ASSERT_TRUE(kept.has_value());
  const Object* members = kept->as_object();
  ASSERT_NE(members, nullptr);
  ASSERT_EQ(members->size(), keys.size());
  EXPECT_EQ(*kept->find(keys[117]), Value(1));
}

}  // namespace
}  // namespace tuq::json
