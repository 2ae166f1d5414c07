#include "tuq/viewer/view_document.hpp"

#include <algorithm>
#include <array>

#include "tuq/viewer/watermark.hpp"

namespace tuq::viewer {
namespace {

template <typename... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

using PageSize = std::pair<std::uint32_t, std::uint32_t>;

}  // namespace

std::optional<DocumentKind> document_kind_for_name(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string extension(name.substr(dot + 1));
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  struct Row {
    std::string_view extension;
    DocumentKind kind;
  };
  constexpr std::array<Row, 11> rows = {{{"pdf", DocumentKind::Pdf},
                                         {"png", DocumentKind::Image},
                                         {"jpg", DocumentKind::Image},
                                         {"jpeg", DocumentKind::Image},
                                         {"gif", DocumentKind::Image},
                                         {"webp", DocumentKind::Image},
                                         {"txt", DocumentKind::Text},
                                         {"text", DocumentKind::Text},
                                         {"md", DocumentKind::Text},
                                         {"log", DocumentKind::Text},
                                         {"csv", DocumentKind::Text}}};
  for (const Row& row : rows) {
    if (row.extension == extension) return row.kind;
  }
  return std::nullopt;
}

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

std::uint32_t document_page_count(const ViewDocument& document) noexcept {
  return std::visit(Overloaded{[](const PdfDocument& pdf) { return pdf.page_count(); },
                               [](const ImageDocument&) { return std::uint32_t{1}; },
                               [](const TextDocument& text) { return static_cast<std::uint32_t>(text.page_count()); }},
                    document);
}

std::expected<PageSize, ViewerError> document_page_size(const ViewDocument& document, std::uint64_t page) {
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

namespace {

// A PDF page is marked with `watermark` as it is drawn; other kinds are
// left unmarked.
std::expected<PageImage, ViewerError> render_page(const ViewDocument& document, std::uint64_t page,
                                                  std::uint32_t requested_width, DrawStop* stop,
                                                  crypto::WipingBytes storage, const Watermark* watermark) {
  const std::uint32_t width = std::clamp(requested_width, RenderLimits::narrowest, RenderLimits::widest);
  auto size = document_page_size(document, page);
  if (!size) return std::unexpected(std::move(size.error()));
  const auto [page_width, page_height] = *size;
  std::uint64_t height = static_cast<std::uint64_t>(page_height) * width / std::max<std::uint32_t>(page_width, 1);
  height = std::max<std::uint64_t>(height, 1);
  if (static_cast<std::uint64_t>(width) * height > RenderLimits::most_page_pixels) {
    return std::unexpected(ViewerError::too_large("page size"));
  }
  const auto h = static_cast<std::uint32_t>(height);
  auto image = std::visit(
      Overloaded{[&](const PdfDocument& pdf) {
                   return render_pdf_page(pdf, static_cast<std::uint32_t>(page), width, page_width, stop,
                                          PdfLimits::draw_budget, std::move(storage), watermark);
                 },
                 [&](const ImageDocument& picture) -> std::expected<PageImage, ViewerError> {
                   return scale_image_page(picture, width, h);
                 },
                 [&](const TextDocument& text) -> std::expected<PageImage, ViewerError> {
                   return render_text_page(text, static_cast<std::size_t>(page), width, h);
                 }},
      document);
  return image;
}

}  // namespace

std::expected<PageImage, ViewerError> render_document_page(const ViewDocument& document, std::uint64_t page,
                                                           std::uint32_t requested_width,
                                                           const std::vector<std::string>& watermark_lines,
                                                           DrawStop* stop) {
  auto image = render_page(document, page, requested_width, stop, {}, nullptr);
  if (image) apply_watermark(*image, watermark_lines);
  return image;
}

std::expected<PageImage, ViewerError> render_document_page(const ViewDocument& document, std::uint64_t page,
                                                           std::uint32_t requested_width, const Watermark& watermark,
                                                           DrawStop* stop, crypto::WipingBytes storage) {
  auto image = render_page(document, page, requested_width, stop, std::move(storage), &watermark);
  if (image && !std::holds_alternative<PdfDocument>(document)) watermark.apply(*image);
  return image;
}

}  // namespace tuq::viewer
