#include "tuq/viewer/watermark.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <system_error>
#include <thread>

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
// repeats; and for each cell (the four texels a pixel
// whose tile position lies in it is sampled between) how far it lies from
// the nearest inked cell, on the repeated tile, in whole cells along either
// axis; 0 for a cell that touches ink. Most of a page lies between the
// strokes, and a row's path through the tile steps over such cells many
// pixels at a time instead of sampling each.
struct Sampling {
  static constexpr std::uint8_t farthest = 255;
  std::vector<float> levels;
  std::vector<std::uint8_t> distance;
};

// Each cell of a `w` by `h` tile, repeated every way, given its distance
// from the nearest cell at 0, along the farther axis, up to
// `Sampling::farthest`: the cells reached are grown by their eight
// neighbours one step at a time, a row's cells as the bits of whole words,
// so that each step is a few operations a word, not a test a cell.
void spread_distances(std::vector<std::uint8_t>& distance, std::size_t w, std::size_t h) {
  constexpr std::size_t bits = 64;
  const std::size_t words = (w + bits - 1) / bits;
  const std::uint64_t last_word = w % bits == 0 ? ~std::uint64_t{0} : (std::uint64_t{1} << (w % bits)) - 1;
  auto has = [](const std::uint64_t* row, std::size_t x) { return (row[x / bits] >> (x % bits) & 1) != 0; };
  std::vector<std::uint64_t> reached(h * words);
  std::vector<std::uint64_t> across(h * words);
  std::vector<std::uint64_t> grown(h * words);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      if (distance[y * w + x] == 0) reached[y * words + x / bits] |= std::uint64_t{1} << (x % bits);
    }
  }
  for (std::uint8_t step = 1; step < Sampling::farthest; ++step) {
    // Each row with its cells one to the left and one to the right; a
    // row's ends are neighbours.
    for (std::size_t y = 0; y < h; ++y) {
      const std::uint64_t* in = reached.data() + y * words;
      std::uint64_t* out = across.data() + y * words;
      for (std::size_t i = 0; i < words; ++i) {
        const std::uint64_t from_left = in[i] << 1 | (i > 0 ? in[i - 1] >> (bits - 1) : 0);
        const std::uint64_t from_right = in[i] >> 1 | (i + 1 < words ? in[i + 1] << (bits - 1) : 0);
        out[i] = in[i] | from_left | from_right;
      }
      if (has(in, w - 1)) out[0] |= 1;
      if (has(in, 0)) out[(w - 1) / bits] |= std::uint64_t{1} << ((w - 1) % bits);
      out[words - 1] &= last_word;
    }
    // Then with the rows above and below; the tile's top and bottom rows
    // are neighbours.
    for (std::size_t y = 0; y < h; ++y) {
      const std::uint64_t* above = across.data() + (y == 0 ? h - 1 : y - 1) * words;
      const std::uint64_t* row = across.data() + y * words;
      const std::uint64_t* below = across.data() + (y + 1 == h ? 0 : y + 1) * words;
      for (std::size_t i = 0; i < words; ++i) grown[y * words + i] = above[i] | row[i] | below[i];
    }
    bool grew = false;
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t i = 0; i < words; ++i) {
        for (std::uint64_t fresh = grown[y * words + i] & ~reached[y * words + i]; fresh != 0; fresh &= fresh - 1) {
          distance[y * w + i * bits + static_cast<std::size_t>(std::countr_zero(fresh))] = step;
          grew = true;
        }
      }
    }
    if (!grew) return;
    reached.swap(grown);
  }
}

Sampling make_sampling(const Tile& tile) {
  const std::size_t w = tile.width;
  const std::size_t h = tile.height;
  Sampling sampling{.levels = std::vector<float>((w + 1) * (h + 1)),
                    .distance = std::vector<std::uint8_t>(w * h, Sampling::farthest)};
  for (std::size_t y = 0; y <= h; ++y) {
    for (std::size_t x = 0; x <= w; ++x)
      sampling.levels[y * (w + 1) + x] = static_cast<float>(tile.coverage[(y % h) * w + x % w]) / 255.0F;
  }
  for (std::size_t y = 0; y < h; ++y) {
    const std::size_t below = y + 1 == h ? 0 : y + 1;
    for (std::size_t x = 0; x < w; ++x) {
      const std::size_t right = x + 1 == w ? 0 : x + 1;
      if ((tile.coverage[y * w + x] | tile.coverage[y * w + right] | tile.coverage[below * w + x] |
           tile.coverage[below * w + right]) != 0) {
        sampling.distance[y * w + x] = 0;
      }
    }
  }
  spread_distances(sampling.distance, w, h);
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

// `strength_row`'s values, float for float, for a kept layer, the tile
// places of four pixels at a time. A pixel whose cell is `d` cells from ink
// has nothing there, and neither have the next pixels while their path
// (0.87 of a cell per pixel along either axis, give or take the rounding of
// the positions, `slack`) cannot reach an inked cell: those are given as
// nothing without being sampled. The row goes to `emit` from left to right:
// `emit.nothing(x, end)` for pixels known to receive nothing, and
// `emit.sampled(x, strengths, count)` for `count` pixels sampled.
template <typename Emit>
void sampled_strength_row(const Tile& tile, const Sampling& sampling, std::uint32_t y, std::uint32_t width,
                          Emit& emit) {
  const auto tw = static_cast<float>(tile.width);
  const auto th = static_cast<float>(tile.height);
  const float inverse_w = 1.0F / tw;
  const float inverse_h = 1.0F / th;
  const auto fy_page = static_cast<float>(y);
  const float across = fy_page * angle_sin;
  const float down = fy_page * angle_cos;
  // Positions are below width + y in size; each is off its exact value by
  // at most half a unit in the last place, twice over.
  const float largest = static_cast<float>(width) + fy_page + 1.0F;
  const float slack = 4.0F * (std::nextafter(largest, 2.0F * largest) - largest) + 0.01F;
  constexpr float pixels_per_cell = 1.149F;  // a little under 1 / 0.87
  const float* levels = sampling.levels.data();
  const std::size_t across_levels = tile.width + 1;
  const std::size_t w = tile.width;
  const std::size_t h = tile.height;
  const auto wide = static_cast<std::int32_t>(w);
  const auto tall = static_cast<std::int32_t>(h);
  for (std::uint32_t x = 0; x < width;) {
    const auto fx = static_cast<float>(x);
    const Quad xs = {fx, fx + 1.0F, fx + 2.0F, fx + 3.0F};
    const Quad txs = tile_place(xs * angle_cos - across, tw, inverse_w);
    const Quad tys = tile_place(xs * angle_sin + down, th, inverse_h);
    // Places are not negative: truncation is their floor.
    WholeQuad x0 = __builtin_convertvector(txs, WholeQuad);
    WholeQuad y0 = __builtin_convertvector(tys, WholeQuad);
    const Quad dx = txs - __builtin_convertvector(x0, Quad);
    const Quad dy = tys - __builtin_convertvector(y0, Quad);
    x0 = x0 >= wide ? x0 - wide : x0;
    y0 = y0 >= tall ? y0 - tall : y0;
    // Far from ink, the first of the four says how far the row may step.
    const std::uint8_t distance =
        sampling.distance[static_cast<std::size_t>(y0[0]) * w + static_cast<std::size_t>(x0[0])];
    if (distance >= 3) {
      const float reach = (static_cast<float>(distance) - 1.0F - slack) * pixels_per_cell;
      const auto clear = reach >= 1.0F ? static_cast<std::uint32_t>(reach) : 0;
      const auto next = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{x} + 1 + clear, width));
      emit.nothing(x, next);
      x = next;
      continue;
    }
    Quad l00;
    Quad l10;
    Quad l01;
    Quad l11;
    for (int lane = 0; lane < 4; ++lane) {
      const float* cell =
          levels + static_cast<std::size_t>(y0[lane]) * across_levels + static_cast<std::size_t>(x0[lane]);
      l00[lane] = cell[0];
      l10[lane] = cell[1];
      l01[lane] = cell[across_levels];
      l11[lane] = cell[across_levels + 1];
    }
    const Quad top = l00 * (1.0F - dx) + l10 * dx;
    const Quad bottom = l01 * (1.0F - dx) + l11 * dx;
    const Quad strengths = strength * (top * (1.0F - dy) + bottom * dy);
    const std::uint32_t count = std::min(4U, width - x);
    emit.sampled(x, strengths, count);
    x += count;
  }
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

// Lays one row's strengths over one row of pixels.
void composite_row(std::uint8_t* pixel, const float* strengths, std::uint32_t width) {
  for (std::uint32_t x = 0; x < width; ++x, pixel += 4) {
    if (strengths[x] != 0.0F) composite_pixel(pixel, strengths[x]);
  }
}

// The same over a span of a kept layer, which knows what each of its pixels
// makes of white paper: most of a page is paper, and it takes that at once.
void composite_span(std::uint8_t* pixel, const float* strengths, const std::uint8_t* on_white, std::uint32_t count) {
  constexpr std::uint32_t colours = std::endian::native == std::endian::little ? 0x00FFFFFFU : 0xFFFFFF00U;
  for (std::uint32_t x = 0; x < count; ++x, pixel += 4) {
    std::uint32_t word = 0;
    std::memcpy(&word, pixel, sizeof word);
    if ((word & colours) == colours) {
      pixel[0] = pixel[1] = pixel[2] = on_white[x];
    } else {
      composite_pixel(pixel, strengths[x]);
    }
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

}  // namespace

// What each page of one width receives, kept only where it is not zero:
// most of a page lies between the lines' strokes and receives nothing, so
// compositing reads and visits only the inked spans of each row.
struct Watermark::Layer {
  struct Span {
    std::uint32_t x = 0;
    std::uint32_t count = 0;
    std::size_t first = 0;  // into `strengths`
  };
  std::uint32_t width = 0;
  std::uint32_t rows = 0;
  Tile tile;
  Sampling sampling;
  std::vector<float> strengths;        // the spans' strengths, span after span
  std::vector<std::uint8_t> on_white;  // what each of them makes of white paper
  std::vector<Span> spans;             // row after row, left to right
  std::vector<std::size_t> row_ends;   // one past each row's last span

  Layer() = default;
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;
  ~Layer() {
    crypto::wipe(
        crypto::MutableByteView(reinterpret_cast<std::uint8_t*>(strengths.data()), strengths.size() * sizeof(float)));
    crypto::wipe(crypto::MutableByteView(reinterpret_cast<std::uint8_t*>(spans.data()), spans.size() * sizeof(Span)));
    crypto::wipe(crypto::MutableByteView(on_white.data(), on_white.size()));
  }

  // A row's strengths kept as its spans as they are sampled: the pixels
  // that receive nothing are never written out to be looked for again.
  struct SpanOut {
    Layer& layer;
    bool in_span = false;
    void nothing(std::uint32_t, std::uint32_t) { in_span = false; }
    void sampled(std::uint32_t x, Quad sampled_strengths, std::uint32_t count) {
      for (std::uint32_t lane = 0; lane < count; ++lane) {
        const float value = sampled_strengths[lane];
        if (value == 0.0F) {
          in_span = false;
          continue;
        }
        if (!in_span) {
          layer.spans.push_back(Span{.x = x + lane, .count = 0, .first = layer.strengths.size()});
          in_span = true;
        }
        ++layer.spans.back().count;
        layer.strengths.push_back(value);
        layer.on_white.push_back(white_mixed(value));
      }
    }
  };

  // Works out row `rows` and keeps its spans; out of memory, keeps none of
  // them.
  void add_row() {
    const std::size_t spans_before = spans.size();
    const std::size_t strengths_before = strengths.size();
    try {
      SpanOut emit{.layer = *this};
      sampled_strength_row(tile, sampling, rows, width, emit);
      row_ends.push_back(spans.size());
    } catch (const std::exception&) {
      spans.resize(spans_before);
      strengths.resize(strengths_before);
      on_white.resize(strengths_before);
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
      try {
        std::jthread helper([&later, end] {
          try {
            while (later.rows < end) later.add_row();
          } catch (const std::exception&) {
            // Out of memory: the rows it has kept stand, and those after
            // them are worked out as each page is laid.
          }
        });
        while (rows < middle) add_row();
        helper.join();
        append(later);
        return;
      } catch (const std::system_error&) {
        // Without a second thread the rows are worked out here alone.
      }
    }
    while (rows < end) add_row();
  }

  // The rows of `later`, which starts where this layer ends.
  void append(const Layer& later) {
    const std::size_t strengths_before = strengths.size();
    const std::size_t spans_before = spans.size();
    strengths.insert(strengths.end(), later.strengths.begin(), later.strengths.end());
    on_white.insert(on_white.end(), later.on_white.begin(), later.on_white.end());
    for (Span span : later.spans) {
      span.first += strengths_before;
      spans.push_back(span);
    }
    for (const std::size_t row_end : later.row_ends) row_ends.push_back(row_end + spans_before);
    rows = later.rows;
  }

  // Rows [first, end) of the page; rows past the kept ones (a page too large
  // to keep its layer) are worked out as they are laid.
  void apply(PageImage& page, std::uint32_t first, std::uint32_t end) const {
    const std::size_t row_bytes = std::size_t{page.width} * 4;
    const std::uint32_t kept_end = std::min(end, rows);
    if (first < kept_end) {
      std::size_t span = first == 0 ? 0 : row_ends[first - 1];
      // A large page has left the caches by the time it is drawn, and its
      // spans, a few pixels each and a row apart, are too scattered for the
      // processor to see them coming: each span's line would be waited for
      // in turn, its stores queued behind it. The line of the span `lead`
      // spans on is asked for ahead, so that many are on their way at once.
      constexpr std::size_t lead = 16;
      const std::size_t spans_end = row_ends[kept_end - 1];
      std::size_t ahead = span;
      std::uint32_t ahead_row = first;
      auto fetch_ahead = [&] {
        if (ahead >= spans_end) return;
        while (ahead >= row_ends[ahead_row]) ++ahead_row;
        __builtin_prefetch(page.pixels.data() + ahead_row * row_bytes + std::size_t{spans[ahead].x} * 4, 1);
        ++ahead;
      };
      for (std::size_t i = 0; i < lead; ++i) fetch_ahead();
      for (std::uint32_t y = first; y < kept_end; ++y) {
        std::uint8_t* row = page.pixels.data() + y * row_bytes;
        for (; span < row_ends[y]; ++span) {
          fetch_ahead();
          const Span& s = spans[span];
          composite_span(row + std::size_t{s.x} * 4, strengths.data() + s.first, on_white.data() + s.first, s.count);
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

void Watermark::apply(PageImage& page) const { apply_rows(page, 0, page.height); }

void Watermark::apply_rows(PageImage& page, std::uint32_t first, std::uint32_t end) const {
  if (lines_.empty() || page.width == 0 || page.height == 0 || first >= end) return;
  layer_for(page.width, page.height)->apply(page, first, std::min(end, page.height));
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
    grown->strengths = layer_->strengths;
    grown->on_white = layer_->on_white;
    grown->spans = layer_->spans;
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
