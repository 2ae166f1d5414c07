#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "sha2_lanes.hpp"
#include "tuq/crypto/hash.hpp"

namespace tuq::crypto {
namespace {

using internal::sha256_lanes;
using internal::Sha256Block;
using internal::Sha256State;
using internal::sha512_lanes;
using internal::Sha512Block;
using internal::Sha512State;

constexpr Sha256State initial_state = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
constexpr Sha512State initial_state_512 = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                           0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                           0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};

// The message with its padding, in blocks of `Block`'s size: a length field
// of 8 bytes for SHA-256, of 16 for SHA-512.
template <typename Block>
std::vector<Block> padded(const std::string& message) {
  constexpr std::size_t size = std::tuple_size_v<Block>;
  constexpr std::size_t length_field = size / 8;
  std::vector<std::uint8_t> bytes(message.begin(), message.end());
  bytes.push_back(0x80);
  while (bytes.size() % size != size - length_field) bytes.push_back(0);
  bytes.resize(bytes.size() + length_field - 8, 0);
  const std::uint64_t bits = std::uint64_t{message.size()} * 8;
  for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(bits >> shift));
  std::vector<Block> blocks(bytes.size() / size);
  for (std::size_t i = 0; i < bytes.size(); ++i) blocks[i / size][i % size] = bytes[i];
  return blocks;
}

std::string message_of(std::size_t length, std::size_t lane) {
  std::string message;
  for (std::size_t i = 0; i < length; ++i) message += static_cast<char>('a' + (i * 7 + lane) % 26);
  return message;
}

// Each lane with a message of its own, compressed side by side from the
// initial state, ends in that message's digest: over one block, and over two
// chained, where each lane's state must be the one it left. `lengths` is a
// case's message length for each lane.
template <typename State, typename Block, std::size_t lanes, typename Compress, typename Digest>
void expect_each_lane_ends_in_its_digest(const std::vector<std::array<std::size_t, lanes>>& lengths,
                                         const State& initial, Compress compress, Digest digest_of) {
  using Word = typename State::value_type;
  constexpr std::size_t word_bytes = sizeof(Word);
  for (const auto& case_lengths : lengths) {
    SCOPED_TRACE("message lengths from " + std::to_string(case_lengths.front()));
    std::array<std::string, lanes> messages;
    std::array<std::vector<Block>, lanes> blocks;
    std::array<State, lanes> states{};
    for (std::size_t lane = 0; lane < lanes; ++lane) {
      messages[lane] = message_of(case_lengths[lane], lane);
      blocks[lane] = padded<Block>(messages[lane]);
      states[lane] = initial;
    }
    for (std::size_t block = 0; block < blocks[0].size(); ++block) {
      std::array<Block, lanes> these{};
      for (std::size_t lane = 0; lane < lanes; ++lane) these[lane] = blocks[lane].at(block);
      compress(states, these);
    }
    for (std::size_t lane = 0; lane < lanes; ++lane) {
      auto digest = digest_of(std::string_view(messages[lane]));
      decltype(digest) got{};
      for (std::size_t i = 0; i < 8; ++i)
        for (std::size_t byte = 0; byte < word_bytes; ++byte)
          got[word_bytes * i + byte] = static_cast<std::uint8_t>(states[lane][i] >> (8 * (word_bytes - 1 - byte)));
      EXPECT_EQ(got, digest) << "lane " << lane;
    }
  }
}

// Lengths in each table: short ones, one full block, and two blocks. Every
// form that runs here is checked, not only the one the processor would
// choose, and a form that can't run here is named in the output rather than
// passed over silently.
template <typename Form>
std::vector<const Form*> forms_that_run(std::span<const Form> forms) {
  std::vector<const Form*> running;
  for (const Form& form : forms) {
    if (form.runs_here()) {
      running.push_back(&form);
    } else {
      std::printf("the lanes form \"%s\" doesn't run on this processor and is not checked\n", form.name);
    }
  }
  return running;
}

TEST(Sha256Lanes, EveryFormThatRunsHereEndsEachLaneInItsMessagesDigest) {
  const auto forms = internal::sha256_lanes_forms();
  ASSERT_STREQ(forms.front().name, "SHA-256 one at a time");
  for (const internal::Sha256LanesForm* form : forms_that_run(forms)) {
    SCOPED_TRACE(form->name);
    expect_each_lane_ends_in_its_digest<Sha256State, Sha256Block, sha256_lanes>(
        {{0, 1, 3, 31}, {55, 54, 53, 52}, {56, 63, 64, 119}}, initial_state, form->compress,
        [](std::string_view message) { return sha256(as_bytes(message)); });
  }
}

TEST(Sha512Lanes, EveryFormThatRunsHereEndsEachLaneInItsMessagesDigest) {
  const auto forms = internal::sha512_lanes_forms();
  ASSERT_STREQ(forms.front().name, "SHA-512 one at a time");
  for (const internal::Sha512LanesForm* form : forms_that_run(forms)) {
    SCOPED_TRACE(form->name);
    expect_each_lane_ends_in_its_digest<Sha512State, Sha512Block, sha512_lanes>(
        {{0, 1, 3, 31, 32, 33, 64, 86},
         {111, 110, 109, 108, 107, 100, 99, 90},
         {112, 127, 128, 129, 200, 230, 238, 239}},
        initial_state_512, form->compress, [](std::string_view message) { return sha512(as_bytes(message)); });
  }
}

}  // namespace
}  // namespace tuq::crypto
