#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "tuq/crypto/bytes.hpp"
#include "tuq/crypto/wiping_bytes.hpp"
#include "tuq/viewer/error.hpp"
#include "tuq/viewer/page_image.hpp"

namespace tuq::viewer {

// The fixed layout of text pages, in pixels of an 816 x 1056 page.
struct TextLayout {
  static constexpr std::uint32_t page_width = 816;
  static constexpr std::uint32_t page_height = 1056;
  static constexpr long margin = 72;
  static constexpr long row_pitch = 22;
  static constexpr std::size_t rows_per_page = 41;
  static constexpr std::size_t characters_per_row = 74;
  static constexpr int font_size = 1;
  static constexpr std::size_t most_rows = 82'000;
};

// Plain text cut into rows of at most 74 characters; at least one row. The
// rows live in one wiping buffer, as they are the file's content.
class TextDocument {
 public:
  [[nodiscard]] std::size_t row_count() const noexcept { return rows_.size(); }
  [[nodiscard]] std::string_view row(std::size_t index) const noexcept;
  [[nodiscard]] std::size_t page_count() const noexcept;

 private:
  friend std::expected<TextDocument, ViewerError> open_text_document(crypto::ByteView bytes);
  struct Row {
    std::size_t offset;
    std::size_t length;
  };
  crypto::WipingBytes text_;
  std::vector<Row> rows_;
};

std::expected<TextDocument, ViewerError> open_text_document(crypto::ByteView bytes);
// Page p at w x h: drawn at 816 x 1056 and resampled when another size is asked.
PageImage render_text_page(const TextDocument& document, std::size_t page, std::uint32_t width, std::uint32_t height);

}  // namespace tuq::viewer
