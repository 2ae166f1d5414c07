/*
 * Runs the SHA-256 compression on several independent blocks with the x86 SHA instructions,
 * updating each lane's state in place. has_sha256_instructions must say yes before
 * compress_sha256_lanes is called; on other architectures it says no and the compression aborts.
 * Inside, the words of each state are rearranged for the instructions, sixteen groups of four
 * rounds run over the lanes, and the result is added to the starting state and put back in order.
 */
#include "sha256_lanes.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cstdlib>

namespace tuq::crypto::internal {

#if defined(__x86_64__)

namespace {

constexpr std::array<std::uint32_t, 64> sha256_round_constants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Hot as the signatures' own hashes are: see TUQ_SLHDSA_HOT in slhdsa.cpp.
#if defined(__clang__)
#define TUQ_SHA256_LANES_HOT [[gnu::target("sha,sse4.1"), clang::no_sanitize("address", "coverage")]]
#else
// The target attribute allows these instructions in the marked function alone; the code around it,
// the check included, must run on processors without them.
#define TUQ_SHA256_LANES_HOT [[gnu::target("sha,sse4.1")]]
#endif

// Four rounds per pair of sha256rnds2, the message schedule four words at a
// time with sha256msg1 and sha256msg2; the instructions keep a..h as the
// halves ABEF and CDGH.
TUQ_SHA256_LANES_HOT void compress_with_sha_instructions(std::array<Sha256State, sha256_lanes>& states,
                                                         const std::array<Sha256Block, sha256_lanes>& blocks) noexcept {
  // Reverses the bytes of each 32-bit word, as SHA-256 reads its block big-endian: 61 62 63 80
  // becomes 0x61626380.
  const __m128i big_endian = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  // Plain arrays: a template argument drops the vector type's alignment.
  __m128i abef[sha256_lanes];
  __m128i cdgh[sha256_lanes];
  __m128i abef_before[sha256_lanes];
  __m128i cdgh_before[sha256_lanes];
  __m128i schedule[sha256_lanes][4];
  for (std::size_t lane = 0; lane < sha256_lanes; ++lane) {
    const __m128i dcba =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(states[lane].data())), 0xB1);
    const __m128i efgh =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(states[lane].data() + 4)), 0x1B);
    abef[lane] = _mm_alignr_epi8(dcba, efgh, 8);
    cdgh[lane] = _mm_blend_epi16(efgh, dcba, 0xF0);
    // The compression ends by adding the state it began with, so both halves are kept.
    abef_before[lane] = abef[lane];
    cdgh_before[lane] = cdgh[lane];
  }
  // Group g holds message words 4g..4g+3 and runs rounds 4g..4g+3; the
  // schedule keeps the last four groups, group g + 1 made while g runs.
#pragma GCC unroll 16
  for (std::size_t group = 0; group < 16; ++group) {
    const __m128i constants =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(sha256_round_constants.data() + 4 * group));
    for (std::size_t lane = 0; lane < sha256_lanes; ++lane) {
      __m128i* const words = schedule[lane];
      if (group < 4)
        words[group] = _mm_shuffle_epi8(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks[lane].data() + 16 * group)), big_endian);
      __m128i message = _mm_add_epi32(words[group % 4], constants);
      // Two rounds, from the low two message words. The result is the new ABEF, while the old ABEF
      // now serves as CDGH, so the two variables swap roles here and swap back at the second call.
      cdgh[lane] = _mm_sha256rnds2_epu32(cdgh[lane], abef[lane], message);
      if (group >= 3 && group < 15) {
        // The words seven places before those being made: in group 3 these are words 9 to 12, for
        // making 16 to 19. This must read the previous group before sha256msg1 below overwrites
        // it.
        const __m128i shifted = _mm_alignr_epi8(words[group % 4], words[(group + 3) % 4], 4);
        words[(group + 1) % 4] = _mm_sha256msg2_epu32(_mm_add_epi32(words[(group + 1) % 4], shifted), words[group % 4]);
      }
      message = _mm_shuffle_epi32(message, 0x0E);
      abef[lane] = _mm_sha256rnds2_epu32(abef[lane], cdgh[lane], message);
      // Begins group + 3 in the slot of group - 1, whose plain words are not needed again; group
      // 12 begins the last one, group 15.
      if (group >= 1 && group < 13)
        words[(group + 3) % 4] = _mm_sha256msg1_epu32(words[(group + 3) % 4], words[group % 4]);
    }
  }
  for (std::size_t lane = 0; lane < sha256_lanes; ++lane) {
    const __m128i feba = _mm_shuffle_epi32(_mm_add_epi32(abef[lane], abef_before[lane]), 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(_mm_add_epi32(cdgh[lane], cdgh_before[lane]), 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(states[lane].data()), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(states[lane].data() + 4), _mm_alignr_epi8(dchg, feba, 8));
  }
}

}  // namespace

bool has_sha256_instructions() noexcept {
  // Worked out on the first call and kept; the two features tested are the ones the target
  // attribute names.
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sha") != 0 && __builtin_cpu_supports("sse4.1") != 0;
  }();
  return has;
}

void compress_sha256_lanes(std::array<Sha256State, sha256_lanes>& states,
                           const std::array<Sha256Block, sha256_lanes>& blocks) noexcept {
  compress_with_sha_instructions(states, blocks);
}

#else

bool has_sha256_instructions() noexcept { return false; }

void compress_sha256_lanes(std::array<Sha256State, sha256_lanes>& /*states*/,
                           const std::array<Sha256Block, sha256_lanes>& /*blocks*/) noexcept {
  std::abort();  // never called: has_sha256_instructions() says no
}

#endif

}  // namespace tuq::crypto::internal
