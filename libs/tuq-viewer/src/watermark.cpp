#include "tuq/viewer/watermark.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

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
  Tile tile{tile_width, tile_height, crypto::WipingBytes(tile_width * tile_height, 0)};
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
// a white pixel's colours.
std::uint8_t white_mixed(float s) {
  std::uint8_t pixel[4] = {255, 255, 255, 255};
  composite_pixel(pixel, s);
  return pixel[0];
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

  // Works out row `rows` from `scratch` (width floats) and keeps its spans.
  void add_row(float* scratch) {
    strength_row(tile, rows, width, scratch);
    for (std::uint32_t x = 0; x < width;) {
      if (scratch[x] == 0.0F) {
        ++x;
        continue;
      }
      Span span{x, 0, strengths.size()};
      for (; x < width && scratch[x] != 0.0F; ++x) {
        strengths.push_back(scratch[x]);
        on_white.push_back(white_mixed(scratch[x]));
      }
      span.count = x - span.x;
      spans.push_back(span);
    }
    row_ends.push_back(spans.size());
    ++rows;
  }

  // Rows [first, end) of the page; rows past the kept ones (a page too large
  // to keep its layer) are worked out as they are laid.
  void apply(PageImage& page, std::uint32_t first, std::uint32_t end) const {
    const std::size_t row_bytes = std::size_t{page.width} * 4;
    const std::uint32_t kept_end = std::min(end, rows);
    if (first < kept_end) {
      std::size_t span = first == 0 ? 0 : row_ends[first - 1];
      for (std::uint32_t y = first; y < kept_end; ++y) {
        std::uint8_t* row = page.pixels.data() + y * row_bytes;
        for (; span < row_ends[y]; ++span) {
          const Span& s = spans[span];
          composite_span(row + std::size_t{s.x} * 4, strengths.data() + s.first, on_white.data() + s.first, s.count);
        }
      }
    }
    if (end <= rows) return;
    std::vector<float> scratch(width);
    for (std::uint32_t y = std::max(first, rows); y < end; ++y) {
      strength_row(tile, y, width, scratch.data());
      composite_row(page.pixels.data() + y * row_bytes, scratch.data(), width);
    }
  }
};

WatermarkStep watermark_step(std::uint32_t page_width) noexcept {
  if (page_width < 600) return {0, 36, 7, 18};
  if (page_width < 1000) return {1, 44, 9, 22};
  if (page_width < 1800) return {2, 52, 11, 26};
  return {3, 68, 14, 34};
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
    grown->rows = layer_->rows;
    grown->strengths = layer_->strengths;
    grown->on_white = layer_->on_white;
    grown->spans = layer_->spans;
    grown->row_ends = layer_->row_ends;
  } else {
    grown->tile = draw_tile(lines_, width);
  }
  if (keep_rows) {
    std::vector<float> scratch(width);
    while (grown->rows < height) grown->add_row(scratch.data());
  }
  layer_ = std::move(grown);
  return layer_;
}

void apply_watermark(PageImage& page, const std::vector<std::string>& lines) {
  if (lines.empty() || page.width == 0 || page.height == 0) return;
  apply_by_rows(page, lines);
}

}  // namespace tuq::viewer
