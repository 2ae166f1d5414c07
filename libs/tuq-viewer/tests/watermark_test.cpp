#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tuq/viewer/watermark.hpp"

namespace tuq::viewer {
namespace {

const std::vector<std::string> lines = {"viewer@example.com", "2023-11-14 22:13 UTC", "file 0a1b2c3d"};

PageImage plain_page(std::uint32_t width, std::uint32_t height, std::uint8_t grey, std::uint8_t alpha = 255) {
  PageImage page{width, height, crypto::WipingBytes(static_cast<std::size_t>(width) * height * 4, grey)};
  for (std::size_t i = 3; i < page.pixels.size(); i += 4) page.pixels[i] = alpha;
  return page;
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
    std::uint8_t lowest;   // what full coverage gives
    std::uint8_t highest;
  };
  const Case cases[] = {
      {"white darkens at most to 208", 255, 208, 255},
      {"black lightens at most to 47", 0, 0, 47},
      {"mid-grey counts as dark and lightens", 128, 128, 149},
  };
  for (const Case& c : cases) {
    PageImage page = plain_page(816, 600, c.grey, 77);
    apply_watermark(page, lines);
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
  apply_watermark(page, lines);
  EXPECT_EQ(page.pixels[0], 255) << "the corner samples the tile's margin";

  PageImage untouched = plain_page(816, 100, 200);
  apply_watermark(untouched, {});
  EXPECT_TRUE(std::all_of(untouched.pixels.begin(), untouched.pixels.end(), [](std::uint8_t v) { return v == 200 || v == 255; }));
  PageImage empty{0, 0, {}};
  apply_watermark(empty, lines);
  EXPECT_TRUE(empty.pixels.empty());
}

}  // namespace
}  // namespace tuq::viewer
