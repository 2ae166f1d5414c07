/*
 * Draws one line of text from built-in fixed-width glyph tables into a buffer of one coverage byte
 * per pixel. Each character is decoded from UTF-8, looked up as a cell in the table of the chosen
 * size and merged into the buffer, clipped at its edges. The position then moves on by one cell,
 * even when the glyph was clipped.
 */
#include "tuq/viewer/font.hpp"

#include <algorithm>

#include "builtin_font_data.hpp"
#include "tuq/json/utf8.hpp"

namespace tuq::viewer {
namespace {

const std::uint8_t* const size_tables[4] = {font_data::size0, font_data::size1, font_data::size2, font_data::size3};

}  // namespace

std::span<const std::uint8_t> glyph_coverage(int size, char32_t code_point) noexcept {
  size = std::clamp(size, 0, 3);
  const FontSize& cell = font_sizes[size];
  auto glyph_bytes = static_cast<std::size_t>(cell.advance * cell.cell_height);
  // Other code points become a question mark, which keeps the index within its 224 entries: U+00FF
  // gives 223, the last.
  char32_t shown = code_point >= 0x20 && code_point <= 0xFF ? code_point : U'?';
  std::size_t entry = font_data::glyph_index[shown - 0x20];
  return {size_tables[size] + entry * glyph_bytes, glyph_bytes};
}

void draw_text(std::span<std::uint8_t> coverage, std::size_t width, long x, long y, std::string_view text,
               int size) noexcept {
  const std::size_t rows = coverage.size() / std::max<std::size_t>(width, 1);
  const FontSize& cell = font_sizes[std::clamp(size, 0, 3)];
  long cell_left = x;
  while (!text.empty()) {
    char32_t c = 0;
    std::size_t length = json::next_utf8_character(text, c);
    if (length == 0) {  // callers hand in UTF-8; a stray byte still takes one cell
      c = U'?';
      length = 1;
    }
    text.remove_prefix(length);
    std::span<const std::uint8_t> glyph = glyph_coverage(size, c);
    for (int r = 0; r < cell.cell_height; ++r) {
      long target_row = y + r;
      // Tested before the cast, which would turn a negative row into a huge one and end the glyph
      // before its visible rows.
      if (target_row < 0) continue;
      if (static_cast<std::size_t>(target_row) >= rows) break;
      std::uint8_t* row = coverage.data() + static_cast<std::size_t>(target_row) * width;
      for (int column = 0; column < cell.advance; ++column) {
        long target_column = cell_left + column;
        if (target_column < 0) continue;
        if (static_cast<std::size_t>(target_column) >= width) break;
        std::uint8_t ink = glyph[static_cast<std::size_t>(r * cell.advance + column)];
        std::uint8_t& pixel = row[target_column];
        // The larger value wins, so a glyph's blank pixels don't erase ink already there.
        pixel = std::max(pixel, ink);
      }
    }
    cell_left += cell.advance;
  }
}

}  // namespace tuq::viewer
