#include "tuq/viewer/resample.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tuq::viewer {
namespace {

// Catmull-Rom: the cubic with B = 0, C = 1/2.
double catmull_rom(double x) noexcept {
  x = std::fabs(x);
  if (x < 1.0) return (1.5 * x - 2.5) * x * x + 1.0;
  if (x < 2.0) return ((-0.5 * x + 2.5) * x - 4.0) * x + 2.0;
  return 0.0;
}

constexpr int weight_bits = 14;
constexpr int weight_one = 1 << weight_bits;

// For each target position, the first source index and its integer weights
// (summing to one).
struct Taps {
  std::vector<std::size_t> first;
  std::vector<std::size_t> count;
  std::vector<int> weights;  // `width` per target position
  std::size_t width = 0;
};

Taps make_taps(std::uint32_t source, std::uint32_t target) {
  Taps taps;
  double scale = static_cast<double>(source) / target;
  double stretch = std::max(scale, 1.0);
  double support = 2.0 * stretch;
  taps.width = static_cast<std::size_t>(std::ceil(support)) * 2 + 1;
  taps.first.resize(target);
  taps.count.resize(target);
  taps.weights.assign(static_cast<std::size_t>(target) * taps.width, 0);
  std::vector<double> raw(taps.width);
  for (std::uint32_t i = 0; i < target; ++i) {
    double centre = (i + 0.5) * scale - 0.5;
    auto low = static_cast<long>(std::floor(centre - support)) + 1;
    auto high = static_cast<long>(std::floor(centre + support));
    low = std::max(low, 0L);
    high = std::min(high, static_cast<long>(source) - 1);
    if (high < low) high = low = std::clamp(static_cast<long>(std::lround(centre)), 0L, static_cast<long>(source) - 1);
    std::size_t n = std::min(static_cast<std::size_t>(high - low + 1), taps.width);
    double sum = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      raw[k] = catmull_rom((static_cast<double>(low) + static_cast<double>(k) - centre) / stretch);
      sum += raw[k];
    }
    if (sum == 0.0) sum = 1.0;
    // Integer weights that sum to exactly one, the rounding put on the largest.
    int* weights = taps.weights.data() + static_cast<std::size_t>(i) * taps.width;
    int total = 0;
    std::size_t largest = 0;
    for (std::size_t k = 0; k < n; ++k) {
      weights[k] = static_cast<int>(std::lround(raw[k] / sum * weight_one));
      total += weights[k];
      if (weights[k] > weights[largest]) largest = k;
    }
    weights[largest] += weight_one - total;
    taps.first[i] = static_cast<std::size_t>(low);
    taps.count[i] = n;
  }
  return taps;
}

// Sums of a few whole weights times bytes fit in 32 bits (the weights of
// one target pixel add up to one, and their sizes to less than two). They
// are kept in vectors the compiler spreads over its registers: one pixel's
// four channels across, sixteen bytes of a row down.
using Channels = std::int32_t __attribute__((vector_size(16)));
using ChannelBytes = std::uint8_t __attribute__((vector_size(4)));
constexpr std::size_t run = 16;
using RunSums = std::int32_t __attribute__((vector_size(4 * run)));
using RunBytes = std::uint8_t __attribute__((vector_size(run)));

// Each sum rounded back to a byte, held to 0 to 255, in place (wide vectors
// are not handed by value between functions).
template <typename Sums>
void to_bytes(Sums& sums) noexcept {
  sums = (sums + (1 << (weight_bits - 1))) >> weight_bits;
  sums = sums < 0 ? 0 : sums;
  sums = sums > 255 ? 255 : sums;
}

#if defined(__SSE2__)
// Without SSE4.1 a multiplication of 32-bit lanes takes several
// instructions; SSE2's multiply-add of 16-bit pairs into 32-bit sums takes
// one for two taps. The bytes and whole weights fit 16 bits and their sums
// 32, so the sums are the same to the last bit.

// Each target position's weights two by two, each pair packed as one 32-bit
// number (the second weight high), the last pair's second 0 when the taps
// are odd; empty when a weight does not fit 16 bits.
struct PairedTaps {
  std::size_t pairs = 0;
  std::vector<std::int32_t> packed;  // `pairs` per target position
};

PairedTaps pair_taps(const Taps& taps, std::size_t target) {
  PairedTaps paired;
  paired.pairs = (taps.width + 1) / 2;
  paired.packed.resize(target * paired.pairs);
  for (std::size_t i = 0; i < target; ++i) {
    const int* weights = taps.weights.data() + i * taps.width;
    for (std::size_t j = 0; j < paired.pairs; ++j) {
      const int low = weights[2 * j];
      const int high = 2 * j + 1 < taps.width ? weights[2 * j + 1] : 0;
      if (low != static_cast<std::int16_t>(low) || high != static_cast<std::int16_t>(high)) return {};
      paired.packed[i * paired.pairs + j] = static_cast<std::int32_t>(
          static_cast<std::uint32_t>(static_cast<std::uint16_t>(high)) << 16 | static_cast<std::uint16_t>(low));
    }
  }
  return paired;
}

// Four 32-bit sums rounded to bytes, held to 0 to 255, as `to_bytes` does;
// the sums of sixteen bytes at once.
__m128i sums_to_bytes(__m128i a, __m128i b, __m128i c, __m128i d) {
  const __m128i half = _mm_set1_epi32(1 << (weight_bits - 1));
  a = _mm_srai_epi32(_mm_add_epi32(a, half), weight_bits);
  b = _mm_srai_epi32(_mm_add_epi32(b, half), weight_bits);
  c = _mm_srai_epi32(_mm_add_epi32(c, half), weight_bits);
  d = _mm_srai_epi32(_mm_add_epi32(d, half), weight_bits);
  return _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
}

// One target pixel across from the pixels at `from`, all `pairs` pairs of
// them in the row.
std::uint32_t across_pixel(const std::uint8_t* from, const std::int32_t* packed, std::size_t pairs) {
  const __m128i zero = _mm_setzero_si128();
  __m128i sum = zero;
  for (std::size_t j = 0; j < pairs; ++j, from += 8) {
    const __m128i words = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(from)), zero);
    // R0 R1 G0 G1 B0 B1 A0 A1, against the pair's two weights.
    const __m128i both = _mm_unpacklo_epi16(words, _mm_shuffle_epi32(words, _MM_SHUFFLE(3, 2, 3, 2)));
    sum = _mm_add_epi32(sum, _mm_madd_epi16(both, _mm_set1_epi32(packed[j])));
  }
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(sums_to_bytes(sum, zero, zero, zero)));
}

// The sums of a run of sixteen bytes, four to a register.
struct RunParts {
  __m128i part[4];
};

// Sixteen bytes of two rows into their sums, the rows' weights packed as a
// pair.
void add_rows_down(RunParts& run_sums, __m128i a, __m128i b, __m128i weights) {
  __m128i* sums = run_sums.part;
  const __m128i zero = _mm_setzero_si128();
  const __m128i a_low = _mm_unpacklo_epi8(a, zero);
  const __m128i a_high = _mm_unpackhi_epi8(a, zero);
  const __m128i b_low = _mm_unpacklo_epi8(b, zero);
  const __m128i b_high = _mm_unpackhi_epi8(b, zero);
  sums[0] = _mm_add_epi32(sums[0], _mm_madd_epi16(_mm_unpacklo_epi16(a_low, b_low), weights));
  sums[1] = _mm_add_epi32(sums[1], _mm_madd_epi16(_mm_unpackhi_epi16(a_low, b_low), weights));
  sums[2] = _mm_add_epi32(sums[2], _mm_madd_epi16(_mm_unpacklo_epi16(a_high, b_high), weights));
  sums[3] = _mm_add_epi32(sums[3], _mm_madd_epi16(_mm_unpackhi_epi16(a_high, b_high), weights));
}

__m128i load_run(const std::uint8_t* from, std::size_t bytes) {
  if (bytes == run) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
  alignas(16) std::uint8_t part[run] = {};
  std::memcpy(part, from, bytes);
  return _mm_load_si128(reinterpret_cast<const __m128i*>(part));
}

// One target row down from the intermediate rows [first, end) at `rows`,
// each `stride` bytes, with their weights.
void down_row(const std::uint8_t* rows, std::size_t stride, std::size_t count, const int* weights,
              std::vector<RunParts>& sums, std::uint8_t* out) {
  const __m128i none = _mm_setzero_si128();
  std::fill(sums.begin(), sums.end(), RunParts{{none, none, none, none}});
  const std::size_t runs = (stride + run - 1) / run;
  for (std::size_t k = 0; k < count; k += 2) {
    const std::uint8_t* a = rows + k * stride;
    // An odd last row is paired with itself, at a weight of 0.
    const bool pair = k + 1 < count;
    const std::uint8_t* b = pair ? a + stride : a;
    const int high = pair ? weights[k + 1] : 0;
    const __m128i packed = _mm_set1_epi32(static_cast<std::int32_t>(
        static_cast<std::uint32_t>(static_cast<std::uint16_t>(high)) << 16 | static_cast<std::uint16_t>(weights[k])));
    for (std::size_t i = 0; i < runs; ++i) {
      const std::size_t bytes = std::min(run, stride - i * run);
      add_rows_down(sums[i], load_run(a + i * run, bytes), load_run(b + i * run, bytes), packed);
    }
  }
  for (std::size_t i = 0; i < runs; ++i) {
    const __m128i* parts = sums[i].part;
    const __m128i bytes = sums_to_bytes(parts[0], parts[1], parts[2], parts[3]);
    const std::size_t length = std::min(run, stride - i * run);
    if (length == run) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * run), bytes);
    } else {
      alignas(16) std::uint8_t part[run];
      _mm_store_si128(reinterpret_cast<__m128i*>(part), bytes);
      std::memcpy(out + i * run, part, length);
    }
  }
}
#endif

}  // namespace

crypto::WipingBytes resample_rgba(crypto::ByteView pixels, std::uint32_t width, std::uint32_t height,
                                  std::uint32_t target_width, std::uint32_t target_height) {
  return resample_placed_rgba({.pixels = pixels,
                               .width = width,
                               .height = height,
                               .left = 0,
                               .top = 0,
                               .canvas_width = width,
                               .canvas_height = height},
                              target_width, target_height);
}

crypto::WipingBytes resample_placed_rgba(const PlacedPixels& source, std::uint32_t target_width,
                                         std::uint32_t target_height, int* abort) {
  const std::size_t stride = static_cast<std::size_t>(target_width) * 4;
  crypto::WipingBytes result(stride * target_height, 0);
  if (source.width == 0 || source.height == 0 || target_width == 0 || target_height == 0) return result;
  auto stopped = [abort] {
    return abort != nullptr && std::atomic_ref<int>(*abort).load(std::memory_order_relaxed) != 0;
  };
  // Across: each placed row, at target_width pixels. A tap on the canvas
  // outside the placed columns meets clear pixels and is left out.
  Taps across = make_taps(source.canvas_width, target_width);
  crypto::WipingBytes middle(stride * source.height, 0);
  const std::size_t columns_begin = source.left;
  const std::size_t columns_end = columns_begin + source.width;
#if defined(__SSE2__)
  const PairedTaps paired = pair_taps(across, target_width);
#endif
  for (std::uint32_t y = 0; y < source.height; ++y) {
    if (stopped()) return result;
    const std::uint8_t* row = source.pixels.data() + static_cast<std::size_t>(y) * source.width * 4;
    std::uint8_t* out = middle.data() + static_cast<std::size_t>(y) * stride;
    for (std::uint32_t x = 0; x < target_width; ++x) {
      const std::size_t first = across.first[x];
      const std::size_t taps_end = first + across.count[x];
      if (taps_end <= columns_begin || first >= columns_end) continue;
#if defined(__SSE2__)
      // Every pair's pixels in the row, those past the taps at a weight of 0.
      if (!paired.packed.empty() && first >= columns_begin && first + 2 * paired.pairs <= columns_end) {
        const std::uint32_t pixel =
            across_pixel(row + (first - columns_begin) * 4,
                         paired.packed.data() + static_cast<std::size_t>(x) * paired.pairs, paired.pairs);
        std::memcpy(out + static_cast<std::size_t>(x) * 4, &pixel, sizeof pixel);
        continue;
      }
#endif
      const int* weights = across.weights.data() + static_cast<std::size_t>(x) * across.width;
      Channels sum{};
      for (std::size_t column = std::max(first, columns_begin); column < std::min(taps_end, columns_end); ++column) {
        ChannelBytes from;
        std::memcpy(&from, row + (column - columns_begin) * 4, sizeof from);
        sum += weights[column - first] * __builtin_convertvector(from, Channels);
      }
      to_bytes(sum);
      const ChannelBytes pixel = __builtin_convertvector(sum, ChannelBytes);
      std::memcpy(out + static_cast<std::size_t>(x) * 4, &pixel, sizeof pixel);
    }
  }
  // Down: every column of the intermediate rows, a target row at a time;
  // taps on canvas rows outside the placed ones are left out.
  Taps down = make_taps(source.canvas_height, target_height);
  const std::size_t rows_begin = source.top;
  const std::size_t rows_end = rows_begin + source.height;
#if defined(__SSE2__)
  bool weights_fit = true;
  for (const int weight : down.weights) weights_fit = weights_fit && weight == static_cast<std::int16_t>(weight);
  std::vector<RunParts> paired_sums(weights_fit ? (stride + run - 1) / run : 0);
#endif
  // A row's sums, a run of bytes at a time; the last run may reach past the
  // row's end, into lanes that are neither read nor written.
  std::vector<RunSums> sums((stride + run - 1) / run);
  const std::size_t whole_runs = stride / run;
  const std::size_t tail = stride % run;
  for (std::uint32_t y = 0; y < target_height; ++y) {
    if (stopped()) return result;
    const std::size_t first = down.first[y];
    const std::size_t taps_end = first + down.count[y];
    if (taps_end <= rows_begin || first >= rows_end) continue;
    const int* weights = down.weights.data() + static_cast<std::size_t>(y) * down.width;
#if defined(__SSE2__)
    if (weights_fit) {
      const std::size_t from = std::max(first, rows_begin);
      down_row(middle.data() + (from - rows_begin) * stride, stride, std::min(taps_end, rows_end) - from,
               weights + (from - first), paired_sums, result.data() + static_cast<std::size_t>(y) * stride);
      continue;
    }
#endif
    std::fill(sums.begin(), sums.end(), RunSums{});
    for (std::size_t row = std::max(first, rows_begin); row < std::min(taps_end, rows_end); ++row) {
      const std::uint8_t* from = middle.data() + (row - rows_begin) * stride;
      const int weight = weights[row - first];
      for (std::size_t i = 0; i < whole_runs; ++i) {
        RunBytes bytes;
        std::memcpy(&bytes, from + i * run, run);
        sums[i] += weight * __builtin_convertvector(bytes, RunSums);
      }
      if (tail != 0) {
        RunBytes bytes{};
        std::memcpy(&bytes, from + whole_runs * run, tail);
        sums[whole_runs] += weight * __builtin_convertvector(bytes, RunSums);
      }
    }
    std::uint8_t* out = result.data() + static_cast<std::size_t>(y) * stride;
    for (std::size_t i = 0; i < sums.size(); ++i) {
      to_bytes(sums[i]);
      const RunBytes bytes = __builtin_convertvector(sums[i], RunBytes);
      std::memcpy(out + i * run, &bytes, i < whole_runs ? run : tail);
    }
  }
  return result;
}

}  // namespace tuq::viewer
