#pragma once

// ZIP archives written byte by byte, so that tests can make archives no ZIP
// library would write (hostile names, lying sizes, links, devices, bombs,
// encrypted entries, cut directories), and read the records of any archive
// back field by field.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tuq::test {

struct RawZipEntry {
  std::string name;
  std::string data;  // the bytes as stored: already deflated for method 8
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint32_t crc = 0;
  std::uint32_t uncompressed_size = 0;
  std::uint16_t made_by = (3u << 8) | 20u;  // Unix
  std::uint32_t external_attributes = 0;
  std::uint16_t dos_time = 0;
  std::uint16_t dos_date = 0x0021;
  std::string local_extra;
  std::string central_extra;
  // Sizes (and the central directory's offset) in Zip64 fields placed first
  // in the extra fields, their 32-bit fields 0xFFFFFFFF, as writers that
  // force Zip64 store small entries.
  bool zip64_sizes = false;
};

// Stored, CRC and size of the content.
RawZipEntry raw_stored(std::string name, std::string_view content);
// Raw deflate of the content (zlib level 9), CRC and size of the content.
RawZipEntry raw_deflated(std::string name, std::string_view content);
// A Unix mode in the upper half of the external attributes.
RawZipEntry with_unix_mode(RawZipEntry entry, std::uint32_t mode);

struct RawZipOptions {
  // Removes this many bytes from the end of the central directory (the end
  // record stays and still points at the directory's full size).
  std::size_t cut_central_directory = 0;
  // The entry count the end record claims; the real count when absent.
  std::optional<std::uint16_t> claimed_entries;
  // Zip64 end records (needed above 65535 entries, which forces them).
  bool zip64_end = false;
};

std::string build_raw_zip(const std::vector<RawZipEntry>& entries, const RawZipOptions& options = {});

// One entry as an archive records it: the central directory's fields and the
// extra field of the entry's local header.
struct ZipRecord {
  std::uint16_t made_by = 0;
  std::uint16_t version_needed = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t dos_time = 0;
  std::uint16_t dos_date = 0;
  std::uint32_t crc = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t uncompressed_size = 0;
  std::string name;
  std::uint32_t external_attributes = 0;
  std::uint32_t local_offset = 0;
  std::string local_extra;
  std::uint16_t local_version_needed = 0;
  std::uint16_t local_dos_time = 0;
  std::uint16_t local_dos_date = 0;
};

struct ZipLayout {
  std::vector<ZipRecord> entries;
  std::string comment;
  bool readable = false;
};

// Reads the end record, the central directory and each local header.
ZipLayout read_zip_layout(std::string_view archive);

}  // namespace tuq::test
