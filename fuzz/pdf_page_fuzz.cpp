// PDF page drawing behind the viewer, with the draw's time budget: whatever
// the bytes hold, a PDF that opens has pages whose sizes are within the
// limits, and drawing one either fails as "this page can't be drawn" or gives
// an opaque picture of the asked width, in bounded time.

#include <chrono>
#include <string>

#include "fuzz_target.hpp"
#include "tuq/viewer/pdf_document.hpp"

namespace {

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

std::string one_page(const std::string& box, const std::string& content, const std::string& resources = "<<>>",
                     const std::string& extra = "") {
  return "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
         "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
         "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [" +
         box + "] /Resources " + resources + " /Contents 4 0 R >> endobj\n4 0 obj << /Length " +
         std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream endobj\n" + extra +
         "trailer << /Root 1 0 R >>\n%%EOF\n";
}

}  // namespace

int tuq_fuzz_one(const std::uint8_t* data, std::size_t size) {
  using namespace tuq::viewer;
  auto pdf = open_pdf_document(tuq::crypto::WipingBytes(data, data + size));
  if (!pdf) return 0;
  tuq_fuzz_require(pdf->page_count() >= 1 && pdf->page_count() <= PdfLimits::most_pages);
  auto page_size = pdf_page_size(*pdf, 0);
  if (!page_size) return 0;
  const auto [width, height] = *page_size;
  tuq_fuzz_require(width >= 1 && height >= 1 && width <= 20'000 && height <= 20'000);
  // A narrow page keeps each input quick; the budget ends what still is not.
  constexpr std::uint32_t drawn_width = 64;
  if (static_cast<std::uint64_t>(height) * drawn_width / width > 4096) return 0;
  auto image = render_pdf_page(*pdf, 0, drawn_width, width, nullptr, std::chrono::seconds(2));
  if (!image) {
    tuq_fuzz_require(fmt_viewer_error(image.error()) == "this file can't be shown: this page can't be drawn");
    return 0;
  }
  tuq_fuzz_require(image->pixels.size() == static_cast<std::size_t>(image->width) * image->height * 4);
  for (std::size_t i = 3; i < image->pixels.size(); i += 4) tuq_fuzz_require(image->pixels[i] == 255);
  return 0;
}

std::vector<std::vector<std::uint8_t>> tuq_fuzz_seeds() {
  std::string form =
      "5 0 obj << /Type /XObject /Subtype /Form /BBox [0 0 100 100] /Length 20 >>\nstream\n"
      "1 0 0 rg 0 0 50 50 re f\nendstream endobj\n";
  return {
      bytes_of(one_page("0 0 612 792", "0 0 1 rg 10 10 100 100 re f")),
      bytes_of(one_page("0 0 100 100", "/F Do /F Do", "<< /XObject << /F 5 0 R >> >>", form)),
      bytes_of(one_page("0 0 0.5 800", "")),
      bytes_of(one_page("612 792 0 0", "BT /F1 12 Tf 10 10 Td (text) Tj ET",
                        "<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >>")),
  };
}
