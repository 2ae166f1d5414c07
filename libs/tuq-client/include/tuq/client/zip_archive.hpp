#pragma once

// ZIP archives held in memory: a writer with fixed entry settings, so that the
// same entries always give the same bytes, and a reader that never trusts the
// sizes an archive declares.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "tuq/crypto/bytes.hpp"
#include "tuq/crypto/wiping_bytes.hpp"

namespace tuq::client {

// A failure of the ZIP library. `io` marks a failure of the storage beneath
// the archive rather than of its encoding.
struct ZipError {
  std::string text;
  bool io = false;
};

// How every entry is written: deflate at the given level, a fixed DOS time,
// a regular file's Unix mode, and a ZIP64 extra field in its local header
// whatever its size.
struct ZipEntryOptions {
  int deflate_level = 6;
  std::uint16_t dos_date = 0x0021;  // 1980-01-01
  std::uint16_t dos_time = 0x0000;  // 00:00:00
  std::uint32_t unix_mode = 0100600;
};

class ZipMemoryWriter {
 public:
  static std::expected<ZipMemoryWriter, ZipError> create();
  ZipMemoryWriter(ZipMemoryWriter&&) noexcept;
  ZipMemoryWriter& operator=(ZipMemoryWriter&&) noexcept;
  ~ZipMemoryWriter();

  std::expected<void, ZipError> start_entry(std::string_view name, const ZipEntryOptions& options);
  // Writes into the entry started last.
  std::expected<void, ZipError> write(crypto::ByteView bytes);
  // Ends the last entry, writes the central directory and gives the archive.
  std::expected<crypto::WipingBytes, ZipError> finish();

  struct State;

 private:
  explicit ZipMemoryWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

struct ZipEntryInfo {
  std::string raw_name;  // the name's bytes as stored
  std::uint32_t external_attributes = 0;
  std::uint64_t declared_size = 0;  // what the archive says; never trusted beyond a limit
  std::uint16_t method = 0;
  std::uint16_t dos_date = 0;
  std::uint16_t dos_time = 0;
};

// Why an entry's data could not be had.
struct ZipReadError {
  enum class Kind : std::uint8_t { Damaged, OverLimit };
  Kind kind = Kind::Damaged;
  std::string text;
};

class ZipMemoryReader {
 public:
  // The bytes must outlive the reader.
  static std::expected<ZipMemoryReader, ZipError> open(crypto::ByteView archive);
  ZipMemoryReader(ZipMemoryReader&&) noexcept;
  ZipMemoryReader& operator=(ZipMemoryReader&&) noexcept;
  ~ZipMemoryReader();

  // The number of entries the archive's end record lists.
  [[nodiscard]] std::uint64_t entry_count() const noexcept;
  // Makes the entry with this index (central-directory order) the current one.
  std::expected<ZipEntryInfo, ZipError> open_entry(std::uint64_t index);
  // The current entry's data, decompressed and checked against its CRC-32,
  // reading at most `limit` + 1 bytes of it.
  std::expected<crypto::WipingBytes, ZipReadError> read_entry(std::uint64_t limit);

  struct State;

 private:
  explicit ZipMemoryReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tuq::client
