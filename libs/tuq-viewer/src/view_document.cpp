/*
 * Brings PDF, image and text documents under one variant and draws a page of whichever it holds. A
 * file name picks the kind, open_view_document turns the bytes into that alternative, and the page
 * functions visit it. To draw, render_page takes the page's size, fits the requested width to the
 * pixel limit, works out the height and passes on to the kind's own renderer. The two
 * render_document_page overloads differ in when the watermark goes on: one marks the finished
 * picture of every kind, the other lets a PDF be marked while it is drawn.
 */
#include "tuq/viewer/view_document.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "tuq/json/text.hpp"
#include "tuq/viewer/watermark.hpp"

namespace tuq::viewer {
namespace {

// Joins several lambdas into one callable for std::visit; the using line brings every operator()
// into one overload set, so the alternative's type picks the handler.
template <typename... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

using PageSize = std::pair<std::uint32_t, std::uint32_t>;

}  // namespace

std::optional<DocumentKind> document_kind_for_name(std::string_view name) {
  // The last dot counts: "a.txt.PDF" is a PDF. A name without a dot, or ending in one, has no
  // kind, since an empty extension matches no row.
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string extension = json::to_lower_ascii(name.substr(dot + 1));
  struct Row {
    std::string_view extension;
    DocumentKind kind;
  };
  constexpr std::array<Row, 11> rows = {{{.extension = "pdf", .kind = DocumentKind::Pdf},
                                         {.extension = "png", .kind = DocumentKind::Image},
                                         {.extension = "jpg", .kind = DocumentKind::Image},
                                         {.extension = "jpeg", .kind = DocumentKind::Image},
                                         {.extension = "gif", .kind = DocumentKind::Image},
                                         {.extension = "webp", .kind = DocumentKind::Image},
                                         {.extension = "txt", .kind = DocumentKind::Text},
                                         {.extension = "text", .kind = DocumentKind::Text},
                                         {.extension = "md", .kind = DocumentKind::Text},
                                         {.extension = "log", .kind = DocumentKind::Text},
                                         {.extension = "csv", .kind = DocumentKind::Text}}};
  for (const Row& row : rows) {
    if (row.extension == extension) return row.kind;
  }
  return std::nullopt;
}

// Takes the bytes over. A PDF is handed them for good; for the other kinds they are wiped here
// afterwards whether opening worked or not, so an opened image or text must not refer to them. A
// TextDocument holds its own cleaned copy.
std::expected<ViewDocument, ViewerError> open_view_document(crypto::WipingBytes bytes, DocumentKind kind) {
  if (bytes.size() > RenderLimits::most_document_bytes) {
    crypto::wipe_and_release(bytes);
    return std::unexpected(ViewerError::too_large("bytes"));
  }
  if (kind == DocumentKind::Pdf) {
    auto pdf = open_pdf_document(std::move(bytes));
    if (!pdf) return std::unexpected(std::move(pdf.error()));
    return ViewDocument(std::move(*pdf));
  }
  std::expected<ViewDocument, ViewerError> opened = std::unexpected(ViewerError::message("not an image"));
  if (kind == DocumentKind::Image) {
    auto image = open_image_document(bytes);
    opened = image ? std::expected<ViewDocument, ViewerError>(std::move(*image)) : std::unexpected(image.error());
  } else {
    auto text = open_text_document(bytes);
    opened = text ? std::expected<ViewDocument, ViewerError>(std::move(*text)) : std::unexpected(text.error());
  }
  crypto::wipe_and_release(bytes);
  return opened;
}

// A document is never without its alternative, so the visit cannot throw.
// NOLINTNEXTLINE(bugprone-exception-escape)
std::uint32_t document_page_count(const ViewDocument& document) noexcept {
  return std::visit(Overloaded{[](const PdfDocument& pdf) { return pdf.page_count(); },
                               [](const ImageDocument&) { return std::uint32_t{1}; },
                               [](const TextDocument& text) { return static_cast<std::uint32_t>(text.page_count()); }},
                    document);
}

std::expected<PageSize, ViewerError> document_page_size(const ViewDocument& document, std::uint64_t page) {
  // Compared in 64 bits before the casts below: page 2^32 would otherwise narrow to 0 and pass for
  // the first page.
  if (page >= document_page_count(document)) return std::unexpected(ViewerError::no_such_page());
  return std::visit(
      Overloaded{[&](const PdfDocument& pdf) { return pdf_page_size(pdf, static_cast<std::uint32_t>(page)); },
                 [](const ImageDocument& image) -> std::expected<PageSize, ViewerError> {
                   return PageSize{image.width, image.height};
                 },
                 [](const TextDocument&) -> std::expected<PageSize, ViewerError> {
                   return PageSize{TextLayout::page_width, TextLayout::page_height};
                 }},
      document);
}

// The height in proportion, rounded down: a 612 by 792 page at width 800 gives 633600 / 612 =
// 1035. The product is taken in 64 bits, where two 32-bit factors cannot overflow, and a zero page
// width counts as 1.
std::uint64_t page_draw_height(PageSize page_size, std::uint32_t width) noexcept {
  const auto [page_width, page_height] = page_size;
  const std::uint64_t height = std::uint64_t{page_height} * width / std::max<std::uint32_t>(page_width, 1);
  return std::max<std::uint64_t>(height, 1);
}

// Finds the greatest width, up to the clamped request, whose picture stays within
// most_page_pixels. Fails only when even the narrowest width is too large.
std::expected<std::uint32_t, ViewerError> page_draw_width(PageSize page_size, std::uint32_t requested_width) {
  // A PDF page's last row may be a part row, drawn whole: the height is taken rounded up.
  const auto [page_width, page_height] = page_size;
  auto fits = [&](std::uint32_t width) {
    const std::uint64_t across = std::max<std::uint32_t>(page_width, 1);
    const std::uint64_t height = std::max<std::uint64_t>((std::uint64_t{page_height} * width + across - 1) / across, 1);
    return width * height <= RenderLimits::most_page_pixels;
  };
  const std::uint32_t asked = std::clamp(requested_width, RenderLimits::narrowest, RenderLimits::widest);
  if (fits(asked)) return asked;
  if (!fits(RenderLimits::narrowest)) return std::unexpected(ViewerError::too_large("page size"));
  // The area only grows with the width: the widest that fits lies in [fits, does not fit).
  std::uint32_t low = RenderLimits::narrowest;
  std::uint32_t high = asked;
  // Throughout, low fits and high does not. With low 100, high 108 and 105 the widest that fits,
  // the middles 104, 106 and 105 leave low at 105 and high at 106.
  while (high - low > 1) {
    const std::uint32_t middle = low + (high - low) / 2;
    (fits(middle) ? low : high) = middle;
  }
  return low;
}

namespace {

// A PDF page is marked with `watermark` as it is drawn; other kinds are
// left unmarked.
std::expected<PageImage, ViewerError> render_page(const ViewDocument& document, std::uint64_t page,
                                                  std::uint32_t requested_width, DrawStop* stop,
                                                  std::chrono::milliseconds budget, crypto::WipingBytes storage,
                                                  const Watermark* watermark) {
  auto size = document_page_size(document, page);
  if (!size) return std::unexpected(std::move(size.error()));
  auto drawn_width = page_draw_width(*size, requested_width);
  if (!drawn_width) return std::unexpected(std::move(drawn_width.error()));
  const std::uint32_t width = *drawn_width;
  const std::uint32_t page_width = size->first;
  // This rounds down where page_draw_width rounded up, so width times h cannot exceed the limit
  // checked there.
  const auto h = static_cast<std::uint32_t>(page_draw_height(*size, width));
  auto image = std::visit(
      Overloaded{[&](const PdfDocument& pdf) {
                   return render_pdf_page(pdf, static_cast<std::uint32_t>(page), width, page_width, stop, budget,
                                          std::move(storage), watermark);
                 },
                 [&](const ImageDocument& picture) { return draw_image_page(picture, width, h, stop, budget); },
                 [&](const TextDocument& text) -> std::expected<PageImage, ViewerError> {
                   // Text drawing takes neither stop nor budget, so once begun it runs to its end.
                   return render_text_page(text, static_cast<std::size_t>(page), width, h);
                 }},
      document);
  return image;
}

}  // namespace

std::expected<PageImage, ViewerError> render_document_page(const ViewDocument& document, std::uint64_t page,
                                                           std::uint32_t requested_width,
                                                           const std::vector<std::string>& watermark_lines,
                                                           DrawStop* stop, std::chrono::milliseconds budget) {
  // No watermark is passed down, so a PDF comes back unmarked and the line below marks each kind
  // alike.
  auto image = render_page(document, page, requested_width, stop, budget, {}, nullptr);
  if (image) apply_watermark(*image, watermark_lines);
  return image;
}

std::expected<PageImage, ViewerError> render_document_page(const ViewDocument& document, std::uint64_t page,
                                                           std::uint32_t requested_width, const Watermark& watermark,
                                                           DrawStop* stop, crypto::WipingBytes storage,
                                                           std::chrono::milliseconds budget) {
  auto image = render_page(document, page, requested_width, stop, budget, std::move(storage), &watermark);
  // render_pdf_page was given the watermark already; applying it again would ink a PDF page twice.
  if (image && !std::holds_alternative<PdfDocument>(document)) watermark.apply(*image);
  return image;
}

}  // namespace tuq::viewer
