#include "tuq/viewer/watermark.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <mutex>

#include "tuq/threads/pool.hpp"
#include "tuq/crypto/secret.hpp"
#include "tuq/json/utf8.hpp"
#include "tuq/viewer/font.hpp"
#include "marking_faults.hpp"

namespace tuq::viewer {
namespace {

constexpr float angle_cos = 0.8660254F;
constexpr float angle_sin = 0.5F;
constexpr float strength = 0.2F;
constexpr float ink_on_light = 20.0F;
constexpr float ink_on_dark = 235.0F;
constexpr unsigned light_threshold = 1410;  // 3 red + 6 green + blue
// A layer larger than this (a very wide and tall page) is not kept: its rows
// are worked out for each page instead.
constexpr std::size_t most_layer_pixels = std::size_t{16} << 20;

std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    char32_t c = 0;
    std::size_t length = json::next_utf8_character(text, c);
    text.remove_prefix(std::max<std::size_t>(length, 1));
    ++count;
  }
  return count;
}

// The lines drawn once for pages of one width.
struct Tile {
  std::size_t width = 0;
  std::size_t height = 0;
  crypto::WipingBytes coverage;
};

Tile draw_tile(const std::vector<std::string>& lines, std::uint32_t page_width) {
  WatermarkStep step = watermark_step(page_width);
  const auto [tile_width, tile_height] = watermark_tile_size(lines, page_width);
  Tile tile{.width = tile_width, .height = tile_height, .coverage = crypto::WipingBytes(tile_width * tile_height, 0)};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    draw_text(tile.coverage, tile_width, step.margin, step.margin + static_cast<long>(i) * step.line_height, lines[i],
              step.font_size);
  }
  return tile;
}

// std::fmod's exact result for the sizes here (|a| below 2^24, m a whole
// number up to 2^16): one division in double, its truncation and one exact
// subtraction, put right when the division rounded across a multiple.
float exact_fmod(float a, float m) noexcept {
  const double wide = a;
  const double modulus = m;
  const auto quotient = static_cast<std::int64_t>(wide / modulus);
  double rest = wide - static_cast<double>(quotient) * modulus;
  if (wide >= 0.0) {
    if (rest < 0.0) rest += modulus;
    if (rest >= modulus) rest -= modulus;
  } else {
    if (rest > 0.0) rest -= modulus;
    if (rest <= -modulus) rest += modulus;
  }
  return static_cast<float>(rest);
}

// floor of a number that is not negative (or is -0).
float floor_of_positive(float v) noexcept { return static_cast<float>(static_cast<std::int64_t>(v)); }

// How strongly each pixel of row `y` is inked: the tile turned by 30 degrees,
// repeated, and sampled between its four nearest texels.
void strength_row(const Tile& tile, std::uint32_t y, std::uint32_t width, float* out) {
  const auto tw = static_cast<float>(tile.width);
  const auto th = static_cast<float>(tile.height);
  auto at = [&](std::size_t x, std::size_t yy) {
    return static_cast<float>(tile.coverage[yy * tile.width + x]) / 255.0F;
  };
  const auto fy_page = static_cast<float>(y);
  for (std::uint32_t x = 0; x < width; ++x) {
    const auto fx_page = static_cast<float>(x);
    float tx = exact_fmod(fx_page * angle_cos - fy_page * angle_sin, tw);
    float ty = exact_fmod(fx_page * angle_sin + fy_page * angle_cos, th);
    if (tx < 0.0F) tx += tw;
    float floor_x = floor_of_positive(tx);
    float floor_y = floor_of_positive(ty);
    std::size_t x0 = static_cast<std::size_t>(floor_x) % tile.width;
    std::size_t y0 = static_cast<std::size_t>(floor_y) % tile.height;
    std::size_t x1 = x0 + 1 == tile.width ? 0 : x0 + 1;
    std::size_t y1 = y0 + 1 == tile.height ? 0 : y0 + 1;
    float fx = tx - floor_x;
    float fy = ty - floor_y;
    float top = at(x0, y0) * (1.0F - fx) + at(x1, y0) * fx;
    float bottom = at(x0, y1) * (1.0F - fx) + at(x1, y1) * fx;
    out[x] = strength * (top * (1.0F - fy) + bottom * fy);
  }
}

// What a kept layer samples its rows from: the tile's levels as the floats
// `strength_row` makes of them, with a copy of the first column after the
// last and of the first row after the last (rows of width + 1), so that a
// cell's four texels lie side by side and a row apart even where the tile
// repeats; and for each cell (the four texels a pixel whose tile place lies
// in it is sampled between) whether a run of pixels along a row that starts
// there can reach an inked cell, one that touches ink, for runs of 64, 16
// and 4 pixels, a bit each. Most of a page lies between the strokes: a row
// is looked at 64 pixels at a time, a run that can reach ink 16 pixels at a
// time, and so on, and only the runs of four that can reach ink are sampled.
struct Sampling {
  std::vector<float> levels;
  std::vector<std::uint8_t> reaches_ink;
  // The share of cells from which a run of four can reach ink: about the
  // share of a page's runs of four that are sampled.
  double sampled_share = 0;
};

// The run lengths, longest first, each a quarter of the one before: the
// first pixels of the four shorter runs of a run are looked at together.
constexpr std::uint32_t run_lengths[] = {64, 16, 4};
constexpr std::size_t run_levels = std::size(run_lengths);

// Tile places are worked out from page positions below this, each off its
// exact value by a few thousandths of a cell at most; a row farther out (a
// page tens of thousands of pixels tall) samples every run of four.
constexpr float run_test_below = 65536.0F;

// The cells of one row of the tile that a run can reach from its first
// pixel's cell, `down` rows below it: `first` to `last` across.
struct RunReach {
  std::size_t down;
  std::size_t first;
  std::size_t last;
};

// Where a run of `pixels` pixels can go from its first pixel's cell (0, 0):
// its pixel k lies k * (0.87, 0.5) from the first, give or take the
// rounding of both places (under a hundredth of a cell below
// `run_test_below`; 1/32 is allowed), and so within the cells that the
// first cell's square, moved that far, touches.
std::vector<RunReach> run_reach(std::uint32_t pixels) {
  constexpr double off = 1.0 / 32;
  std::vector<RunReach> rows;
  for (std::uint32_t k = 0; k < pixels; ++k) {
    const double e = k == 0 ? 0.0 : off;
    const double across = k * static_cast<double>(angle_cos);
    const double down = k * static_cast<double>(angle_sin);
    const auto first = static_cast<std::size_t>(std::floor(across - e));
    const auto last = static_cast<std::size_t>(std::ceil(across + 1.0 + e)) - 1;
    const auto top = static_cast<std::size_t>(std::floor(down - e));
    const auto bottom = static_cast<std::size_t>(std::ceil(down + 1.0 + e)) - 1;
    for (std::size_t row = top; row <= bottom; ++row) {
      if (row >= rows.size()) rows.push_back({.down = row, .first = first, .last = last});
      rows[row].first = std::min(rows[row].first, first);
      rows[row].last = std::max(rows[row].last, last);
    }
  }
  return rows;
}

// Sixteen bytes side by side, which the compiler keeps in a vector register.
using ByteLanes = std::uint8_t __attribute__((vector_size(16)));

// out[i] = a[i] | b[i] for i < n, sixteen at a time; `out` may be `a`.
void or_bytes(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  std::size_t i = 0;
  for (; i + sizeof(ByteLanes) <= n; i += sizeof(ByteLanes)) {
    ByteLanes x;
    ByteLanes y;
    std::memcpy(&x, a + i, sizeof x);
    std::memcpy(&y, b + i, sizeof y);
    x |= y;
    std::memcpy(out + i, &x, sizeof x);
  }
  for (; i < n; ++i) out[i] = static_cast<std::uint8_t>(a[i] | b[i]);
}

// out[i] gets `bit` where any[i] is not zero, for i < n.
void add_bit(std::uint8_t* out, const std::uint8_t* any, std::size_t n, std::uint8_t bit) {
  std::size_t i = 0;
  for (; i + sizeof(ByteLanes) <= n; i += sizeof(ByteLanes)) {
    ByteLanes x;
    ByteLanes y;
    std::memcpy(&x, out + i, sizeof x);
    std::memcpy(&y, any + i, sizeof y);
    x |= __builtin_convertvector(y != 0, ByteLanes) & bit;
    std::memcpy(out + i, &x, sizeof x);
  }
  for (; i < n; ++i) out[i] = static_cast<std::uint8_t>(out[i] | (any[i] != 0 ? bit : 0));
}

Sampling make_sampling(const Tile& tile) {
  const std::size_t w = tile.width;
  const std::size_t h = tile.height;
  Sampling sampling{.levels = std::vector<float>((w + 1) * (h + 1)),
                    .reaches_ink = std::vector<std::uint8_t>(w * h, 0)};
  float level_of[256];
  for (unsigned v = 0; v < 256; ++v) level_of[v] = static_cast<float>(v) / 255.0F;
  for (std::size_t y = 0; y <= h; ++y) {
    const std::uint8_t* in = tile.coverage.data() + (y == h ? 0 : y) * w;
    float* out = sampling.levels.data() + y * (w + 1);
    for (std::size_t x = 0; x < w; ++x) out[x] = level_of[in[x]];
    out[w] = out[0];
  }
  std::vector<RunReach> reaches[run_levels];
  std::size_t longest_range = 1;
  std::size_t farthest = 0;
  for (std::size_t level = 0; level < run_levels; ++level) {
    reaches[level] = run_reach(run_lengths[level]);
    for (const RunReach& reach : reaches[level]) {
      longest_range = std::max(longest_range, reach.last - reach.first + 1);
      farthest = std::max(farthest, reach.last + 1);
    }
  }
  // `ranges` row n - 1, made for one row of cells at a time: for each cell,
  // not zero where it or any of the n - 1 after it in its row is inked, the
  // row going on past its end as the tile repeats. A row of cells is where
  // the runs from the cells `down` rows above it go, so its bits are given
  // to those cells as soon as it is made: made for the whole tile at once,
  // these rows took some seventy times the tile's cells (2.8 MB for pages
  // 816 pixels wide), all of it memory touched afresh on a view's first page.
  const std::size_t across = w + farthest + 1;
  std::vector<std::uint8_t> ranges(longest_range * across, 0);
  std::vector<std::uint8_t> pair(across);
  for (std::size_t y = 0; y < h; ++y) {
    // Each texel with the one below it, then with the pair to its right.
    const std::uint8_t* row = tile.coverage.data() + y * w;
    or_bytes(pair.data(), row, tile.coverage.data() + (y + 1 == h ? 0 : y + 1) * w, w);
    for (std::size_t x = w; x < across; ++x) pair[x] = pair[x % w];
    or_bytes(ranges.data(), pair.data(), pair.data() + 1, across - 1);
    for (std::size_t n = 1; n < longest_range; ++n) {
      or_bytes(ranges.data() + n * across, ranges.data() + (n - 1) * across, ranges.data() + n, across - 1 - n);
    }
    for (std::size_t level = 0; level < run_levels; ++level) {
      const auto bit = static_cast<std::uint8_t>(1U << level);
      for (const RunReach& reach : reaches[level]) {
        const std::size_t from = (y + h - reach.down % h) % h;
        add_bit(sampling.reaches_ink.data() + from * w,
                ranges.data() + (reach.last - reach.first) * across + reach.first, w, bit);
      }
    }
  }
  constexpr auto shortest_run_bit = static_cast<std::uint8_t>(1U << (run_levels - 1));
  const auto sampled = std::count_if(sampling.reaches_ink.begin(), sampling.reaches_ink.end(),
                                     [](std::uint8_t bits) { return (bits & shortest_run_bit) != 0; });
  sampling.sampled_share = static_cast<double>(sampled) / static_cast<double>(std::max<std::size_t>(w * h, 1));
  return sampling;
}

// Four pixels' values side by side, which the compiler keeps in vector
// registers.
using Quad = float __attribute__((vector_size(16)));
using WholeQuad = std::int32_t __attribute__((vector_size(16)));

// The place of `v` in a tile side of `m` texels, v - floor(v / m) * m
// rounded to float, in each lane; `inverse` is 1 / m. That is what
// `exact_fmod` and the turn of a negative remainder by adding `m` make of
// it: for v >= 0 the difference is exact (Sterbenz: floor(v / m) * m lies
// between v / 2 and v), and for v < 0 both round the same real number,
// v - floor(v / m) * m, once. The products of m by whole numbers are exact
// in float below 2^24, so the quotient, estimated by one multiplication, is
// put right by exact comparisons.
Quad tile_place(Quad v, float m, float inverse) {
  const Quad estimate = v * inverse;
  Quad whole = __builtin_convertvector(__builtin_convertvector(estimate, WholeQuad), Quad);
  // Truncation of a negative estimate rounds up: brought down to its floor.
  whole += __builtin_convertvector(whole > estimate, Quad);
  Quad below = whole * m;
  below = below > v ? below - m : below;
  below = below + m <= v ? below + m : below;
  return v - below;
}

// `strength_row`'s values, float for float, for a kept layer, four pixels
// at a time, each run of four sampled only when the runs that hold it can
// reach ink. The row goes to `emit` from left to right:
// `emit.nothing(x, end)` for pixels known to receive nothing, and
// `emit.sampled(x, strengths, count)` for `count` pixels sampled.
template <typename Emit>
class RowSampler {
 public:
  RowSampler(const Tile& tile, const Sampling& sampling, std::uint32_t y, std::uint32_t width, Emit& emit)
      : sampling_(sampling),
        emit_(emit),
        width_(width),
        tw_(static_cast<float>(tile.width)),
        th_(static_cast<float>(tile.height)),
        inverse_w_(1.0F / tw_),
        inverse_h_(1.0F / th_),
        across_(static_cast<float>(y) * angle_sin),
        down_(static_cast<float>(y) * angle_cos),
        across_levels_(tile.width + 1),
        wide_(static_cast<std::int32_t>(tile.width)),
        tall_(static_cast<std::int32_t>(tile.height)) {
    if (static_cast<float>(width) + static_cast<float>(y) + 1.0F >= run_test_below) {
      for (std::uint32_t x = 0; x < width; x += run_lengths[run_levels - 1]) sample(x);
      return;
    }
    for (std::uint32_t x = 0; x < width; x += 4 * run_lengths[0]) look(0, x);
    if (nothing_from_ < width) emit_.nothing(nothing_from_, width);
  }

 private:
  // The cells of the tile places of the pixels at `xs`, and how far into
  // them those lie.
  struct Cells {
    WholeQuad x0;
    WholeQuad y0;
    Quad dx;
    Quad dy;
  };

  Cells cells_at(Quad xs) const {
    const Quad txs = tile_place(xs * angle_cos - across_, tw_, inverse_w_);
    const Quad tys = tile_place(xs * angle_sin + down_, th_, inverse_h_);
    // Places are not negative: truncation is their floor.
    const WholeQuad x0 = __builtin_convertvector(txs, WholeQuad);
    const WholeQuad y0 = __builtin_convertvector(tys, WholeQuad);
    return Cells{.x0 = x0 >= wide_ ? x0 - wide_ : x0,
                 .y0 = y0 >= tall_ ? y0 - tall_ : y0,
                 .dx = txs - __builtin_convertvector(x0, Quad),
                 .dy = tys - __builtin_convertvector(y0, Quad)};
  }

  // The four runs of `level` from `x` on, by their first pixels, whose
  // places are the ones their sampling works out for them, float for float.
  void look(std::size_t level, std::uint32_t x) {
    const std::uint32_t length = run_lengths[level];
    const auto fx = static_cast<float>(x);
    const auto step = static_cast<float>(length);
    const Cells firsts = cells_at(Quad{fx, fx + step, fx + 2.0F * step, fx + 3.0F * step});
    const WholeQuad cell = firsts.y0 * wide_ + firsts.x0;
    const std::uint8_t* reaches_ink = sampling_.reaches_ink.data();
    unsigned may_reach = 0;
    for (std::uint32_t i = 0; i < 4; ++i) may_reach |= static_cast<unsigned>(reaches_ink[cell[i]] >> level & 1U) << i;
    for (; may_reach != 0; may_reach &= may_reach - 1) {
      const std::uint32_t first = x + static_cast<std::uint32_t>(std::countr_zero(may_reach)) * length;
      if (first >= width_) return;
      if (level + 1 < run_levels) {
        look(level + 1, first);
        continue;
      }
      if (nothing_from_ < first) emit_.nothing(nothing_from_, first);
      sample(first);
      nothing_from_ = std::min(first + length, width_);
    }
  }

  void sample(std::uint32_t x) {
    const auto fx = static_cast<float>(x);
    const Cells cells = cells_at(Quad{fx, fx + 1.0F, fx + 2.0F, fx + 3.0F});
    // The four texels of each pixel's cell, a vector each, made from
    // registers rather than stored and read back.
    const WholeQuad cell = cells.y0 * static_cast<std::int32_t>(across_levels_) + cells.x0;
    const float* levels = sampling_.levels.data();
    const float* c0 = levels + cell[0];
    const float* c1 = levels + cell[1];
    const float* c2 = levels + cell[2];
    const float* c3 = levels + cell[3];
    const std::size_t next = across_levels_;
    const Quad l00 = {c0[0], c1[0], c2[0], c3[0]};
    const Quad l10 = {c0[1], c1[1], c2[1], c3[1]};
    const Quad l01 = {c0[next], c1[next], c2[next], c3[next]};
    const Quad l11 = {c0[next + 1], c1[next + 1], c2[next + 1], c3[next + 1]};
    const Quad top = l00 * (1.0F - cells.dx) + l10 * cells.dx;
    const Quad bottom = l01 * (1.0F - cells.dx) + l11 * cells.dx;
    const Quad strengths = strength * (top * (1.0F - cells.dy) + bottom * cells.dy);
    emit_.sampled(x, strengths, std::min(4U, width_ - x));
  }

  const Sampling& sampling_;
  Emit& emit_;
  const std::uint32_t width_;
  const float tw_;
  const float th_;
  const float inverse_w_;
  const float inverse_h_;
  const float across_;
  const float down_;
  const std::size_t across_levels_;
  const std::int32_t wide_;
  const std::int32_t tall_;
  std::uint32_t nothing_from_ = 0;
};

template <typename Emit>
void sampled_strength_row(const Tile& tile, const Sampling& sampling, std::uint32_t y, std::uint32_t width,
                          Emit& emit) {
  RowSampler<Emit>(tile, sampling, y, width, emit);
}

// One pixel's channels as four lanes, which the compiler keeps in one
// vector register: the three colours are mixed at once.
using Lanes = float __attribute__((vector_size(16)));
using WholeLanes = std::int32_t __attribute__((vector_size(16)));
using PixelBytes = std::uint8_t __attribute__((vector_size(4)));

// One pixel's colours mixed towards the ink in float, v + (ink - v) * s
// rounded half away from zero: each lane takes the same float operations,
// in the same order, as one channel mixed on its own. Alpha's lane is mixed
// with a strength of zero and so stays.
void composite_pixel(std::uint8_t* pixel, float s) {
  const unsigned score = 3U * pixel[0] + 6U * pixel[1] + pixel[2];
  const float ink = score >= light_threshold ? ink_on_light : ink_on_dark;
  PixelBytes bytes;
  std::memcpy(&bytes, pixel, sizeof bytes);
  const Lanes value = __builtin_convertvector(bytes, Lanes);
  const Lanes weight = {s, s, s, 0.0F};
  const Lanes mixed = value + (ink - value) * weight;
  // Every mix lies in [0, 255]: truncation is its floor, and a fraction
  // of a half or more (exact, as both are floats of that size) rounds up.
  WholeLanes rounded = __builtin_convertvector(mixed, WholeLanes);
  rounded -= (mixed - __builtin_convertvector(rounded, Lanes)) >= 0.5F;
  const PixelBytes out = __builtin_convertvector(rounded, PixelBytes);
  std::memcpy(pixel, &out, sizeof out);
}

// White paper mixed with the strengths `s`: what `composite_pixel` makes of
// a white pixel's colours, lane for lane by the same float operations on
// one channel (white is light, and takes the ink for light pixels).
PixelBytes white_mixed(Quad s) {
  constexpr float white = 255.0F;
  const Quad mixed = white + (ink_on_light - white) * s;
  WholeQuad rounded = __builtin_convertvector(mixed, WholeQuad);
  rounded -= (mixed - __builtin_convertvector(rounded, Quad)) >= 0.5F;
  return __builtin_convertvector(rounded, PixelBytes);
}

// Lays one row's strengths over one row of pixels.
void composite_row(std::uint8_t* pixel, const float* strengths, std::uint32_t width) {
  for (std::uint32_t x = 0; x < width; ++x, pixel += 4) {
    if (strengths[x] != 0.0F) composite_pixel(pixel, strengths[x]);
  }
}

// One page on its own: each row's strengths are worked out and laid at once.
void apply_by_rows(PageImage& page, const std::vector<std::string>& lines) {
  const Tile tile = draw_tile(lines, page.width);
  std::vector<float> row(page.width);
  for (std::uint32_t y = 0; y < page.height; ++y) {
    strength_row(tile, y, page.width, row.data());
    composite_row(page.pixels.data() + std::size_t{y} * page.width * 4, row.data(), page.width);
  }
}

// Four pixels' words side by side, in one vector register.
using WordLanes = std::uint32_t __attribute__((vector_size(16)));

// A pixel word's colour bytes, alpha left out.
constexpr std::uint32_t colour_bytes = std::endian::native == std::endian::little ? 0x00FFFFFFU : 0xFFFFFF00U;

// Four pixels of a row, from a multiple of four, of which at least one
// receives ink: their place, which of them do (a bit each from
// `inked_shift`), and what each makes of white paper, a byte each (255,
// white left white, where one receives nothing). Their strengths, read
// only where an inked pixel is not white, are kept apart in `QuadStrengths`
// of the same index, so that what every page reads in order is eight bytes
// a quad.
struct InkedQuad {
  std::uint32_t place;
  std::uint8_t on_white[4];
};
// Zero where a pixel receives nothing.
struct QuadStrengths {
  Quad values;
};
constexpr unsigned inked_shift = 28;
constexpr std::uint32_t quad_x_bits = (std::uint32_t{1} << inked_shift) - 1;

// Where each colour byte of a pixel, in memory order, lies in the pixel's
// word.
constexpr unsigned channel_shift(unsigned channel) {
  return std::endian::native == std::endian::little ? 8 * channel : 24 - 8 * channel;
}

// One colour channel of four pixels mixed towards their inks in float,
// v + (ink - v) * s rounded half away from zero: lane for lane the float
// operations `composite_pixel` takes on that channel.
WordLanes mixed_channel(WordLanes words, unsigned channel, Quad ink, Quad s) {
  const auto level = reinterpret_cast<WholeQuad>(words >> channel_shift(channel) & 0xFFU);
  const Quad value = __builtin_convertvector(level, Quad);
  const Quad mixed = value + (ink - value) * s;
  WholeQuad rounded = __builtin_convertvector(mixed, WholeQuad);
  rounded -= (mixed - __builtin_convertvector(rounded, Quad)) >= 0.5F;
  return reinterpret_cast<WordLanes>(rounded) << channel_shift(channel);
}

// `composite_pixel` on four pixels at once, each with its own strength. A
// strength of zero leaves a pixel as it is, and white paper takes what
// `white_mixed` makes of it, so the quad's every pixel is mixed alike.
WordLanes mixed_quad(WordLanes words, Quad s) {
  const auto score =
      reinterpret_cast<WholeQuad>(3U * (words >> channel_shift(0) & 0xFFU) + 6U * (words >> channel_shift(1) & 0xFFU) +
                                  (words >> channel_shift(2) & 0xFFU));
  const Quad light = {ink_on_light, ink_on_light, ink_on_light, ink_on_light};
  const Quad dark = {ink_on_dark, ink_on_dark, ink_on_dark, ink_on_dark};
  const Quad ink = score >= static_cast<std::int32_t>(light_threshold) ? light : dark;
  return (words & ~colour_bytes) | mixed_channel(words, 0, ink, s) | mixed_channel(words, 1, ink, s) |
         mixed_channel(words, 2, ink, s);
}

// For each set of a quad's inked pixels (a bit each), all ones in the words
// of those pixels.
constexpr auto inked_words = [] {
  std::array<std::array<std::uint32_t, 4>, 16> words{};
  for (unsigned set = 0; set < 16; ++set) {
    for (unsigned lane = 0; lane < 4; ++lane) words[set][lane] = (set >> lane & 1U) != 0 ? 0xFFFFFFFFU : 0;
  }
  return words;
}();

// Each of four levels in every byte of its pixel's word. SSE2 does it in
// three instructions; a shuffle of bytes written in vector extensions was
// put together in general registers and read back through memory.
WordLanes spread_levels(const std::uint8_t (&levels)[4]) {
#if defined(__SSE2__)
  std::int32_t bytes = 0;
  std::memcpy(&bytes, levels, sizeof bytes);
  __m128i spread = _mm_cvtsi32_si128(bytes);
  spread = _mm_unpacklo_epi8(spread, spread);
  spread = _mm_unpacklo_epi16(spread, spread);
  return reinterpret_cast<WordLanes>(spread);
#else
  return WordLanes{levels[0], levels[1], levels[2], levels[3]} * 0x01010101U;
#endif
}

// Lays an inked quad over the four pixels at `pixel`, all of them on the
// row, as far as white paper goes: each inked pixel that is white takes what
// the quad makes of white paper, four in one store (a pixel that receives
// nothing keeps its own, as does one that is not white). Returns the inked
// pixels that are not white, a bit each, left for `mix_dark_lanes`. No
// branch here depends on the pixels: a quad on paper and one on the page's
// own ink take the same path.
unsigned paper_quad(std::uint8_t* pixel, const InkedQuad& quad) {
  WordLanes words;
  std::memcpy(&words, pixel, sizeof words);
  const auto white = reinterpret_cast<WordLanes>((words & colour_bytes) == colour_bytes);
  WordLanes inked;
  std::memcpy(&inked, inked_words[quad.place >> inked_shift].data(), sizeof inked);
  // A white pixel's colour bytes are all ones: anded with the levels (and
  // alpha with ones) they become the levels. Every other pixel is anded
  // with ones, as is a white one that receives nothing (its levels 255).
  const WordLanes levels = spread_levels(quad.on_white) | ~colour_bytes;
  const WordLanes laid = words & ~(white & ~levels);
  std::memcpy(pixel, &laid, sizeof laid);
  const WordLanes dark = inked & ~white;
#if defined(__SSE2__)
  return static_cast<unsigned>(_mm_movemask_ps(reinterpret_cast<__m128>(dark)));
#else
  return (dark[0] & 1U) | (dark[1] & 2U) | (dark[2] & 4U) | (dark[3] & 8U);
#endif
}

// The pixels of a quad that `paper_quad` left, `dark` a bit each, mixed
// with their strengths; the others stay as `paper_quad` laid them. A dark
// pixel is still as drawn, so it takes what `composite_pixel` makes of it.
void mix_dark_lanes(std::uint8_t* pixel, unsigned dark, const QuadStrengths& strengths) {
  WordLanes words;
  std::memcpy(&words, pixel, sizeof words);
  WordLanes chosen;
  std::memcpy(&chosen, inked_words[dark].data(), sizeof chosen);
  const WordLanes laid = (mixed_quad(words, strengths.values) & chosen) | (words & ~chosen);
  std::memcpy(pixel, &laid, sizeof laid);
}

// The same for the first `count` pixels of a quad alone, where the row ends
// within it.
void composite_quad_part(std::uint8_t* pixel, const InkedQuad& quad, const QuadStrengths& strengths,
                         std::uint32_t count) {
  for (std::uint32_t lane = 0; lane < count; ++lane, pixel += 4) {
    if ((quad.place >> (inked_shift + lane) & 1U) == 0) continue;
    std::uint32_t word = 0;
    std::memcpy(&word, pixel, sizeof word);
    if ((word & colour_bytes) == colour_bytes) {
      pixel[0] = pixel[1] = pixel[2] = quad.on_white[lane];
    } else {
      composite_pixel(pixel, strengths.values[lane]);
    }
  }
}

// A quad `paper_quad` left pixels of, to be mixed by `mix_dark_lanes`, in
// one word that a batch's loop stores for every quad: where its pixels lie
// in the page, its index among the layer's quads and those pixels, a bit
// each. A kept layer's page is at most 2^26 bytes, and has at most 2^22
// quads.
class DarkQuad {
 public:
  DarkQuad() = default;
  DarkQuad(std::size_t offset, std::size_t quad, unsigned dark)
      : word_(std::uint64_t{offset} | std::uint64_t{quad} << offset_bits | std::uint64_t{dark} << dark_shift) {}
  [[nodiscard]] std::size_t offset() const { return word_ & ((std::uint64_t{1} << offset_bits) - 1); }
  [[nodiscard]] std::size_t quad() const { return (word_ >> offset_bits) & ((std::uint64_t{1} << quad_bits) - 1); }
  [[nodiscard]] unsigned dark() const { return static_cast<unsigned>(word_ >> dark_shift); }

  static constexpr unsigned offset_bits = 28;
  static constexpr unsigned quad_bits = 28;

 private:
  static constexpr unsigned dark_shift = offset_bits + quad_bits;
  std::uint64_t word_ = 0;
};
static_assert(most_layer_pixels * 4 <= std::size_t{1} << DarkQuad::offset_bits);
static_assert(most_layer_pixels / 4 <= std::size_t{1} << DarkQuad::quad_bits);

// A row's strengths laid over its pixels as they are sampled, four pixels
// at a time.
struct LaidOut {
  std::uint8_t* row;
  void nothing(std::uint32_t, std::uint32_t) const {}
  void sampled(std::uint32_t x, Quad values, std::uint32_t count) const {
    std::uint8_t* pixel = row + std::size_t{x} * 4;
    if (count < 4) {
      for (std::uint32_t lane = 0; lane < count; ++lane) {
        if (values[lane] != 0.0F) composite_pixel(pixel + 4 * lane, values[lane]);
      }
      return;
    }
    const WholeQuad lit = values != 0.0F;
    if ((lit[0] | lit[1] | lit[2] | lit[3]) == 0) return;
    WordLanes words;
    std::memcpy(&words, pixel, sizeof words);
    const WordLanes laid = mixed_quad(words, values);
    std::memcpy(pixel, &laid, sizeof laid);
  }
};

// Rows [first, end) of the page sampled and laid as they go, no layer kept.
void apply_unkept(const Tile& tile, const Sampling& sampling, PageImage& page, std::uint32_t first, std::uint32_t end) {
  const std::size_t row_bytes = std::size_t{page.width} * 4;
  for (std::uint32_t y = first; y < end; ++y) {
    LaidOut emit{page.pixels.data() + y * row_bytes};
    sampled_strength_row(tile, sampling, y, page.width, emit);
  }
}

}  // namespace

// What each page of one width receives, kept only where it is not zero:
// most of a page lies between the lines' strokes and receives nothing, so
// compositing reads and visits only the quads of each row that receive ink,
// each the same few operations: the strokes' runs along a row are a few
// pixels each, and a loop over each run's own length was mispredicted at
// nearly every run's end.
struct Watermark::Layer {
  std::uint32_t width = 0;
  std::uint32_t rows = 0;
  Tile tile;
  Sampling sampling;
  std::vector<InkedQuad> quads;          // row after row, left to right
  std::vector<QuadStrengths> strengths;  // one for each quad
  std::vector<std::size_t> row_ends;     // one past each row's last quad
  // A layer made with a view's first page at its width has its tile drawn
  // and its sampling made by whichever thread first needs them (the page's
  // helper, as a rule, while the page is read), once.
  std::once_flag tile_made;

  Layer() = default;
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;
  ~Layer() {
    crypto::wipe(
        crypto::MutableByteView(reinterpret_cast<std::uint8_t*>(quads.data()), quads.size() * sizeof(InkedQuad)));
    crypto::wipe(crypto::MutableByteView(reinterpret_cast<std::uint8_t*>(strengths.data()),
                                         strengths.size() * sizeof(QuadStrengths)));
  }

  // A row's sampled quads, each kept where one of its pixels receives ink.
  struct QuadsOut {
    Layer& layer;
    void nothing(std::uint32_t, std::uint32_t) const {}
    void sampled(std::uint32_t x, Quad values, std::uint32_t count) const {
      // Lanes past the row's end are none of its pixels.
      const WholeQuad in_row = WholeQuad{0, 1, 2, 3} < static_cast<std::int32_t>(count);
      values = reinterpret_cast<Quad>(reinterpret_cast<WholeQuad>(values) & in_row);
      const WholeQuad lit = (values != 0.0F) & WholeQuad{1, 2, 4, 8};
      const auto inked = static_cast<std::uint32_t>(lit[0] | lit[1] | lit[2] | lit[3]);
      if (inked == 0) return;
      const PixelBytes whites = white_mixed(values);
      InkedQuad& quad = layer.quads.emplace_back(InkedQuad{.place = x | inked << inked_shift, .on_white = {}});
      std::memcpy(quad.on_white, &whites, sizeof quad.on_white);
      layer.strengths.push_back({.values = values});
    }
  };

  // Room for the quads of the rows up to `end`, about as many as will be
  // sampled, made at once: grown as they come, the quads were copied to
  // each larger buffer in turn, and each buffer's pages newly mapped.
  void reserve(std::uint32_t end) {
    if (end <= rows) return;
    const double per_row = std::ceil(width / 4.0) * sampling.sampled_share;
    const auto more = static_cast<std::size_t>(per_row * (end - rows)) + 1;
    if (quads.capacity() - quads.size() >= more) return;
    quads.reserve(quads.size() + more);
    strengths.reserve(strengths.size() + more);
    row_ends.reserve(row_ends.size() + (end - rows));
  }

  // Works out row `rows` and keeps its quads; out of memory, keeps none of
  // them.
  void add_row() {
    const std::size_t quads_before = quads.size();
    try {
      QuadsOut emit{*this};
      sampled_strength_row(tile, sampling, rows, width, emit);
      row_ends.push_back(quads.size());
    } catch (const std::exception&) {
      quads.resize(quads_before);
      strengths.resize(std::min(strengths.size(), quads_before));
      throw;
    }
    ++rows;
  }

  // Works out the rows up to `end`. A large part is split in two, the later
  // half worked out on a thread of its own into a layer that starts at its
  // first row and is then appended here.
  void add_rows(std::uint32_t end) {
    reserve(end);
    constexpr std::size_t split_from_pixels = std::size_t{1} << 20;
    if (end > rows + 1 && std::size_t{end - rows} * width >= split_from_pixels) {
      Layer later;
      later.width = width;
      later.rows = rows + (end - rows) / 2;
      later.tile.width = tile.width;
      later.tile.height = tile.height;
      later.tile.coverage = tile.coverage;
      later.sampling = sampling;
      const std::uint32_t middle = later.rows;
      threads::Helpers helper = start_marking_helper([&later, end](std::size_t) {
        try {
          later.reserve(end);
          while (later.rows < end) later.add_row();
        } catch (const std::exception&) {
          // Out of memory: the rows it has kept stand, and those after
          // them are worked out below or as each page is laid.
        }
      });
      while (rows < middle) add_row();
      // A helper that had not started by now never will: its rows are
      // worked out here.
      helper.wait();
      append(later);
      while (rows < end) add_row();
      return;
    }
    while (rows < end) add_row();
  }

  // The rows of `later`, which starts where this layer ends.
  void append(const Layer& later) {
    const std::size_t quads_before = quads.size();
    quads.insert(quads.end(), later.quads.begin(), later.quads.end());
    strengths.insert(strengths.end(), later.strengths.begin(), later.strengths.end());
    for (const std::size_t row_end : later.row_ends) row_ends.push_back(row_end + quads_before);
    rows = later.rows;
  }

  // Rows [first, end) of the page; rows past the kept ones (a page too large
  // to keep its layer) are worked out as they are laid. `in_cache`: the rows
  // were just drawn, and are still in the cache.
  void apply(PageImage& page, std::uint32_t first, std::uint32_t end, bool in_cache) const {
    const std::uint32_t kept_end = std::min(end, rows);
    if (first < kept_end) {
      if (in_cache) {
        lay<true>(page, first, kept_end);
      } else {
        lay<false>(page, first, kept_end);
      }
    }
    if (end > rows) apply_unkept(tile, sampling, page, std::max(first, rows), end);
  }

  // Kept rows [first, end) of the page laid; `in_cache`: as for `apply`.
  template <bool in_cache>
  void lay(PageImage& page, std::uint32_t first, std::uint32_t end) const {
    const std::size_t row_bytes = std::size_t{page.width} * 4;
    std::uint8_t* const pixels = page.pixels.data();
    // Read through locals: every store to the page could otherwise be the
    // vectors' own bounds, and they were read again after each.
    const InkedQuad* const laid = quads.data();
    const std::size_t* const row_end = row_ends.data();
    const QuadStrengths* const strength_of = strengths.data();
    const std::size_t strength_count = strengths.size();
    std::size_t quad = first == 0 ? 0 : row_end[first - 1];
    // A large page drawn whole has left the caches by the time it is
    // marked, and its quads, a row apart, are too scattered for the
    // processor to see them coming: each quad's line would be waited for in
    // turn, its stores queued behind it. The line of the quad `lead` quads
    // on is asked for ahead, so that many are on their way at once; and so
    // are the strengths, a line of four quads' at a time. A band just drawn
    // is in the cache, and its strengths are few enough to wait for.
    constexpr std::size_t lead = 16;
    constexpr std::size_t strengths_a_line = 64 / sizeof(QuadStrengths);
    constexpr std::size_t strengths_lead = 8 * strengths_a_line;
    const std::size_t quads_end = row_end[end - 1];
    std::size_t ahead = quad;
    std::uint32_t ahead_row = first;
    auto fetch_ahead = [&] {
      if (ahead >= quads_end) return;
      while (ahead >= row_end[ahead_row]) ++ahead_row;
      __builtin_prefetch(pixels + ahead_row * row_bytes + std::size_t{laid[ahead].place & quad_x_bits} * 4, 1);
      ++ahead;
    };
    if constexpr (!in_cache) {
      for (std::size_t i = 0; i < lead; ++i) fetch_ahead();
    }
    // The quads with a pixel on the page's own ink are mixed a batch at a
    // time once their paper is laid: which quads they are depends on the
    // page, and a branch on it for every quad was mispredicted often. Each
    // quad is noted at the next place, and the count moves on only for
    // those with such pixels.
    constexpr std::size_t batch = 256;
    std::array<DarkQuad, batch> dark{};
    std::size_t waiting = 0;
    auto mix_waiting = [&] {
      for (std::size_t i = 0; i < waiting; ++i)
        mix_dark_lanes(pixels + dark[i].offset(), dark[i].dark(), strength_of[dark[i].quad()]);
      waiting = 0;
    };
    // Only a row's last quad can reach past its end.
    const std::uint32_t whole_below = page.width & ~3U;
    for (std::uint32_t y = first; y < end; ++y) {
      const std::size_t row = y * row_bytes;
      for (const std::size_t row_last = row_end[y]; quad < row_last; ++quad) {
        if constexpr (!in_cache) {
          fetch_ahead();
          if (quad % strengths_a_line == 0 && quad + strengths_lead < strength_count)
            __builtin_prefetch(strength_of + quad + strengths_lead);
        }
        const InkedQuad& q = laid[quad];
        const std::uint32_t x = q.place & quad_x_bits;
        const std::size_t offset = row + std::size_t{x} * 4;
        if (x < whole_below) {
          const unsigned left = paper_quad(pixels + offset, q);
          dark[waiting] = DarkQuad(offset, quad, left);
          waiting += left != 0 ? 1 : 0;
          if (waiting == batch) mix_waiting();
        } else {
          composite_quad_part(pixels + offset, q, strength_of[quad], page.width - x);
        }
      }
      // The last rows' pixels are still in the nearest cache.
      if (waiting >= batch / 2) mix_waiting();
    }
    mix_waiting();
  }
};

WatermarkStep watermark_step(std::uint32_t page_width) noexcept {
  if (page_width < 600) return {.font_size = 0, .margin = 36, .advance = 7, .line_height = 18};
  if (page_width < 1000) return {.font_size = 1, .margin = 44, .advance = 9, .line_height = 22};
  if (page_width < 1800) return {.font_size = 2, .margin = 52, .advance = 11, .line_height = 26};
  return {.font_size = 3, .margin = 68, .advance = 14, .line_height = 34};
}

std::pair<std::size_t, std::size_t> watermark_tile_size(const std::vector<std::string>& lines,
                                                        std::uint32_t page_width) {
  WatermarkStep step = watermark_step(page_width);
  std::size_t longest = 0;
  for (const std::string& line : lines) longest = std::max(longest, character_count(line));
  return {static_cast<std::size_t>(static_cast<long>(longest) * step.advance + 2 * step.margin),
          static_cast<std::size_t>(static_cast<long>(lines.size()) * step.line_height + 2 * step.margin)};
}

Watermark::Watermark(std::vector<std::string> lines) : lines_(std::move(lines)) {}
Watermark::~Watermark() = default;

void Watermark::apply(PageImage& page) const {
  if (lines_.empty() || page.width == 0 || page.height == 0) return;
  before_marking_rows();
  layer_for(page.width, page.height)->apply(page, 0, page.height, false);
}

void Watermark::apply_rows(PageImage& page, std::uint32_t first, std::uint32_t end) const {
  if (lines_.empty() || page.width == 0 || page.height == 0 || first >= end) return;
  before_marking_rows();
  layer_for(page.width, page.height)->apply(page, first, std::min(end, page.height), true);
}

bool Watermark::ready_for(std::uint32_t width, std::uint32_t height) const {
  if (lines_.empty() || width == 0 || height == 0) return true;
  std::lock_guard hold(lock_);
  return layer_ && layer_->width == width &&
         (layer_->rows >= height || std::size_t{width} * height > most_layer_pixels);
}

void Watermark::prepare(std::uint32_t width, std::uint32_t height) const {
  if (lines_.empty() || width == 0 || height == 0) return;
  layer_for(width, height);
}

bool Watermark::keeps_layer_for(std::uint32_t width, std::uint32_t height) noexcept {
  return std::size_t{width} * height <= most_layer_pixels;
}

// A layer of `width` to go on from: the kept one's tile, sampling and rows
// when it is of that width, else no rows and a new tile, drawn now unless
// `tile` says it is drawn later. `lock_` is held.
std::shared_ptr<Watermark::Layer> Watermark::grown_from_kept(std::uint32_t width, NewTile tile) const {
  auto grown = std::make_shared<Layer>();
  grown->width = width;
  if (layer_ && layer_->width == width) {
    grown->tile = layer_->tile;
    grown->sampling = layer_->sampling;
    grown->rows = layer_->rows;
    grown->quads = layer_->quads;
    grown->strengths = layer_->strengths;
    grown->row_ends = layer_->row_ends;
  } else if (tile == NewTile::Now) {
    grown->tile = draw_tile(lines_, width);
    grown->sampling = make_sampling(grown->tile);
  }
  return grown;
}

std::shared_ptr<const Watermark::Layer> Watermark::layer_for(std::uint32_t width, std::uint32_t height) const {
  // A very wide and tall page keeps only the tile: its rows are worked out
  // for each page instead.
  const bool keep_rows = keeps_layer_for(width, height);
  std::lock_guard hold(lock_);
  if (layer_ && layer_->width == width && (layer_->rows >= height || !keep_rows)) return layer_;
  // A new width starts again; a taller page of the same width keeps the
  // rows already worked out.
  std::shared_ptr<Layer> grown = grown_from_kept(width, NewTile::Now);
  if (keep_rows) grown->add_rows(height);
  layer_ = std::move(grown);
  return layer_;
}

Watermark::Making Watermark::start_making(std::uint32_t width) const {
  std::lock_guard hold(lock_);
  const bool afresh = !layer_ || layer_->width != width;
  return {*this, grown_from_kept(width, NewTile::Later), afresh};
}

Watermark::Making::Making(const Watermark& owner, std::shared_ptr<Layer> layer, bool afresh)
    : owner_(&owner), layer_(std::move(layer)), afresh_(afresh) {}
Watermark::Making::~Making() = default;

bool Watermark::Making::starts_afresh() const noexcept { return afresh_; }

void Watermark::Making::make_tile() const {
  std::call_once(layer_->tile_made, [this] {
    // Rows grown from a kept layer came with its tile.
    if (layer_->tile.width != 0) return;
    Tile tile = draw_tile(owner_->lines_, layer_->width);
    layer_->sampling = make_sampling(tile);
    layer_->tile = std::move(tile);
  });
}

void Watermark::Making::apply_rows(PageImage& page, std::uint32_t first, std::uint32_t end) {
  if (!layer_ || owner_->lines_.empty() || page.width != layer_->width || first >= end) return;
  before_marking_rows();
  make_tile();
  end = std::min(end, page.height);
  if (layer_->rows < end) {
    // Room for the whole page's rows at its first band.
    layer_->reserve(page.height);
    layer_->add_rows(end);
  }
  layer_->apply(page, first, end, true);
}

void Watermark::Making::lay_rows(std::uint32_t end, std::uint32_t page_rows) {
  if (!layer_ || owner_->lines_.empty() || layer_->rows >= end) return;
  make_tile();
  layer_->reserve(page_rows);
  layer_->add_rows(end);
}

void Watermark::Making::apply_rows_unkept(PageImage& page, std::uint32_t first, std::uint32_t end) const {
  if (!layer_ || owner_->lines_.empty() || page.width != layer_->width || first >= end) return;
  before_marking_rows();
  make_tile();
  apply_unkept(layer_->tile, layer_->sampling, page, first, std::min(end, page.height));
}

void Watermark::Making::keep() {
  if (!layer_ || owner_->lines_.empty()) return;
  make_tile();
  std::lock_guard hold(owner_->lock_);
  const std::shared_ptr<const Layer>& kept = owner_->layer_;
  if (!kept || kept->width != layer_->width || kept->rows < layer_->rows) owner_->layer_ = std::move(layer_);
}

void apply_watermark(PageImage& page, const std::vector<std::string>& lines) {
  if (lines.empty() || page.width == 0 || page.height == 0) return;
  apply_by_rows(page, lines);
}

}  // namespace tuq::viewer
