#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "tuq/viewer/font.hpp"
#include "tuq/viewer/watermark.hpp"

namespace tuq::viewer {
namespace {

const std::vector<std::string> watermark_lines = {"viewer@example.com", "2023-11-14 22:13 UTC", "file 0a1b2c3d"};

PageImage plain_page(std::uint32_t width, std::uint32_t height, std::uint8_t grey, std::uint8_t alpha = 255) {
  PageImage page{width, height, crypto::WipingBytes(static_cast<std::size_t>(width) * height * 4, grey)};
  for (std::size_t i = 3; i < page.pixels.size(); i += 4) page.pixels[i] = alpha;
  return page;
}

// The first watermark, sampled afresh for every pixel in float: what the kept
// layer and its fixed-point mixing must reproduce pixel for pixel.
void reference_watermark(PageImage& page, const std::vector<std::string>& marks) {
  if (marks.empty() || page.width == 0 || page.height == 0) return;
  WatermarkStep step = watermark_step(page.width);
  const auto [tile_width, tile_height] = watermark_tile_size(marks, page.width);
  crypto::WipingBytes tile(tile_width * tile_height, 0);
  for (std::size_t i = 0; i < marks.size(); ++i) {
    draw_text(tile, tile_width, step.margin, step.margin + static_cast<long>(i) * step.line_height, marks[i],
              step.font_size);
  }
  const auto tw = static_cast<float>(tile_width);
  const auto th = static_cast<float>(tile_height);
  auto at = [&](std::size_t x, std::size_t y) { return static_cast<float>(tile[y * tile_width + x]) / 255.0F; };
  auto blend = [](std::uint8_t value, float ink, float s) {
    float v = static_cast<float>(value);
    float mixed = std::round(v + (ink - v) * s);
    return static_cast<std::uint8_t>(std::clamp(mixed, 0.0F, 255.0F));
  };
  for (std::uint32_t y = 0; y < page.height; ++y) {
    for (std::uint32_t x = 0; x < page.width; ++x) {
      const auto fx_page = static_cast<float>(x);
      const auto fy_page = static_cast<float>(y);
      float tx = std::fmod(fx_page * 0.8660254F - fy_page * 0.5F, tw);
      float ty = std::fmod(fx_page * 0.5F + fy_page * 0.8660254F, th);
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
      float s = 0.2F * (top * (1.0F - fy) + bottom * fy);
      if (s == 0.0F) continue;
      std::uint8_t* pixel = page.pixels.data() + (static_cast<std::size_t>(y) * page.width + x) * 4;
      unsigned score = 3U * pixel[0] + 6U * pixel[1] + pixel[2];
      float ink = score >= 1410 ? 20.0F : 235.0F;
      for (int c = 0; c < 3; ++c) pixel[c] = blend(pixel[c], ink, s);
    }
  }
}

// Every channel value on every ink side: a pattern that runs through all 256
// levels per channel at different rates, so that light and dark pixels sit
// under every part of the glyphs.
PageImage patterned_page(std::uint32_t width, std::uint32_t height) {
  PageImage page{width, height, crypto::WipingBytes(static_cast<std::size_t>(width) * height * 4, 255)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* pixel = page.pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
      pixel[0] = static_cast<std::uint8_t>(x * 7 + y * 3);
      pixel[1] = static_cast<std::uint8_t>(x + y * 5);
      pixel[2] = static_cast<std::uint8_t>((x * y) >> 3);
    }
  }
  return page;
}

// The pattern on a chequer of white paper, which a kept layer marks by a
// path of its own.
PageImage papered_page(std::uint32_t width, std::uint32_t height) {
  PageImage page = patterned_page(width, height);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      if ((x / 16 + y / 16) % 2 != 0) continue;
      std::uint8_t* pixel = page.pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
      pixel[0] = pixel[1] = pixel[2] = 255;
    }
  }
  return page;
}

std::size_t differing_pixels(const PageImage& a, const PageImage& b) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < a.pixels.size(); i += 4) {
    count += !std::equal(a.pixels.begin() + static_cast<std::ptrdiff_t>(i),
                         a.pixels.begin() + static_cast<std::ptrdiff_t>(i + 4),
                         b.pixels.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return count;
}

TEST(Watermark, SamePixelsAsSamplingEveryPixel) {
  struct Case {
    std::uint32_t width;
    std::uint32_t height;
  };
  // One size for every step of the lettering, odd sizes included.
  const Case cases[] = {{64, 90}, {333, 431}, {816, 1056}, {1224, 900}, {2048, 700}};
  Watermark kept(watermark_lines);
  for (auto* make_page : {patterned_page, papered_page}) {
    for (const Case& c : cases) {
      PageImage expected = make_page(c.width, c.height);
      reference_watermark(expected, watermark_lines);
      PageImage alone = make_page(c.width, c.height);
      apply_watermark(alone, watermark_lines);
      EXPECT_EQ(differing_pixels(alone, expected), 0U) << c.width << " x " << c.height;
      // Twice through the view's layer: made for this width, then reused.
      for (int pass = 0; pass < 2; ++pass) {
        PageImage marked = make_page(c.width, c.height);
        kept.apply(marked);
        EXPECT_EQ(differing_pixels(marked, expected), 0U) << c.width << " x " << c.height << " pass " << pass;
      }
    }
  }
}

TEST(Watermark, LayerFollowsWidthAndHeight) {
  // A short page first, then a taller one of the same width (the layer
  // grows), then a narrower one and back: each as if sampled afresh.
  struct Case {
    std::uint32_t width;
    std::uint32_t height;
  };
  const Case order[] = {{816, 200}, {816, 1100}, {816, 700}, {640, 900}, {816, 1100}};
  Watermark kept(watermark_lines);
  for (const Case& c : order) {
    PageImage expected = patterned_page(c.width, c.height);
    reference_watermark(expected, watermark_lines);
    PageImage marked = patterned_page(c.width, c.height);
    kept.apply(marked);
    EXPECT_EQ(differing_pixels(marked, expected), 0U) << c.width << " x " << c.height;
  }
}

// A page marked band by band, as a PDF page is while it is laid over white,
// has the same pixels as one marked whole: also past the rows a short page
// kept, and on a page too large for its layer to be kept at all.
TEST(Watermark, BandByBandIsTheWholePage) {
  struct Case {
    const char* what;
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t band;
  };
  const Case cases[] = {{"bands of 16", 816, 1056, 16},
                        {"bands of 7", 816, 1056, 7},
                        {"taller than the kept rows", 816, 1500, 16},
                        {"too large to keep", 4096, 4097, 64}};
  Watermark kept(watermark_lines);
  for (const Case& c : cases) {
    PageImage expected = patterned_page(c.width, c.height);
    apply_watermark(expected, watermark_lines);
    PageImage banded = patterned_page(c.width, c.height);
    for (std::uint32_t first = 0; first < c.height; first += c.band) kept.apply_rows(banded, first, first + c.band);
    EXPECT_EQ(differing_pixels(banded, expected), 0U) << c.what;
  }
}

TEST(Watermark, StepByPageWidth) {
  struct Case {
    std::uint32_t width;
    int font_size;
  };
  const Case cases[] = {{599, 0}, {600, 1}, {999, 1}, {1000, 2}, {1799, 2}, {1800, 3}, {4096, 3}};
  for (const Case& c : cases) EXPECT_EQ(watermark_step(c.width).font_size, c.font_size) << c.width;
  const std::vector<std::string> thirty = {std::string(30, 'a'), "b", "\xc3\xa9t\xc3\xa9"};
  EXPECT_EQ(watermark_tile_size(thirty, 816), (std::pair<std::size_t, std::size_t>(358, 154)));
}

TEST(Watermark, InkAndStrength) {
  struct Case {
    const char* what;
    std::uint8_t grey;
    std::uint8_t lowest;  // what full coverage gives
    std::uint8_t highest;
  };
  const Case cases[] = {
      {"white darkens at most to 208", 255, 208, 255},
      {"black lightens at most to 47", 0, 0, 47},
      {"mid-grey counts as dark and lightens", 128, 128, 149},
  };
  for (const Case& c : cases) {
    PageImage page = plain_page(816, 600, c.grey, 77);
    apply_watermark(page, watermark_lines);
    std::uint8_t low = 255;
    std::uint8_t high = 0;
    bool changed = false;
    for (std::size_t i = 0; i < page.pixels.size(); i += 4) {
      ASSERT_EQ(page.pixels[i], page.pixels[i + 1]);
      ASSERT_EQ(page.pixels[i + 3], 77) << "alpha is left alone";
      low = std::min(low, page.pixels[i]);
      high = std::max(high, page.pixels[i]);
      changed = changed || page.pixels[i] != c.grey;
    }
    EXPECT_TRUE(changed) << c.what;
    EXPECT_GE(low, c.lowest) << c.what;
    EXPECT_LE(high, c.highest) << c.what;
  }
  // Somewhere the glyphs are solid enough to reach the full strength.
  PageImage white = plain_page(2400, 1200, 255);
  apply_watermark(white, {"MMMM", "HHHH", "####"});
  std::uint8_t low = 255;
  for (std::size_t i = 0; i < white.pixels.size(); i += 4) low = std::min(low, white.pixels[i]);
  EXPECT_EQ(low, 208);
}

TEST(Watermark, LeavesAloneWhatItShould) {
  PageImage page = plain_page(816, 100, 255);
  apply_watermark(page, watermark_lines);
  EXPECT_EQ(page.pixels[0], 255) << "the corner samples the tile's margin";

  PageImage untouched = plain_page(816, 100, 200);
  apply_watermark(untouched, {});
  EXPECT_TRUE(std::all_of(untouched.pixels.begin(), untouched.pixels.end(),
                          [](std::uint8_t v) { return v == 200 || v == 255; }));
  PageImage empty{0, 0, {}};
  apply_watermark(empty, watermark_lines);
  EXPECT_TRUE(empty.pixels.empty());
}

}  // namespace
}  // namespace tuq::viewer
