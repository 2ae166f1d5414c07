/*
 * Builds a ZIP archive in memory from a list of entries. Callers chain calls on a RawZip and then
 * ask for its bytes, which writes the local records, the central directory and the end record in
 * that order. Sizes, checksums and the entry count come from the real data unless a caller
 * overrides them, so one field can be made false while the rest stays consistent.
 */
#pragma once

// Writes ZIP archives byte by byte, without the ZIP library, so that tests can
// hand the reader archives no well-behaved writer would make.

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tuq::client::testing {

struct RawZipEntry {
  std::string name{};
  std::vector<std::uint8_t> data{};
  bool deflate = true;
  // The upper 16 bits hold the Unix mode: 0100000 marks a regular file and 0600 lets its owner
  // read and write.
  std::uint32_t external_attributes = 0100600u << 16;
  std::optional<std::uint32_t> declared_size{};  // a lie about the uncompressed size
  std::optional<std::uint32_t> crc{};           // a lie about the CRC-32
  // Copied unchanged into both headers; setting a bit does not alter how the data is written.
  std::uint16_t flags = 0;
};

// Negative window bits leave out the zlib header and trailer, as ZIP's method 8 expects a bare
// deflate stream.
inline std::vector<std::uint8_t> raw_deflate(const std::vector<std::uint8_t>& data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // Sized for the worst case so that a single finishing call is enough; the unused end is cut off
  // afterwards.
  std::vector<std::uint8_t> out(deflateBound(&z, static_cast<uLong>(data.size())) + 16);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

class RawZip {
 public:
  RawZip& add(RawZipEntry entry) {
    entries_.push_back(std::move(entry));
    return *this;
  }
  // The end record may claim another number of entries than there are.
  RawZip& claim_entry_count(std::uint16_t count) {
    // Changes only the end record; the entries added are still all written.
    claimed_count_ = count;
    return *this;
  }

  [[nodiscard]] std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> central;
    for (const RawZipEntry& e : entries_) {
      std::vector<std::uint8_t> stored = e.deflate ? raw_deflate(e.data) : e.data;
      // The checksum covers the uncompressed data, also for a deflated entry.
      std::uint32_t crc = e.crc.value_or(static_cast<std::uint32_t>(crc32(0, e.data.data(),
                                                                          static_cast<uInt>(e.data.size()))));
      std::uint32_t size = e.declared_size.value_or(static_cast<std::uint32_t>(e.data.size()));
      std::uint16_t method = e.deflate ? 8 : 0;
      // Taken before the header is appended, so it points at the record's start. A stored 5-byte
      // entry named a.txt fills 30 + 5 + 5 bytes, which puts the next one at 40.
      auto offset = static_cast<std::uint32_t>(out.size());
      put32(out, 0x04034b50);
      put16(out, 20);
      put16(out, e.flags);
      put16(out, method);
      put16(out, 0);
      // The DOS date for 1 January 1980: year offset 0, month 1 shifted by five, day 1. A fixed
      // date keeps the output repeatable.
      put16(out, 0x0021);
      put32(out, crc);
      put32(out, static_cast<std::uint32_t>(stored.size()));
      put32(out, size);
      put16(out, static_cast<std::uint16_t>(e.name.size()));
      put16(out, 0);
      out.insert(out.end(), e.name.begin(), e.name.end());
      out.insert(out.end(), stored.begin(), stored.end());

      put32(central, 0x02014b50);
      // The 3 names Unix as the host system, which is what gives the external attributes their
      // meaning as a mode.
      put16(central, (3 << 8) | 20);
      put16(central, 20);
      put16(central, e.flags);
      put16(central, method);
      put16(central, 0);
      put16(central, 0x0021);
      put32(central, crc);
      put32(central, static_cast<std::uint32_t>(stored.size()));
      put32(central, size);
      put16(central, static_cast<std::uint16_t>(e.name.size()));
      put16(central, 0);
      put16(central, 0);
      put16(central, 0);
      put16(central, 0);
      put32(central, e.external_attributes);
      put32(central, offset);
      central.insert(central.end(), e.name.begin(), e.name.end());
    }
    // Must be read before the directory is appended, or it would point past its start.
    auto central_offset = static_cast<std::uint32_t>(out.size());
    out.insert(out.end(), central.begin(), central.end());
    std::uint16_t count = claimed_count_.value_or(static_cast<std::uint16_t>(entries_.size()));
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, count);
    put16(out, count);
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, central_offset);
    put16(out, 0);
    return out;
  }

 private:
  // ZIP numbers are little-endian, so 0x0021 is written as 21 and then 00.
  static void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  static void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }

  std::vector<RawZipEntry> entries_;
  std::optional<std::uint16_t> claimed_count_;
};

inline std::vector<std::uint8_t> text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace tuq::client::testing
