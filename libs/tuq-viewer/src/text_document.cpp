/*
 * Turns raw bytes into plain text cut into rows of bounded length, and draws one page of those
 * rows as an RGBA picture. open_text_document checks, cleans and cuts the text once, and keeps
 * each row as an offset and length into one buffer. Paging and render_text_page then only index
 * that row table, so line breaks and page count are the same at every drawn width.
 */
#include "tuq/viewer/text_document.hpp"

#include "tuq/json/utf8.hpp"
#include "tuq/viewer/font.hpp"
#include "tuq/viewer/resample.hpp"

namespace tuq::viewer {
namespace {

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

bool is_removed_control(char32_t c) noexcept { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

// The view points into text_, so it must not outlive the document; index is not checked and must
// name an existing row.
std::string_view TextDocument::row(std::size_t index) const noexcept {
  const Row& r = rows_[index];
  return {reinterpret_cast<const char*>(text_.data()) + r.offset, r.length};
}

std::size_t TextDocument::page_count() const noexcept {
  return (rows_.size() + TextLayout::rows_per_page - 1) / TextLayout::rows_per_page;
}

std::expected<TextDocument, ViewerError> open_text_document(crypto::ByteView bytes) {
  std::string_view text = crypto::as_text(bytes);
  if (!json::is_valid_utf8(text)) return std::unexpected(ViewerError::message("not UTF-8 text"));
  if (text.starts_with(byte_order_mark)) text.remove_prefix(byte_order_mark.size());

  TextDocument document;
  document.text_.reserve(text.size());
  // Cleans one line and cuts it into rows; false once the document has too many rows.
  auto add_line = [&](std::string_view line) {
    // Rows are noted by offset, not pointer: tabs can make the text longer than the reserved size
    // and move the buffer.
    std::size_t row_start = document.text_.size();
    std::size_t characters = 0;
    auto end_row = [&] {
      if (document.rows_.size() == TextLayout::most_rows) return false;
      document.rows_.push_back({row_start, document.text_.size() - row_start});
      row_start = document.text_.size();
      characters = 0;
      return true;
    };
    auto put = [&](std::string_view character) {
      // A full row is closed only when another character comes, so a line of exactly
      // characters_per_row gives one row and no empty one after it.
      if (characters == TextLayout::characters_per_row && !end_row()) return false;
      document.text_.insert(document.text_.end(), character.begin(), character.end());
      ++characters;
      return true;
    };
    while (!line.empty()) {
      char32_t c = 0;
      std::size_t length = json::next_utf8_character(line, c);
      std::string_view character = line.substr(0, length);
      line.remove_prefix(length);
      // Tab is below 0x20, so it has to be tested before is_removed_control would drop it.
      if (c == U'\t') {
        for (int i = 0; i < 4; ++i) {
          if (!put(" ")) return false;
        }
      } else if (!is_removed_control(c)) {
        if (!put(character)) return false;
      }
    }
    return end_row();
  };
  while (!text.empty()) {
    std::size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    // On a last line without a line feed, feed is npos, and npos + 1 would wrap to 0 and never end
    // the loop.
    text.remove_prefix(feed == std::string_view::npos ? text.size() : feed + 1);
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!add_line(line)) return std::unexpected(ViewerError::too_large("pages"));
  }
  // Empty input still gets one row, and so one blank page.
  if (document.rows_.empty()) document.rows_.push_back({0, 0});
  return document;
}

PageImage render_text_page(const TextDocument& document, std::size_t page, std::uint32_t width, std::uint32_t height) {
  constexpr std::size_t w = TextLayout::page_width;
  constexpr std::size_t h = TextLayout::page_height;
  crypto::WipingBytes coverage(w * h, 0);
  for (std::size_t i = 0; i < TextLayout::rows_per_page; ++i) {
    std::size_t index = TextLayout::rows_per_page * page + i;
    if (index >= document.row_count()) break;
    draw_text(coverage, w, TextLayout::margin, TextLayout::margin + TextLayout::row_pitch * static_cast<long>(i),
              document.row(index), TextLayout::font_size);
  }
  PageImage image{
      .width = TextLayout::page_width, .height = TextLayout::page_height, .pixels = crypto::WipingBytes(w * h * 4)};
  for (std::size_t i = 0; i < w * h; ++i) {
    // Coverage 0 gives 255 (white), 128 gives 140 and 255 gives 24, so full ink is a dark grey,
    // not black.
    auto grey = static_cast<std::uint8_t>(255 - 231 * coverage[i] / 255);
    std::uint8_t* pixel = image.pixels.data() + i * 4;
    pixel[0] = pixel[1] = pixel[2] = grey;
    pixel[3] = 255;
  }
  if (width == TextLayout::page_width && height == TextLayout::page_height) return image;
  return PageImage{.width = width,
                   .height = height,
                   .pixels = resample_rgba(image.pixels, image.width, image.height, width, height)};
}

}  // namespace tuq::viewer
