#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <utility>
#include <vector>

#include "tuq/crypto/wiping_bytes.hpp"
#include "tuq/viewer/draw_stop.hpp"
#include "tuq/viewer/error.hpp"
#include "tuq/viewer/page_image.hpp"

namespace tuq::viewer {

class Watermark;

struct PdfLimits {
  static constexpr std::size_t header_search = 1024;  // "%PDF-" must start within these bytes
  static constexpr std::uint32_t most_pages = 2000;
  static constexpr float largest_side_points = 20'000.0F;
  // What the parser and renderer of one document may hold at a time.
  static constexpr std::size_t parser_memory = std::size_t{1} << 30;
  static constexpr std::size_t parser_cache = std::size_t{64} << 20;
  static constexpr std::chrono::milliseconds draw_budget = viewer::draw_budget;
  // Parsers of one document at work at a time, each on a page of its own:
  // a page whose parse runs long holds up only itself.
  static constexpr std::size_t most_interpreters = 4;
};

// A PDF held by the parser. Its bytes stay, for rendering, in a buffer that
// is wiped when the document goes; so is every block the parser frees.
class PdfDocument {
 public:
  PdfDocument(PdfDocument&&) noexcept;
  PdfDocument& operator=(PdfDocument&&) noexcept;
  ~PdfDocument();

  [[nodiscard]] std::uint32_t page_count() const noexcept;
  // How many of its interpreters are parsing a page or reading its size now.
  [[nodiscard]] std::size_t busy_interpreters() const;

  struct State;

 private:
  friend std::expected<PdfDocument, ViewerError> open_pdf_document(crypto::WipingBytes bytes);
  friend std::expected<std::pair<std::uint32_t, std::uint32_t>, ViewerError> pdf_page_size(const PdfDocument&,
                                                                                           std::uint32_t);
  friend std::expected<std::vector<std::pair<std::uint32_t, std::uint32_t>>, ViewerError> pdf_page_sizes(
      const PdfDocument&);
  friend std::expected<PageImage, ViewerError> render_pdf_page(const PdfDocument&, std::uint32_t, std::uint32_t,
                                                               std::uint32_t, DrawStop*, std::chrono::milliseconds,
                                                               crypto::WipingBytes, const Watermark*);
  explicit PdfDocument(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

std::expected<PdfDocument, ViewerError> open_pdf_document(crypto::WipingBytes bytes);
// The page's size in whole points, rounded up. Read once; later asks take no
// lock, so that they wait for no page being drawn.
std::expected<std::pair<std::uint32_t, std::uint32_t>, ViewerError> pdf_page_size(const PdfDocument& document,
                                                                                  std::uint32_t page);
// Every page's size in order, as `pdf_page_size` gives each, read in one
// pass; the first page whose size is unusable stops it.
std::expected<std::vector<std::pair<std::uint32_t, std::uint32_t>>, ViewerError> pdf_page_sizes(
    const PdfDocument& document);
// Page `page` drawn `width` pixels wide, scaled from its true width, and
// painted straight onto opaque white paper. Only a page whose true size
// would take it past the pixel cap held on its listed size is scaled from
// its listed width `page_width` (whole points) instead. Safe to call from several threads at once: each draw parses its page
// on an interpreter of its own and rasterises beside the others. The budget,
// of the drawing thread's processor time, counts from when the draw has its
// interpreter; a marked page drawn on two threads gives the second the same
// budget of its own. The page
// is drawn into `storage` (an earlier page's pixels, handed back) when it is
// large enough, so that a view drawing page after page reuses one buffer
// instead of asking the system for fresh memory each time. With a
// `watermark`, the drawn page is marked before it is handed over.
std::expected<PageImage, ViewerError> render_pdf_page(const PdfDocument& document, std::uint32_t page,
                                                      std::uint32_t width, std::uint32_t page_width,
                                                      DrawStop* stop = nullptr,
                                                      std::chrono::milliseconds budget = PdfLimits::draw_budget,
                                                      crypto::WipingBytes storage = {},
                                                      const Watermark* watermark = nullptr);

}  // namespace tuq::viewer
