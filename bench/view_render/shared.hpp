#pragma once

// What the render bench and its fresh-process child share: the watermark's
// lines, so that the child's pages are marked as the bench's own, and how a
// document is read and a drawn page written out.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tuq/viewer/view_document.hpp"

namespace tuq::bench {

inline const std::vector<std::string> watermark_lines = {"viewer@example.com", "2026-12-15 08:30 UTC", "file 0a1b2c3d"};

inline std::string read_file(const std::filesystem::path& path) {
  std::string bytes(std::filesystem::file_size(path), '\0');
  std::ifstream(path, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// The page's raw pixels written to /dev/null, as mutool's are.
inline void write_out(const viewer::PageImage& page) {
  static const int null_output = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const std::uint8_t* at = page.pixels.data();
  std::size_t left = page.pixels.size();
  while (left > 0) {
    const ssize_t n = ::write(null_output, at, left);
    if (n <= 0) return;
    at += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace tuq::bench
