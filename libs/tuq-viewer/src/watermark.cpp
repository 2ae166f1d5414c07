#include "tuq/viewer/watermark.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>

#include "tuq/crypto/parallel.hpp"
#include "tuq/crypto/secret.hpp"
#include "tuq/json/utf8.hpp"
#include "tuq/viewer/font.hpp"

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
  // `ranges[n - 1]`: for each cell, not zero where it or any of the n - 1
  // after it in its row is inked, each row going on past its end as the
  // tile repeats.
  const std::size_t across = w + farthest + 1;
  std::vector<std::vector<std::uint8_t>> ranges(longest_range, std::vector<std::uint8_t>(across * h, 0));
  {
    std::vector<std::uint8_t> pair(across);
    for (std::size_t y = 0; y < h; ++y) {
      // Each texel with the one below it, then with the pair to its right.
      const std::uint8_t* row = tile.coverage.data() + y * w;
      or_bytes(pair.data(), row, tile.coverage.data() + (y + 1 == h ? 0 : y + 1) * w, w);
      for (std::size_t x = w; x < across; ++x) pair[x] = pair[x % w];
      or_bytes(ranges[0].data() + y * across, pair.data(), pair.data() + 1, across - 1);
    }
  }
  for (std::size_t n = 1; n < longest_range; ++n) {
    for (std::size_t y = 0; y < h; ++y) {
      const std::size_t row = y * across;
      or_bytes(ranges[n].data() + row, ranges[n - 1].data() + row, ranges[0].data() + row + n, across - 1 - n);
    }
  }
  std::vector<std::uint8_t> any(w);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t level = 0; level < run_levels; ++level) {
      std::fill(any.begin(), any.end(), 0);
      for (const RunReach& reach : reaches[level]) {
        const std::uint8_t* in =
            ranges[reach.last - reach.first].data() + ((y + reach.down) % h) * across + reach.first;
        or_bytes(any.data(), any.data(), in, w);
      }
      add_bit(sampling.reaches_ink.data() + y * w, any.data(), w, static_cast<std::uint8_t>(1U << level));
    }
  }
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

// A row's strengths written out whole, nothing as zero.
struct RowOut {
  float* out;
  void nothing(std::uint32_t x, std::uint32_t end) const { std::fill(out + x, out + end, 0.0F); }
  void sampled(std::uint32_t x, Quad strengths, std::uint32_t count) const {
    for (std::uint32_t lane = 0; lane < count; ++lane) out[x + lane] = strengths[lane];
  }
};

void sampled_strength_row(const Tile& tile, const Sampling& sampling, std::uint32_t y, std::uint32_t width,
                          float* out) {
  RowOut emit{out};
  sampled_strength_row(tile, sampling, y, width, emit);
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

// White paper mixed with a strength of `s`: what `composite_pixel` makes of
// a white pixel's colours, by the same float operations on one channel
// (white is light, and takes the ink for light pixels).
std::uint8_t white_mixed(float s) {
  constexpr float white = 255.0F;
  const float mixed = white + (ink_on_light - white) * s;
  auto rounded = static_cast<std::int32_t>(mixed);
  if (mixed - static_cast<float>(rounded) >= 0.5F) ++rounded;
  return static_cast<std::uint8_t>(rounded);
}

// The same for four strengths at once, lane for lane by the same float
// operations.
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
// `inked_shift`), and what each makes of white paper, a byte each from the
// lowest (255, white left white, where one receives nothing), and their
// strengths, zero where one receives nothing. The strengths are read only
// for inked pixels that are not white, and lie beside the rest so that they
// come in with it as the quads are read in order.
struct InkedQuad {
  std::uint32_t place;
  std::uint32_t on_white;
  float strengths[4];
};
constexpr unsigned inked_shift = 28;
constexpr std::uint32_t quad_x_bits = (std::uint32_t{1} << inked_shift) - 1;

// Lays an inked quad over the four pixels at `pixel`, all of them on the
// row: the white ones take what the quad makes of white paper at once, four
// in one store (a white pixel that receives nothing is given white again),
// and only an inked pixel that is not white is mixed on its own.
void composite_quad(std::uint8_t* pixel, const InkedQuad& quad) {
  WordLanes words;
  std::memcpy(&words, pixel, sizeof words);
  const auto white = reinterpret_cast<WordLanes>((words & colour_bytes) == colour_bytes);
  const WordLanes levels =
      (WordLanes{quad.on_white, quad.on_white, quad.on_white, quad.on_white} >> WordLanes{0, 8, 16, 24}) & 0xFFU;
  const WordLanes papered = (words & ~colour_bytes) | levels * (colour_bytes / 0xFFU);
  const WordLanes laid = (papered & white) | (words & ~white);
  std::memcpy(pixel, &laid, sizeof laid);
  const std::uint32_t inked = quad.place >> inked_shift;
  const unsigned dark = inked & ~((white[0] & 1U) | (white[1] & 2U) | (white[2] & 4U) | (white[3] & 8U));
  if (dark == 0) return;
  for (unsigned lane = 0; lane < 4; ++lane) {
    if ((dark >> lane & 1U) != 0) composite_pixel(pixel + 4 * lane, quad.strengths[lane]);
  }
}

// The same for the first `count` pixels of a quad alone, where the row ends
// within it.
void composite_quad_part(std::uint8_t* pixel, const InkedQuad& quad, std::uint32_t count) {
  for (std::uint32_t lane = 0; lane < count; ++lane, pixel += 4) {
    if ((quad.place >> (inked_shift + lane) & 1U) == 0) continue;
    std::uint32_t word = 0;
    std::memcpy(&word, pixel, sizeof word);
    if ((word & colour_bytes) == colour_bytes) {
      pixel[0] = pixel[1] = pixel[2] = static_cast<std::uint8_t>(quad.on_white >> (8 * lane));
    } else {
      composite_pixel(pixel, quad.strengths[lane]);
    }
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
  struct Span {
    std::uint32_t x = 0;
    std::uint32_t count = 0;
    std::size_t first = 0;  // into the row's strengths
  };
  std::uint32_t width = 0;
  std::uint32_t rows = 0;
  Tile tile;
  Sampling sampling;
  std::vector<InkedQuad> quads;       // row after row, left to right
  std::vector<std::size_t> row_ends;  // one past each row's last quad

  Layer() = default;
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;
  ~Layer() {
    crypto::wipe(
        crypto::MutableByteView(reinterpret_cast<std::uint8_t*>(quads.data()), quads.size() * sizeof(InkedQuad)));
  }

  // One row's spans gathered as they are sampled, in buffers as wide as the
  // layer, and then added to the layer at once: the pixels that receive
  // nothing are never written out to be looked for again.
  class SpanRow {
   public:
    explicit SpanRow(std::uint32_t width)
        : strengths_(std::size_t{width} + 8), on_white_(std::size_t{width} + 8), spans_(width / 2 + 2) {}
    SpanRow(const SpanRow&) = delete;
    SpanRow& operator=(const SpanRow&) = delete;
    ~SpanRow() {
      crypto::wipe(crypto::MutableByteView(reinterpret_cast<std::uint8_t*>(strengths_.data()),
                                           strengths_.size() * sizeof(float)));
      crypto::wipe(crypto::MutableByteView(on_white_.data(), on_white_.size()));
      crypto::wipe(
          crypto::MutableByteView(reinterpret_cast<std::uint8_t*>(spans_.data()), spans_.size() * sizeof(Span)));
    }

    void start() {
      kept_ = 0;
      span_count_ = 0;
      in_span_ = false;
    }
    void nothing(std::uint32_t, std::uint32_t) { in_span_ = false; }
    void sampled(std::uint32_t x, Quad values, std::uint32_t count) {
      unsigned lit = 0;
      for (std::uint32_t lane = 0; lane < count; ++lane) lit |= static_cast<unsigned>(values[lane] != 0.0F) << lane;
      if (lit == 0) {
        in_span_ = false;
        return;
      }
      const auto first = static_cast<std::uint32_t>(std::countr_zero(lit));
      const unsigned from_first = lit >> first;
      if ((from_first & (from_first + 1)) != 0) {
        // Nothing between two that receive something: lane by lane.
        for (std::uint32_t lane = 0; lane < count; ++lane) {
          if (values[lane] == 0.0F) {
            in_span_ = false;
            continue;
          }
          if (!in_span_) spans_[span_count_++] = Span{.x = x + lane, .count = 0, .first = kept_};
          in_span_ = true;
          ++spans_[span_count_ - 1].count;
          strengths_[kept_] = values[lane];
          on_white_[kept_] = white_mixed(values[lane]);
          ++kept_;
        }
        return;
      }
      // One run of lanes, `first` on: the four lanes are stored from the
      // first, and those past the run are written over by what comes next.
      const auto lanes = static_cast<std::uint32_t>(std::countr_one(from_first));
      if (!in_span_ || first != 0) spans_[span_count_++] = Span{.x = x + first, .count = 0, .first = kept_};
      spans_[span_count_ - 1].count += lanes;
      float sampled_values[8] = {};
      std::memcpy(sampled_values, &values, sizeof values);
      std::memcpy(strengths_.data() + kept_, sampled_values + first, 4 * sizeof(float));
      const PixelBytes whites = white_mixed(values);
      std::uint8_t white[8] = {};
      std::memcpy(white, &whites, sizeof whites);
      std::memcpy(on_white_.data() + kept_, white + first, 4);
      kept_ += lanes;
      in_span_ = first + lanes == count;
    }

    // The row's inked quads after the layer's.
    void add_to(Layer& layer) const {
      const std::size_t row_start = layer.quads.size();
      for (std::size_t i = 0; i < span_count_; ++i) {
        const Span& span = spans_[i];
        for (std::uint32_t k = 0; k < span.count; ++k) {
          const std::uint32_t x = span.x + k;
          const std::uint32_t lane = x & 3U;
          if (layer.quads.size() == row_start || (layer.quads.back().place & quad_x_bits) != (x & ~3U)) {
            layer.quads.push_back({.place = x & ~3U, .on_white = 0xFFFFFFFFU, .strengths = {}});
          }
          InkedQuad& quad = layer.quads.back();
          quad.place |= std::uint32_t{1} << (inked_shift + lane);
          quad.on_white = (quad.on_white & ~(0xFFU << (8 * lane))) | std::uint32_t{on_white_[span.first + k]}
                                                                         << (8 * lane);
          quad.strengths[lane] = strengths_[span.first + k];
        }
      }
    }

   private:
    std::vector<float> strengths_;
    std::vector<std::uint8_t> on_white_;
    std::vector<Span> spans_;
    std::size_t kept_ = 0;
    std::size_t span_count_ = 0;
    bool in_span_ = false;
  };

  // Works out row `rows` and keeps its spans; out of memory, keeps none of
  // them.
  void add_row(SpanRow& row) {
    const std::size_t quads_before = quads.size();
    try {
      row.start();
      sampled_strength_row(tile, sampling, rows, width, row);
      row.add_to(*this);
      row_ends.push_back(quads.size());
    } catch (const std::exception&) {
      quads.resize(quads_before);
      throw;
    }
    ++rows;
  }

  // Works out the rows up to `end`. A large part is split in two, the later
  // half worked out on a thread of its own into a layer that starts at its
  // first row and is then appended here.
  void add_rows(std::uint32_t end) {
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
      crypto::Helpers helper = crypto::Helpers::start(1, [&later, end](std::size_t) {
        try {
          SpanRow row(later.width);
          while (later.rows < end) later.add_row(row);
        } catch (const std::exception&) {
          // Out of memory: the rows it has kept stand, and those after
          // them are worked out below or as each page is laid.
        }
      });
      SpanRow row(width);
      while (rows < middle) add_row(row);
      // A helper that had not started by now never will: its rows are
      // worked out here.
      helper.wait();
      append(later);
      while (rows < end) add_row(row);
      return;
    }
    SpanRow row(width);
    while (rows < end) add_row(row);
  }

  // The rows of `later`, which starts where this layer ends.
  void append(const Layer& later) {
    const std::size_t quads_before = quads.size();
    quads.insert(quads.end(), later.quads.begin(), later.quads.end());
    for (const std::size_t row_end : later.row_ends) row_ends.push_back(row_end + quads_before);
    rows = later.rows;
  }

  // Rows [first, end) of the page; rows past the kept ones (a page too large
  // to keep its layer) are worked out as they are laid. `in_cache`: the rows
  // were just drawn, and are still in the cache.
  void apply(PageImage& page, std::uint32_t first, std::uint32_t end, bool in_cache) const {
    const std::size_t row_bytes = std::size_t{page.width} * 4;
    const std::uint32_t kept_end = std::min(end, rows);
    if (first < kept_end) {
      std::size_t quad = first == 0 ? 0 : row_ends[first - 1];
      // A large page drawn whole has left the caches by the time it is
      // marked, and its quads, a row apart, are too scattered for the
      // processor to see them coming: each quad's line would be waited for
      // in turn, its stores queued behind it. The line of the quad `lead`
      // quads on is asked for ahead, so that many are on their way at once.
      constexpr std::size_t lead = 16;
      const std::size_t quads_end = in_cache ? quad : row_ends[kept_end - 1];
      std::size_t ahead = quad;
      std::uint32_t ahead_row = first;
      auto fetch_ahead = [&] {
        if (ahead >= quads_end) return;
        while (ahead >= row_ends[ahead_row]) ++ahead_row;
        __builtin_prefetch(
            page.pixels.data() + ahead_row * row_bytes + std::size_t{quads[ahead].place & quad_x_bits} * 4, 1);
        ++ahead;
      };
      for (std::size_t i = 0; i < lead; ++i) fetch_ahead();
      // Only a row's last quad can reach past its end.
      const std::uint32_t whole_below = page.width & ~3U;
      for (std::uint32_t y = first; y < kept_end; ++y) {
        std::uint8_t* row = page.pixels.data() + y * row_bytes;
        for (; quad < row_ends[y]; ++quad) {
          if (!in_cache) fetch_ahead();
          const InkedQuad& q = quads[quad];
          const std::uint32_t x = q.place & quad_x_bits;
          if (x < whole_below) {
            composite_quad(row + std::size_t{x} * 4, q);
          } else {
            composite_quad_part(row + std::size_t{x} * 4, q, page.width - x);
          }
        }
      }
    }
    if (end <= rows) return;
    std::vector<float> scratch(width);
    for (std::uint32_t y = std::max(first, rows); y < end; ++y) {
      sampled_strength_row(tile, sampling, y, width, scratch.data());
      composite_row(page.pixels.data() + y * row_bytes, scratch.data(), width);
    }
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
  layer_for(page.width, page.height)->apply(page, 0, page.height, false);
}

void Watermark::apply_rows(PageImage& page, std::uint32_t first, std::uint32_t end) const {
  if (lines_.empty() || page.width == 0 || page.height == 0 || first >= end) return;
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

std::shared_ptr<const Watermark::Layer> Watermark::layer_for(std::uint32_t width, std::uint32_t height) const {
  // A very wide and tall page keeps only the tile: its rows are worked out
  // for each page instead.
  const bool keep_rows = std::size_t{width} * height <= most_layer_pixels;
  std::lock_guard hold(lock_);
  const bool same_width = layer_ && layer_->width == width;
  if (same_width && (layer_->rows >= height || !keep_rows)) return layer_;
  // A new width starts again; a taller page of the same width keeps the
  // rows already worked out.
  auto grown = std::make_shared<Layer>();
  grown->width = width;
  if (same_width) {
    grown->tile = layer_->tile;
    grown->sampling = layer_->sampling;
    grown->rows = layer_->rows;
    grown->quads = layer_->quads;
    grown->row_ends = layer_->row_ends;
  } else {
    grown->tile = draw_tile(lines_, width);
    grown->sampling = make_sampling(grown->tile);
  }
  if (keep_rows) grown->add_rows(height);
  layer_ = std::move(grown);
  return layer_;
}

void apply_watermark(PageImage& page, const std::vector<std::string>& lines) {
  if (lines.empty() || page.width == 0 || page.height == 0) return;
  apply_by_rows(page, lines);
}

}  // namespace tuq::viewer
