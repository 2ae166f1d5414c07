// The text viewer's layout: whatever the bytes, a text that opens is cut into
// rows of at most 74 characters, at least one row and at most the row limit,
// its pages count the rows, and each row of its first and last pages draws
// inside its own cells, one per character.
//
// The work per input stays small, so that the fuzzer runs thousands of
// inputs in a short run: rows are drawn one at a time into a buffer the size
// of a row. The rest of drawing a page (its pixels and their resampling) is
// the same work whatever the text, and under the fuzzer's instrumentation it
// cost a second a page; the tests and the picture target cover it.

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_target.hpp"
#include "tuq/viewer/font.hpp"
#include "tuq/viewer/text_document.hpp"

namespace {

using tuq::viewer::TextLayout;

// Characters of a UTF-8 row: every byte that does not continue a sequence.
std::size_t characters(std::string_view row) {
  std::size_t count = 0;
  for (unsigned char c : row) count += (c & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

// A row drawn as the page draws it, into a buffer with a band around the
// row's cells: no ink may fall in the band.
void require_row_inside_its_cells(std::string_view row) {
  const tuq::viewer::FontSize& cell = tuq::viewer::font_sizes[TextLayout::font_size];
  constexpr long band = 4;
  const long cells_width = static_cast<long>(characters(row)) * cell.advance;
  const auto width = static_cast<std::size_t>(cells_width + 2 * band);
  const auto height = static_cast<std::size_t>(cell.cell_height + 2 * band);
  std::vector<std::uint8_t> coverage(width * height, 0);
  tuq::viewer::draw_text(coverage, width, band, band, row, TextLayout::font_size);
  auto require_blank = [&](std::size_t y, std::size_t from, std::size_t to) {
    for (std::size_t x = from; x < to; ++x) tuq_fuzz_require(coverage[y * width + x] == 0);
  };
  const auto cells_end = static_cast<std::size_t>(band + cells_width);
  for (std::size_t y = 0; y < height; ++y) {
    if (y < band || y >= static_cast<std::size_t>(band + cell.cell_height)) {
      require_blank(y, 0, width);
    } else {
      require_blank(y, 0, band);
      require_blank(y, cells_end, width);
    }
  }
}

}  // namespace

int tuq_fuzz_one(const std::uint8_t* data, std::size_t size) {
  using namespace tuq::viewer;
  auto text = open_text_document({data, size});
  if (!text) return 0;
  tuq_fuzz_require(text->row_count() >= 1 && text->row_count() <= TextLayout::most_rows);
  tuq_fuzz_require(text->page_count() ==
                   (text->row_count() + TextLayout::rows_per_page - 1) / TextLayout::rows_per_page);
  for (std::size_t i = 0; i < text->row_count(); ++i) {
    tuq_fuzz_require(characters(text->row(i)) <= TextLayout::characters_per_row);
  }
  for (std::size_t page : {std::size_t{0}, text->page_count() - 1}) {
    const std::size_t first = page * TextLayout::rows_per_page;
    const std::size_t end = std::min(first + TextLayout::rows_per_page, text->row_count());
    for (std::size_t i = first; i < end; ++i) require_row_inside_its_cells(text->row(i));
  }
  return 0;
}

std::vector<std::vector<std::uint8_t>> tuq_fuzz_seeds() {
  auto bytes_of = [](const std::string& text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
  std::string long_row(200, 'x');
  std::string tabs = "a\tb\tc\r\nd\re\n";
  std::string accents = "caf\xC3\xA9 na\xC3\xAFve \xE2\x82\xAC 100\n\xF0\x9F\x98\x80\n";
  std::string many;
  for (int i = 0; i < 100; ++i) many += "row " + std::to_string(i) + "\n";
  return {bytes_of("hello\n"), bytes_of(long_row), bytes_of(tabs), bytes_of(accents), bytes_of(many), bytes_of("")};
}
