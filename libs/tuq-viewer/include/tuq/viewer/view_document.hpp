#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tuq/crypto/wiping_bytes.hpp"
#include "tuq/viewer/error.hpp"
#include "tuq/viewer/image_document.hpp"
#include "tuq/viewer/page_image.hpp"
#include "tuq/viewer/pdf_document.hpp"
#include "tuq/viewer/text_document.hpp"
#include "tuq/viewer/watermark.hpp"

namespace tuq::viewer {

struct RenderLimits {
  static constexpr std::size_t most_document_bytes = 134'217'728;
  static constexpr std::uint32_t narrowest = 64;
  static constexpr std::uint32_t widest = 4096;
  static constexpr std::uint64_t most_page_pixels = 40'000'000;
};

enum class DocumentKind : std::uint8_t { Pdf, Image, Text };

// One opened display document of a view.
using ViewDocument = std::variant<PdfDocument, ImageDocument, TextDocument>;

// By the display entry's extension, in any letter case.
std::optional<DocumentKind> document_kind_for_name(std::string_view name);
// Takes the bytes; they are wiped whatever the outcome.
std::expected<ViewDocument, ViewerError> open_view_document(crypto::WipingBytes bytes, DocumentKind kind);
std::uint32_t document_page_count(const ViewDocument& document) noexcept;
// Points for a PDF page, pixels otherwise; only the ratio matters.
std::expected<std::pair<std::uint32_t, std::uint32_t>, ViewerError> document_page_size(const ViewDocument& document,
                                                                                       std::uint64_t page);
// The height of a page of this size drawn `width` pixels wide.
std::uint64_t page_draw_height(std::pair<std::uint32_t, std::uint32_t> page_size, std::uint32_t width) noexcept;
// The width a page of this size is drawn at when `requested_width` is asked:
// the request held to 64 to 4,096, then to the widest width at which the page
// stays within 40,000,000 pixels, so that a long page is drawn narrower
// rather than refused. A page over that even at 64 pixels wide can't be drawn
// at all ("too large to show (page size)"). A send refuses by the same rule
// what no recipient could draw.
std::expected<std::uint32_t, ViewerError> page_draw_width(std::pair<std::uint32_t, std::uint32_t> page_size,
                                                          std::uint32_t requested_width);
// The page at the width `page_draw_width` gives for the request, watermarked.
// A PDF page's or a picture's draw ends early, as one that can't be drawn,
// when `stop` is stopped or its time budget is spent.
std::expected<PageImage, ViewerError> render_document_page(const ViewDocument& document, std::uint64_t page,
                                                           std::uint32_t requested_width,
                                                           const std::vector<std::string>& watermark_lines,
                                                           DrawStop* stop = nullptr,
                                                           std::chrono::milliseconds budget = draw_budget);
// The same with a view's watermark, whose layer is kept between pages. A PDF
// page is drawn into `storage`, an earlier page's pixels handed back, when it
// is large enough; other kinds let it go. PDF pages and pictures are drawn
// within `budget`.
std::expected<PageImage, ViewerError> render_document_page(const ViewDocument& document, std::uint64_t page,
                                                           std::uint32_t requested_width, const Watermark& watermark,
                                                           DrawStop* stop = nullptr, crypto::WipingBytes storage = {},
                                                           std::chrono::milliseconds budget = draw_budget);

}  // namespace tuq::viewer
