/*
 * Compresses SHA-256 and SHA-512 blocks in batches of independent lanes, each with its own state
 * and block, by the fastest code the processor runs. Two tables hold the forms of each
 * compression, slowest first, each with a check that it runs here. The first use picks the last
 * form that passes and keeps it in an atomic pointer, which the choose functions can replace.
 * compress_sha256_lanes and compress_sha512_lanes load that pointer and call the form. The forms
 * update the same state layout in place, so changing form between calls needs no conversion.
 */
#include "sha2_lanes.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <iterator>

namespace tuq::crypto::internal {
namespace {

#if defined(__x86_64__)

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

// One constant for each of the 80 rounds, indexed by t and copied to all eight lanes. The upper
// halves of the first 64 are the SHA-256 constants above.
constexpr std::array<std::uint64_t, 80> sha512_round_constants = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};

// The compressions stay under the sanitizers' checks, unlike the one-block
// hashes of slhdsa.cpp: a function left out of them takes in no call of a
// function that is checked, so every std::array access here stayed a call of
// its own (two or three a word) and cost a signature three times what the
// checks do.
#define TUQ_SHA256_LANES_HOT [[gnu::target("sha,sse4.1")]]
// avx512bw is there for the byte shuffle that swaps the message words; the other 512-bit
// operations need avx512f. has_sha512_lanes must test the same two features.
#define TUQ_SHA512_LANES_HOT [[gnu::target("avx512f,avx512bw")]]

// Four rounds per pair of sha256rnds2, the message schedule four words at a
// time with sha256msg1 and sha256msg2; the instructions keep a..h as the
// halves ABEF and CDGH.
TUQ_SHA256_LANES_HOT void compress_with_sha_instructions(std::array<Sha256State, sha256_lanes>& states,
                                                         const std::array<Sha256Block, sha256_lanes>& blocks) noexcept {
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
    // From the high element down, dcba holds c, d, a, b and efgh holds e, f, g, h. Joining the low
    // half of the first to the high half of the second gives a, b, e, f; the blend below takes the
    // other halves, c, d, g, h.
    abef[lane] = _mm_alignr_epi8(dcba, efgh, 8);
    cdgh[lane] = _mm_blend_epi16(efgh, dcba, 0xF0);
    abef_before[lane] = abef[lane];
    cdgh_before[lane] = cdgh[lane];
  }
  // Group g holds message words 4g..4g+3 and runs rounds 4g..4g+3; the
  // schedule keeps the last four groups, group g + 1 made while g runs.
#pragma GCC unroll 16
  for (std::size_t group = 0; group < 16; ++group) {
    const __m128i constants =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(sha256_round_constants.data() + 4 * group));
    // The lanes take turns within a group, not one whole block after another: their rounds don't
    // depend on each other, so the processor can overlap them.
    for (std::size_t lane = 0; lane < sha256_lanes; ++lane) {
      __m128i* const words = schedule[lane];
      if (group < 4)
        words[group] = _mm_shuffle_epi8(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks[lane].data() + 16 * group)), big_endian);
      __m128i message = _mm_add_epi32(words[group % 4], constants);
      cdgh[lane] = _mm_sha256rnds2_epu32(cdgh[lane], abef[lane], message);
      // Finishes the next group from its four inputs: sha256msg1 has already joined words t-16 and
      // t-15, shifted adds t-7, and sha256msg2 adds t-2. Group 3 makes words 16 to 19, the first
      // not in the block; group 14 makes the last, 60 to 63.
      if (group >= 3 && group < 15) {
        const __m128i shifted = _mm_alignr_epi8(words[group % 4], words[(group + 3) % 4], 4);
        words[(group + 1) % 4] = _mm_sha256msg2_epu32(_mm_add_epi32(words[(group + 1) % 4], shifted), words[group % 4]);
      }
      // Brings the upper two words down, since sha256rnds2 reads only the low two.
      message = _mm_shuffle_epi32(message, 0x0E);
      abef[lane] = _mm_sha256rnds2_epu32(abef[lane], cdgh[lane], message);
      // Must follow the step above, which still reads slot (group + 3) % 4 as plain words. In
      // group 1 this turns words 0 to 3 into the first part of words 16 to 19.
      if (group >= 1 && group < 13)
        words[(group + 3) % 4] = _mm_sha256msg1_epu32(words[(group + 3) % 4], words[group % 4]);
    }
  }
  for (std::size_t lane = 0; lane < sha256_lanes; ++lane) {
    const __m128i feba = _mm_shuffle_epi32(_mm_add_epi32(abef[lane], abef_before[lane]), 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(_mm_add_epi32(cdgh[lane], cdgh_before[lane]), 0xB1);
    // Undoes the rearrangement: the blend yields a, b, c, d in memory order and the align e, f, g,
    // h.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(states[lane].data()), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(states[lane].data() + 4), _mm_alignr_epi8(dchg, feba, 8));
  }
}

// Every lane: the forms without a mask leave GCC 12 warning of the
// undefined register they start from.
constexpr __mmask8 all_lanes = 0xFF;
// For the one operation here that counts sixteen 32-bit elements instead of eight 64-bit ones.
constexpr __mmask16 all_words = 0xFFFF;

// Rotates right. The distance is a template argument because the instruction takes it as an
// immediate.
template <int bits>
TUQ_SHA512_LANES_HOT __m512i rotate(__m512i x) noexcept {
  return _mm512_maskz_ror_epi64(all_lanes, x, bits);
}
// Zeros come in from the left, unlike rotate; the small sigmas need one such term each.
template <unsigned bits>
TUQ_SHA512_LANES_HOT __m512i shift(__m512i x) noexcept {
  return _mm512_maskz_srli_epi64(all_lanes, x, bits);
}
// Indices count 64-bit words from base, by the scale of 8 bytes. The mask selects every lane, so
// none of the zero source shows in the result.
TUQ_SHA512_LANES_HOT __m512i gather(__m512i indices, const void* base) noexcept {
  return _mm512_mask_i64gather_epi64(_mm512_setzero_si512(), all_lanes, indices, base, 8);
}

// The standard's rounds on eight lanes: each 64-bit element of a register
// is one block's word. The rotations and three-input functions (the xor of
// three, Ch and Maj) are single instructions. Words are gathered from and
// scattered to the lanes' arrays, which lie one after another.
TUQ_SHA512_LANES_HOT void compress_with_512_bit_registers(
    std::array<Sha512State, sha512_lanes>& states, const std::array<Sha512Block, sha512_lanes>& blocks) noexcept {
  constexpr long long block_words = 16;
  constexpr long long state_words = 8;
  // Lane n's block starts 16n words into the arrays and its state 8n words in. Adding j to each
  // start addresses word j of all lanes: word 3 of lane 2 is at index 35. The arguments go from
  // the highest element down, so lane 0 is the lowest element. The eight starts fix the lane count
  // this form works for.
  const __m512i block_starts = _mm512_set_epi64(7 * block_words, 6 * block_words, 5 * block_words, 4 * block_words,
                                                3 * block_words, 2 * block_words, block_words, 0);
  const __m512i state_starts = _mm512_set_epi64(7 * state_words, 6 * state_words, 5 * state_words, 4 * state_words,
                                                3 * state_words, 2 * state_words, state_words, 0);
  // Reverses the bytes of each 64-bit word, as SHA-512 reads its block big-endian. The pattern is
  // repeated four times because the shuffle works within each 128-bit part.
  const __m512i big_endian =
      _mm512_maskz_broadcast_i32x4(all_words, _mm_set_epi8(8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7));
  __m512i words[16];
  for (long long j = 0; j < 16; ++j)
    words[j] =
        _mm512_shuffle_epi8(gather(_mm512_add_epi64(block_starts, _mm512_set1_epi64(j)), blocks[0].data()), big_endian);
  __m512i before[8];
  for (long long k = 0; k < 8; ++k)
    before[k] = gather(_mm512_add_epi64(state_starts, _mm512_set1_epi64(k)), states[0].data());
  __m512i a = before[0], b = before[1], c = before[2], d = before[3];
  __m512i e = before[4], f = before[5], g = before[6], h = before[7];
  constexpr int exclusive_or = 0x96;  // x ^ y ^ z
  constexpr int choose = 0xCA;        // x ? y : z
  // These are truth tables: the bits of x, y and z form the index 4x + 2y + z of the result bit.
  // 0xE8 has bits 3, 5, 6 and 7 set, the cases with at least two ones.
  constexpr int majority = 0xE8;
#pragma GCC unroll 16
  for (std::size_t t = 0; t < 80; ++t) {
    if (t >= 16) {
      // words is a ring of the last sixteen: slot t % 16 still holds word t-16 and is overwritten
      // with word t. Round 16 adds to word 0 the sigmas of words 1 and 14, and word 9.
      const __m512i w15 = words[(t - 15) % 16];
      const __m512i w2 = words[(t - 2) % 16];
      const __m512i small_sigma0 =
          _mm512_ternarylogic_epi64(rotate<1>(w15), rotate<8>(w15), shift<7>(w15), exclusive_or);
      const __m512i small_sigma1 =
          _mm512_ternarylogic_epi64(rotate<19>(w2), rotate<61>(w2), shift<6>(w2), exclusive_or);
      words[t % 16] = _mm512_add_epi64(_mm512_add_epi64(words[t % 16], small_sigma0),
                                       _mm512_add_epi64(words[(t - 7) % 16], small_sigma1));
    }
    const __m512i sigma1 = _mm512_ternarylogic_epi64(rotate<14>(e), rotate<18>(e), rotate<41>(e), exclusive_or);
    const __m512i constant = _mm512_set1_epi64(static_cast<long long>(sha512_round_constants[t]));
    const __m512i t1 =
        _mm512_add_epi64(_mm512_add_epi64(_mm512_add_epi64(h, sigma1), _mm512_ternarylogic_epi64(e, f, g, choose)),
                         _mm512_add_epi64(constant, words[t % 16]));
    const __m512i sigma0 = _mm512_ternarylogic_epi64(rotate<28>(a), rotate<34>(a), rotate<39>(a), exclusive_or);
    const __m512i t2 = _mm512_add_epi64(sigma0, _mm512_ternarylogic_epi64(a, b, c, majority));
    // The order matters: each variable is copied on before it is overwritten, so e is made from d
    // before d takes c, and a comes last.
    h = g;
    g = f;
    f = e;
    e = _mm512_add_epi64(d, t1);
    d = c;
    c = b;
    b = a;
    a = _mm512_add_epi64(t1, t2);
  }
  // Word k of all lanes is added to its starting value and scattered back to where it was gathered
  // from. The 64 target indices differ, so no write lands on another.
  const __m512i after[8] = {a, b, c, d, e, f, g, h};
  for (long long k = 0; k < 8; ++k)
    _mm512_i64scatter_epi64(states[0].data(), _mm512_add_epi64(state_starts, _mm512_set1_epi64(k)),
                            _mm512_add_epi64(after[k], before[k]), 8);
}

bool has_sha512_lanes() noexcept {
  __builtin_cpu_init();  // a static initialiser may hash before the runtime has read cpuid
  return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0;
}

bool has_sha256_instructions() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sha") != 0 && __builtin_cpu_supports("sse4.1") != 0;
}

#endif

// Used by the first form of each table, so a search always finds one that runs.
bool runs_anywhere() noexcept { return true; }

// OpenSSL's compression, one lane after another. Each lane's block and state
// are its own copies, so no lane can read what another has written.
void compress_sha256_one_at_a_time(std::array<Sha256State, sha256_lanes>& states,
                                   const std::array<Sha256Block, sha256_lanes>& blocks) noexcept {
  for (std::size_t lane = 0; lane < sha256_lanes; ++lane) {
    SHA256_CTX context{};
    std::copy(states[lane].begin(), states[lane].end(), std::begin(context.h));
    // Takes exactly one 64-byte block and works on context.h alone, without padding or counting
    // length; padding is the caller's business.
    SHA256_Transform(&context, blocks[lane].data());
    std::copy(std::begin(context.h), std::end(context.h), states[lane].begin());
  }
}

void compress_sha512_one_at_a_time(std::array<Sha512State, sha512_lanes>& states,
                                   const std::array<Sha512Block, sha512_lanes>& blocks) noexcept {
  for (std::size_t lane = 0; lane < sha512_lanes; ++lane) {
    SHA512_CTX context{};
    std::copy(states[lane].begin(), states[lane].end(), std::begin(context.h));
    SHA512_Transform(&context, blocks[lane].data());
    std::copy(std::begin(context.h), std::end(context.h), states[lane].begin());
  }
}

// The order is part of the contract: slowest first, and index 0 runs anywhere. fastest_that_runs
// keeps the last match, and processor_paths.cpp walks backwards and treats index 0 as the form
// without special instructions.
constexpr Sha256LanesForm sha256_forms[] = {
    {.name = "SHA-256 one at a time", .runs_here = runs_anywhere, .compress = compress_sha256_one_at_a_time},
#if defined(__x86_64__)
    {.name = "SHA-256 instructions", .runs_here = has_sha256_instructions, .compress = compress_with_sha_instructions},
#endif
};

constexpr Sha512LanesForm sha512_forms[] = {
    {.name = "SHA-512 one at a time", .runs_here = runs_anywhere, .compress = compress_sha512_one_at_a_time},
#if defined(__x86_64__)
    {.name = "SHA-512 in 512-bit registers",
     .runs_here = has_sha512_lanes,
     .compress = compress_with_512_bit_registers},
#endif
};

template <typename Form>
const Form* fastest_that_runs(std::span<const Form> forms) noexcept {
  // Later matches replace earlier ones. If the second of two forms can't run here, the first stays
  // chosen.
  const Form* chosen = &forms.front();
  for (const Form& form : forms) {
    if (form.runs_here()) chosen = &form;
  }
  return chosen;
}

// Read on every compression, from any thread; written only by a test, before
// it starts the work it checks.
std::atomic<const Sha256LanesForm*>& sha256_choice() noexcept {
  // Made on first use, so a static initialiser in another file can hash before this file's own
  // have run. Form is named because an array doesn't deduce as a span.
  static std::atomic<const Sha256LanesForm*> chosen{fastest_that_runs<Sha256LanesForm>(sha256_forms)};
  return chosen;
}

std::atomic<const Sha512LanesForm*>& sha512_choice() noexcept {
  static std::atomic<const Sha512LanesForm*> chosen{fastest_that_runs<Sha512LanesForm>(sha512_forms)};
  return chosen;
}

}  // namespace

std::span<const Sha256LanesForm> sha256_lanes_forms() noexcept { return sha256_forms; }
std::span<const Sha512LanesForm> sha512_lanes_forms() noexcept { return sha512_forms; }

// The acquire load pairs with the release store in the choose function.
const Sha256LanesForm& chosen_sha256_lanes_form() noexcept { return *sha256_choice().load(std::memory_order_acquire); }
const Sha512LanesForm& chosen_sha512_lanes_form() noexcept { return *sha512_choice().load(std::memory_order_acquire); }

// Keeps the address, not a copy, so the form must outlive its use, as the table's entries do. Its
// runs_here is not asked again: a form that can't run here would fault at the next compression.
void choose_sha256_lanes_form(const Sha256LanesForm& form) noexcept {
  sha256_choice().store(&form, std::memory_order_release);
}

void choose_sha512_lanes_form(const Sha512LanesForm& form) noexcept {
  sha512_choice().store(&form, std::memory_order_release);
}

void compress_sha256_lanes(std::array<Sha256State, sha256_lanes>& states,
                           const std::array<Sha256Block, sha256_lanes>& blocks) noexcept {
  // The pointer is loaded once per call, so a batch is finished by the form it began with even if
  // the choice changes meanwhile.
  chosen_sha256_lanes_form().compress(states, blocks);
}

void compress_sha512_lanes(std::array<Sha512State, sha512_lanes>& states,
                           const std::array<Sha512Block, sha512_lanes>& blocks) noexcept {
  chosen_sha512_lanes_form().compress(states, blocks);
}

}  // namespace tuq::crypto::internal
