/*
 * Checks the path from raw bytes to a drawn page: text is opened into wrapped rows, rows are
 * counted into pages, and a page is rendered to four-byte pixels. The font tests read the glyph
 * coverage tables directly, then draw into small buffers, so a fault there can be told from one in
 * page rendering. Glyph coverage is one byte per pixel, stored row by row at the width of the
 * size's advance. The expected numbers are tied to the layout and the font tables, so a change to
 * either needs new values here.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "tuq/viewer/error.hpp"
#include "tuq/viewer/font.hpp"
#include "tuq/viewer/text_document.hpp"

namespace tuq::viewer {
namespace {

using testing::wiping;

// A failed open gives no rows at all, while an empty text gives one empty row, so the two can't be
// confused. EXPECT doesn't leave the function, hence the separate return before the document is
// read.
std::vector<std::string> rows_of(const std::string& text) {
  auto document = open_text_document(wiping(text));
  EXPECT_TRUE(document) << fmt_viewer_error(document.error());
  std::vector<std::string> rows;
  if (!document) return rows;
  for (std::size_t i = 0; i < document->row_count(); ++i) rows.emplace_back(document->row(i));
  return rows;
}

// Session errors show their text unchanged; the other messages are wrapped in a fixed sentence.
TEST(ViewerError, Texts) {
  EXPECT_EQ(fmt_viewer_error(ViewerError::message("not UTF-8 text")), "this file can't be shown: not UTF-8 text");
  EXPECT_EQ(fmt_viewer_error(ViewerError::too_large("image size")), "this file is too large to show (image size)");
  EXPECT_EQ(fmt_viewer_error(ViewerError::no_such_page()), "no such page");
  EXPECT_EQ(fmt_viewer_error(ViewerError::session("not your view")), "not your view");
}

TEST(TextDocument, Rows) {
  const std::string a74(74, 'a');
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> rows;
  };
  // A row holds 74 characters. A tab followed by 71 letters makes 4 + 71 = 75, so one letter
  // wraps; exactly 148 makes two rows with no empty third. A final line feed ends its row without
  // opening another. The "b" after \x85 is a separate literal because it would otherwise be read
  // as part of the hex escape.
  const Case cases[] = {
      {"empty", "", {""}},
      {"only a byte-order mark", "\xEF\xBB\xBF", {""}},
      {"a final line feed", "a\nb\n", {"a", "b"}},
      {"carriage return and line feed", "a\r\nb", {"a", "b"}},
      {"a lone carriage return", "a\rb", {"ab"}},
      {"an empty line", "a\n\nb", {"a", "", "b"}},
      {"75 characters", a74 + "b", {a74, "b"}},
      {"148 characters", a74 + a74, {a74, a74}},
      {"tabs count four", "\t" + std::string(71, 'x'), {"    " + std::string(70, 'x'), "x"}},
      {"controls removed", std::string("a\x01\x7f") + "\xc2\x85" + "b", {"ab"}},
      {"characters, not bytes", std::string(74, 'x') + "\xc3\xa9", {std::string(74, 'x'), "\xc3\xa9"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rows_of(c.text), c.rows) << c.what;
  }
}

TEST(TextDocument, RowLimitAndEncoding) {
  std::string lines;
  // Each line feed ends one empty row, and 82,000 rows at 41 to a page fill exactly 2,000 pages.
  for (int i = 0; i < 82'000; ++i) lines += "\n";
  auto at_limit = open_text_document(wiping(lines));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->row_count(), 82'000u);
  EXPECT_EQ(at_limit->page_count(), 2'000u);
  // Three ways to reach row 82,001: another empty line, an unfinished last line, and wrapping
  // alone, with one character more than 82,000 full rows hold.
  for (std::string more : {lines + "\n", lines + "x", std::string(74 * 82'000 + 1, 'y')}) {
    auto over = open_text_document(wiping(more));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), ViewerError::too_large("pages"));
  }
  // The byte 0xFF can't occur in UTF-8.
  auto not_text = open_text_document(wiping(std::string("ab\xff")));
  ASSERT_FALSE(not_text);
  EXPECT_EQ(fmt_viewer_error(not_text.error()), "this file can't be shown: not UTF-8 text");
}

TEST(BuiltInFont, GlyphTableShape) {
  for (int size = 0; size < 4; ++size) {
    // Glyphs are told apart by address, not by content. Of the 224 codes from 0x20 to 0xFF, 35
    // share the question mark's entry (0x7F to 0x9F, 0xA0 and 0xAD), which leaves 189.
    std::set<const std::uint8_t*> distinct;
    for (char32_t c = 0x20; c <= 0xFF; ++c) distinct.insert(glyph_coverage(size, c).data());
    EXPECT_EQ(distinct.size(), 189u) << size;
    const std::uint8_t* question = glyph_coverage(size, U'?').data();
    for (char32_t c :
         {char32_t{0x7F}, char32_t{0x90}, char32_t{0xA0}, char32_t{0xAD}, char32_t{0x20AC}, char32_t{0x1F600}}) {
      EXPECT_EQ(glyph_coverage(size, c).data(), question) << size << " " << static_cast<unsigned>(c);
    }
    EXPECT_NE(glyph_coverage(size, U'\u00A1').data(), question);
  }
}

// Gives the first and last cell rows with any ink, counted from 0 at the top, or -1 for both when
// the glyph is blank.
std::pair<int, int> ink_rows(int size, char32_t c) {
  auto glyph = glyph_coverage(size, c);
  int advance = font_sizes[size].advance;
  int top = -1;
  int bottom = -1;
  for (int y = 0; y < font_sizes[size].cell_height; ++y) {
    for (int x = 0; x < advance; ++x) {
      if (glyph[static_cast<std::size_t>(y * advance + x)] != 0) {
        if (top < 0) top = y;
        bottom = y;
      }
    }
  }
  return {top, bottom};
}

TEST(BuiltInFont, WhereTheInkSits) {
  struct Case {
    int size;
    std::pair<int, int> a;
    std::pair<int, int> g;
    int lowest;
  };
  // In each size the lowest ink equals the bottom row of "g", so no glyph in the range reaches
  // below it.
  const Case cases[] = {
      {0, {3, 10}, {5, 13}, 13}, {1, {3, 13}, {6, 17}, 17}, {2, {4, 16}, {7, 21}, 21}, {3, {6, 22}, {10, 28}, 28}};
  for (const Case& c : cases) {
    EXPECT_EQ(ink_rows(c.size, U'A'), c.a) << c.size;
    EXPECT_EQ(ink_rows(c.size, U'g'), c.g) << c.size;
    int highest = 99;
    int lowest = 0;
    for (char32_t code = 0x21; code <= 0xFF; ++code) {
      auto rows = ink_rows(c.size, code);
      // A blank glyph's -1 would otherwise become the highest row.
      if (rows.first < 0) continue;
      highest = std::min(highest, rows.first);
      lowest = std::max(lowest, rows.second);
    }
    EXPECT_EQ(highest, 0) << c.size;
    EXPECT_EQ(lowest, c.lowest) << c.size;
    EXPECT_EQ(ink_rows(c.size, U' '), std::pair(-1, -1));
  }
}

TEST(BuiltInFont, DrawingClipsAndKeepsTheLargerInk) {
  std::vector<std::uint8_t> coverage(20 * 30, 0);
  draw_text(coverage, 20, 15, 25, "MM", 1);  // runs off the right and the bottom
  draw_text(coverage, 20, -5, -5, "M", 1);   // and off the top left
  // Drawing the same text again must change nothing: adding coverage instead of keeping the larger
  // value would darken the soft edges.
  std::vector<std::uint8_t> twice = coverage;
  draw_text(twice, 20, 15, 25, "MM", 1);
  EXPECT_EQ(twice, coverage);
  // One cell per character, outside the table a question mark.
  std::vector<std::uint8_t> euro(9 * 20, 0);
  std::vector<std::uint8_t> question(9 * 20, 0);
  draw_text(euro, 9, 0, 0, "\xE2\x82\xAC", 1);
  draw_text(question, 9, 0, 0, "?", 1);
  EXPECT_EQ(euro, question);
}

TEST(TextPage, OwnSizeIsTheDrawnPageAndOtherSizesAreResampled) {
  auto document = open_text_document(wiping(std::string("Hello, world\nsecond line")));
  ASSERT_TRUE(document);
  PageImage page = render_text_page(*document, 0, 816, 1056);
  ASSERT_EQ(page.pixels.size(), 816u * 1056 * 4);
  // Paper is white, the first row's ink starts at the margin.
  EXPECT_EQ(page.pixels[0], 255);
  std::uint8_t darkest = 255;
  for (std::size_t i = 0; i < page.pixels.size(); i += 4) {
    darkest = std::min(darkest, page.pixels[i]);
    EXPECT_EQ(page.pixels[i + 3], 255);
  }
  // The upper bound proves that text was drawn; the lower one that its ink stops short of full
  // black.
  EXPECT_GE(darkest, 24);
  EXPECT_LT(darkest, 60);
  PageImage half = render_text_page(*document, 0, 408, 528);
  EXPECT_EQ(half.width, 408u);
  EXPECT_EQ(half.height, 528u);
  EXPECT_EQ(half.pixels.size(), 408u * 528 * 4);
}

}  // namespace
}  // namespace tuq::viewer
