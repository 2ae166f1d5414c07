#pragma once

// What the render bench and its fresh-process child share: the watermark's
// lines, so that the child's pages are marked as the bench's own, and how a
// document is read and a drawn page written out.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tuq/viewer/view_document.hpp"

namespace tuq::bench {

inline const std::vector<std::string> watermark_lines = {"viewer@example.com", "2026-12-15 08:30 UTC", "file 0a1b2c3d"};

// The file's bytes, read as mutool reads it, by the system's calls alone: a
// stream would first set up its locale, which nothing else in the child
// does; empty when it can't be read.
inline std::string read_file(const std::filesystem::path& path) {
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return {};
  struct stat status{};
  std::string bytes;
  if (::fstat(in, &status) == 0) bytes.resize(static_cast<std::size_t>(status.st_size));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(in, bytes.data() + got, bytes.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(in);
  bytes.resize(got);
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
