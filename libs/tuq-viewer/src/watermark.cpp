#include "tuq/viewer/watermark.hpp"

#include <algorithm>
#include <cmath>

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

std::uint8_t blend(std::uint8_t value, float ink, float s) {
  float v = static_cast<float>(value);
  float mixed = std::round(v + (ink - v) * s);  // halves away from zero
  return static_cast<std::uint8_t>(std::clamp(mixed, 0.0F, 255.0F));
}

}  // namespace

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

void apply_watermark(PageImage& page, const std::vector<std::string>& lines) {
  if (lines.empty() || page.width == 0 || page.height == 0) return;
  WatermarkStep step = watermark_step(page.width);
  const auto [tile_width, tile_height] = watermark_tile_size(lines, page.width);
  crypto::WipingBytes tile(tile_width * tile_height, 0);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    draw_text(tile, tile_width, step.margin, step.margin + static_cast<long>(i) * step.line_height, lines[i],
              step.font_size);
  }
  const auto tw = static_cast<float>(tile_width);
  const auto th = static_cast<float>(tile_height);
  auto at = [&](std::size_t x, std::size_t y) { return static_cast<float>(tile[y * tile_width + x]) / 255.0F; };
  for (std::uint32_t y = 0; y < page.height; ++y) {
    for (std::uint32_t x = 0; x < page.width; ++x) {
      const auto fx_page = static_cast<float>(x);
      const auto fy_page = static_cast<float>(y);
      float tx = std::fmod(fx_page * angle_cos - fy_page * angle_sin, tw);
      float ty = std::fmod(fx_page * angle_sin + fy_page * angle_cos, th);
      if (tx < 0.0F) tx += tw;
      float floor_x = std::floor(tx);
      float floor_y = std::floor(ty);
      std::size_t x0 = static_cast<std::size_t>(floor_x) % tile_width;
      std::size_t y0 = static_cast<std::size_t>(floor_y) % tile_height;
      std::size_t x1 = x0 + 1 == tile_width ? 0 : x0 + 1;
      std::size_t y1 = y0 + 1 == tile_height ? 0 : y0 + 1;
      float fx = tx - floor_x;
      float fy = ty - floor_y;
      float top = at(x0, y0) * (1.0F - fx) + at(x1, y0) * fx;
      float bottom = at(x0, y1) * (1.0F - fx) + at(x1, y1) * fx;
      float s = strength * (top * (1.0F - fy) + bottom * fy);
      if (s == 0.0F) continue;
      std::uint8_t* pixel = page.pixels.data() + (static_cast<std::size_t>(y) * page.width + x) * 4;
      unsigned score = 3U * pixel[0] + 6U * pixel[1] + pixel[2];
      float ink = score >= light_threshold ? ink_on_light : ink_on_dark;
      for (int c = 0; c < 3; ++c) pixel[c] = blend(pixel[c], ink, s);
    }
  }
}

}  // namespace tuq::viewer
