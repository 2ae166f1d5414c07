#include "tuq/viewer/resample.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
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

std::uint8_t to_byte(long sum) noexcept {
  long rounded = (sum + (1L << (weight_bits - 1))) >> weight_bits;
  return static_cast<std::uint8_t>(std::clamp(rounded, 0L, 255L));
}

}  // namespace

crypto::WipingBytes resample_rgba(crypto::ByteView pixels, std::uint32_t width, std::uint32_t height,
                                  std::uint32_t target_width, std::uint32_t target_height) {
  if (width == 0 || height == 0 || target_width == 0 || target_height == 0) {
    return crypto::WipingBytes(static_cast<std::size_t>(target_width) * target_height * 4, 0);
  }
  // Across: height rows of target_width pixels.
  Taps across = make_taps(width, target_width);
  crypto::WipingBytes middle(static_cast<std::size_t>(target_width) * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = pixels.data() + static_cast<std::size_t>(y) * width * 4;
    std::uint8_t* out = middle.data() + static_cast<std::size_t>(y) * target_width * 4;
    for (std::uint32_t x = 0; x < target_width; ++x) {
      const int* weights = across.weights.data() + static_cast<std::size_t>(x) * across.width;
      const std::uint8_t* from = row + across.first[x] * 4;
      long sum[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < across.count[x]; ++k) {
        for (int c = 0; c < 4; ++c) sum[c] += static_cast<long>(weights[k]) * from[k * 4 + static_cast<std::size_t>(c)];
      }
      for (int c = 0; c < 4; ++c) out[static_cast<std::size_t>(x) * 4 + static_cast<std::size_t>(c)] = to_byte(sum[c]);
    }
  }
  // Down: every column of the intermediate image, a row at a time.
  Taps down = make_taps(height, target_height);
  const std::size_t stride = static_cast<std::size_t>(target_width) * 4;
  crypto::WipingBytes result(stride * target_height);
  std::vector<long> sums(stride);
  for (std::uint32_t y = 0; y < target_height; ++y) {
    std::fill(sums.begin(), sums.end(), 0L);
    const int* weights = down.weights.data() + static_cast<std::size_t>(y) * down.width;
    for (std::size_t k = 0; k < down.count[y]; ++k) {
      const std::uint8_t* from = middle.data() + (down.first[y] + k) * stride;
      long weight = weights[k];
      for (std::size_t i = 0; i < stride; ++i) sums[i] += weight * from[i];
    }
    std::uint8_t* out = result.data() + static_cast<std::size_t>(y) * stride;
    for (std::size_t i = 0; i < stride; ++i) out[i] = to_byte(sums[i]);
  }
  return result;
}

}  // namespace tuq::viewer
