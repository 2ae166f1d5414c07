#include "tuq/viewer/resample.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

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
  for (std::uint32_t y = 0; y < source.height; ++y) {
    if (stopped()) return result;
    const std::uint8_t* row = source.pixels.data() + static_cast<std::size_t>(y) * source.width * 4;
    std::uint8_t* out = middle.data() + static_cast<std::size_t>(y) * stride;
    for (std::uint32_t x = 0; x < target_width; ++x) {
      const std::size_t first = across.first[x];
      const std::size_t taps_end = first + across.count[x];
      if (taps_end <= columns_begin || first >= columns_end) continue;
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
    std::fill(sums.begin(), sums.end(), RunSums{});
    const int* weights = down.weights.data() + static_cast<std::size_t>(y) * down.width;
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
