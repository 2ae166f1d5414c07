#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sha256_lanes.hpp"
#include "tuq/crypto/hash.hpp"

namespace tuq::crypto {
namespace {

using internal::sha256_lanes;
using internal::Sha256Block;
using internal::Sha256State;

constexpr Sha256State initial_state = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// The message with its padding: one block up to 55 bytes, two up to 119.
std::vector<Sha256Block> padded(const std::string& message) {
  std::vector<std::uint8_t> bytes(message.begin(), message.end());
  bytes.push_back(0x80);
  while (bytes.size() % 64 != 56) bytes.push_back(0);
  const std::uint64_t bits = std::uint64_t{message.size()} * 8;
  for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(bits >> shift));
  std::vector<Sha256Block> blocks(bytes.size() / 64);
  for (std::size_t i = 0; i < bytes.size(); ++i) blocks[i / 64][i % 64] = bytes[i];
  return blocks;
}

// Each lane with a message of its own, compressed side by side from the
// initial state, ends in that message's digest: over one block, and over two
// chained, where each lane's state must be the one it left.
TEST(Sha256Lanes, EachLaneEndsInItsMessagesDigest) {
  if (!internal::has_sha256_instructions()) GTEST_SKIP() << "this processor has no SHA-256 instructions";
  struct Case {
    const char* label;
    std::array<std::size_t, sha256_lanes> lengths;
  };
  const Case cases[] = {
      {"empty and short", {0, 1, 3, 31}},
      {"one block, full", {55, 54, 53, 52}},
      {"two blocks", {56, 63, 64, 119}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::array<std::string, sha256_lanes> messages;
    std::array<std::vector<Sha256Block>, sha256_lanes> blocks;
    std::array<Sha256State, sha256_lanes> states{};
    for (std::size_t lane = 0; lane < sha256_lanes; ++lane) {
      for (std::size_t i = 0; i < c.lengths[lane]; ++i) messages[lane] += static_cast<char>('a' + (i * 7 + lane) % 26);
      blocks[lane] = padded(messages[lane]);
      states[lane] = initial_state;
    }
    for (std::size_t block = 0; block < blocks[0].size(); ++block) {
      std::array<Sha256Block, sha256_lanes> these{};
      for (std::size_t lane = 0; lane < sha256_lanes; ++lane) these[lane] = blocks[lane].at(block);
      internal::compress_sha256_lanes(states, these);
    }
    for (std::size_t lane = 0; lane < sha256_lanes; ++lane) {
      Sha256Digest digest{};
      for (std::size_t i = 0; i < 8; ++i)
        for (std::size_t byte = 0; byte < 4; ++byte)
          digest[4 * i + byte] = static_cast<std::uint8_t>(states[lane][i] >> (24 - 8 * byte));
      EXPECT_EQ(digest, sha256(as_bytes(std::string_view(messages[lane])))) << "lane " << lane;
    }
  }
}

}  // namespace
}  // namespace tuq::crypto
