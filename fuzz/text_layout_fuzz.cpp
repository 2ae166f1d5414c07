// The text viewer's layout: whatever the bytes, a text that opens is cut into
// rows of at most 74 characters, at least one row and at most the row limit,
// and its first and last pages draw to exactly the asked size.

#include <string>

#include "fuzz_target.hpp"
#include "tuq/viewer/text_document.hpp"

namespace {

// Characters of a UTF-8 row: every byte that does not continue a sequence.
std::size_t characters(std::string_view row) {
  std::size_t count = 0;
  for (unsigned char c : row) count += (c & 0xC0) != 0x80 ? 1 : 0;
  return count;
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
    PageImage image = render_text_page(*text, page, 204, 264);
    tuq_fuzz_require(image.width == 204 && image.height == 264 && image.pixels.size() == 204u * 264 * 4);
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
