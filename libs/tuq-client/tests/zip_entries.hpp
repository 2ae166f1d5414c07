#pragma once

// Every entry of an archive, its name and bytes, as our reader reads it from
// the file and from the same bytes in memory, and as Python's zipfile reads
// it: the tests hold the three alike for the archives other programs write.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "common/outside_tools.hpp"
#include "tuq/client/files/atomic_file.hpp"
#include "tuq/client/folders/zip_archive.hpp"

namespace tuq::client::testing {

struct ArchiveEntries {
  std::vector<std::pair<std::string, std::string>> entries;  // name and bytes, in the directory's order
  std::string refusal;                                       // the reader's error; empty when it read all
  bool operator==(const ArchiveEntries&) const = default;
};

// A failure names the entries and their sizes, not every byte.
inline void PrintTo(const ArchiveEntries& read, std::ostream* out) {
  for (const auto& [name, bytes] : read.entries) *out << "\n  " << name << " (" << bytes.size() << " bytes)";
  if (!read.refusal.empty()) *out << "\n  refused: " << read.refusal;
}

inline ArchiveEntries entries_read_by(ZipReader& reader) {
  ArchiveEntries read;
  const auto refused = [&](const ZipError& error) {
    read.entries.clear();
    read.refusal = error.text;
    return read;
  };
  auto step = reader.first_entry();
  for (; step && *step; step = reader.next_entry()) {
    auto info = reader.entry_info();
    if (!info) return refused(info.error());
    if (auto opened = reader.open_entry(); !opened) return refused(opened.error());
    std::string bytes;
    std::vector<std::uint8_t> piece(64 * 1024);
    while (true) {
      auto got = reader.read(piece);
      if (!got) return refused(got.error());
      if (*got == 0) break;
      bytes.append(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*got));
    }
    if (auto closed = reader.close_entry(); !closed) return refused(closed.error());
    read.entries.emplace_back(info->raw_name, std::move(bytes));
  }
  if (!step) return refused(step.error());
  return read;
}

inline ArchiveEntries entries_from_file(const std::filesystem::path& archive) {
  FileHandle file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(file.is_open()) << archive;
  auto reader = ZipReader::open(file.fd(), std::filesystem::file_size(archive));
  if (!reader) return {{}, reader.error().text};
  return entries_read_by(*reader);
}

inline ArchiveEntries entries_from_memory(const std::filesystem::path& archive) {
  std::ifstream in(archive, std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto reader = ZipReader::open(crypto::ByteView(bytes));
  if (!reader) return {{}, reader.error().text};
  return entries_read_by(*reader);
}

// What Python's zipfile reads, every entry checked against its CRC-32;
// nothing when it refuses. Each line of its listing is the name and the
// bytes in hexadecimal.
inline std::optional<ArchiveEntries> entries_by_python(const std::filesystem::path& archive,
                                                       const std::filesystem::path& scratch) {
  const std::filesystem::path listing = scratch / "python-listing.txt";
  const std::string script =
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1]) as z, open(sys.argv[2], 'w') as out:\n"
      "    for i in z.infolist():\n"
      "        name = i.orig_filename.encode('utf-8' if i.flag_bits & 0x800 else 'cp437')\n"
      "        out.write(name.hex() + ' ' + z.read(i).hex() + '\\n')\n";
  if (!tuq::testing::run_quietly("python3 -c " + tuq::testing::shell_quoted(script) + " " +
                                 tuq::testing::shell_quoted(archive) + " " + tuq::testing::shell_quoted(listing)))
    return std::nullopt;
  const auto unhex = [](std::string_view hex) {
    std::string bytes;
    for (std::size_t at = 0; at + 1 < hex.size(); at += 2)
      bytes += static_cast<char>(std::stoi(std::string(hex.substr(at, 2)), nullptr, 16));
    return bytes;
  };
  ArchiveEntries read;
  std::ifstream in(listing);
  for (std::string line; std::getline(in, line);) {
    const std::size_t space = line.find(' ');
    read.entries.emplace_back(unhex(std::string_view(line).substr(0, space)),
                              unhex(std::string_view(line).substr(space + 1)));
  }
  return read;
}

}  // namespace tuq::client::testing
