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

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "tuq/viewer/view_document.hpp"
#include "tuq/viewer/views.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tuq;

const std::vector<std::string> lines = {"viewer@example.com", "2026-12-15 08:30 UTC", "file 0a1b2c3d"};

std::string read_file(const fs::path& path) {
  std::string bytes(fs::file_size(path), '\0');
  std::ifstream(path, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

void write_out(const viewer::PageImage& page) {
  static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const std::uint8_t* at = page.pixels.data();
  std::size_t left = page.pixels.size();
  while (left > 0) {
    ssize_t n = ::write(fd, at, left);
    if (n <= 0) return;
    at += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string bytes = read_file(argv[1]);
  const auto width = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const bool marked = std::string_view(argv[3]) == "1";
  auto document =
      viewer::open_view_document(crypto::WipingBytes(bytes.begin(), bytes.end()), viewer::DocumentKind::Pdf);
  if (!document) return 1;
  auto session =
      viewer::new_view_session(std::move(*document), marked ? lines : std::vector<std::string>{}, "", "", "", "");
  if (!session) return 1;
  auto info = viewer::write_view_info(**session);
  auto image = (*session)->render_page(0, width);
  if (!info || !image) return 1;
  write_out(*image);
  return 0;
}
