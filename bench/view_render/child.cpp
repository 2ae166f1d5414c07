// A view's pages drawn in a process of its own, as a person's first open in
// a session does, for the render bench's fresh-process rows: the PDF at
// `path` opened, made a view (watermarked or not) and its first page drawn
// at `width`, its raw pixels written to /dev/null.
//
//   bench-view_render-child PATH WIDTH MARKED   (MARKED: 1 for watermarked)
//
// A program of its own, linking the viewer alone, as mutool links MuPDF's
// libraries alone: started as the bench itself, it also loaded the benchmark
// library and registered every row of the bench before its first page.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "shared.hpp"
#include "tuq/viewer/view_document.hpp"
#include "tuq/viewer/views.hpp"

using namespace tuq;

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string bytes = bench::read_file(argv[1]);
  const auto width = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const bool marked = std::string_view(argv[3]) == "1";
  auto document =
      viewer::open_view_document(crypto::WipingBytes(bytes.begin(), bytes.end()), viewer::DocumentKind::Pdf);
  if (!document) return 1;
  auto session = viewer::new_view_session(std::move(*document),
                                          marked ? bench::watermark_lines : std::vector<std::string>{}, "", "", "", "");
  if (!session) return 1;
  auto info = viewer::write_view_info(**session);
  auto image = (*session)->render_page(0, width);
  if (!info || !image) return 1;
  bench::write_out(*image);
  return 0;
}
