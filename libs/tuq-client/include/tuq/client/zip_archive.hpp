#pragma once

// ZIP archives through zlib's minizip: writers with fixed entry settings, so
// that the same entries always give the same bytes, one into memory and one
// streaming into a file, and a reader of archives in memory that never trusts
// the sizes an archive declares.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "tuq/crypto/bytes.hpp"
#include "tuq/crypto/wiping_bytes.hpp"

namespace tuq::client {

// A failure of the ZIP library. `io` marks a failure of the storage beneath
// the archive rather than of its encoding.
struct ZipError {
  std::string text;
  bool io = false;
};

// How an entry is written: a file entry is deflated at the given level with
// a ZIP64 extra field in its local header whatever its size; a directory
// entry (its name ends with "/") is stored, empty, without that field. Every
// entry has a fixed DOS time and the given Unix mode.
struct ZipEntryOptions {
  int deflate_level = 6;
  std::uint16_t dos_date = 0x0021;  // 1980-01-01
  std::uint16_t dos_time = 0x0000;  // 00:00:00
  std::uint32_t unix_mode = 0100600;
  bool directory = false;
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

// Streams an archive into an open file from its current offset, through an
// 8 KiB buffer, so that an archive of any size needs no more memory than
// that. The descriptor stays the caller's. The ZIP64 field of a file entry's
// local header is left as the library reserves it; the central directory
// holds the sizes.
class ZipFileWriter {
 public:
  static std::expected<ZipFileWriter, ZipError> open(int fd);
  ZipFileWriter(ZipFileWriter&&) noexcept;
  ZipFileWriter& operator=(ZipFileWriter&&) noexcept;
  // An unfinished archive is thrown away with its file: only memory is freed.
  ~ZipFileWriter();

  std::expected<void, ZipError> start_entry(std::string_view name, const ZipEntryOptions& options);
  std::expected<void, ZipError> write(crypto::ByteView bytes);
  // Ends the last entry, writes the central directory and empties the buffer into the file.
  std::expected<void, ZipError> finish();
  // The storage failure behind an error marked `io`, when the system named one.
  [[nodiscard]] std::error_code io_failure() const noexcept;

  struct State;

 private:
  explicit ZipFileWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

struct ZipEntryInfo {
  std::string raw_name;  // the name's bytes as stored
  std::uint32_t external_attributes = 0;
  std::uint64_t declared_size = 0;  // what the archive says; never trusted beyond a limit
  std::uint16_t method = 0;
  std::uint16_t dos_date = 0;
  std::uint16_t dos_time = 0;
  std::uint16_t version_made_by = 0;  // the high byte names the maker's system
  std::uint16_t flags = 0;            // general-purpose bits (bit 0: encrypted)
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

// Reads an archive in an open file by offset (the descriptor stays the
// caller's and its offset is not moved), entry by entry in central-directory
// order, without judging an entry's name or type: the caller does, before
// its data is read. An archive without entries is valid. Sizes and
// offsets come from the Zip64 field wherever a 32-bit field says 0xFFFFFFFF.
// Each local header is checked against the directory when the entry is
// opened; the data is inflated, stops at the recorded size, and its CRC-32 is
// checked when the entry is closed. What other readers could take for other
// content is refused: a second end record, an archive on several disks, end
// records and a directory that disagree on where it lies or how many entries
// it holds, entries that share bytes, and data that does not end, inflated and
// compressed, exactly at its recorded sizes. Zero padding after the end
// record, as bsdtar writes to fill its last block, is passed over.
class ZipFileReader {
 public:
  static std::expected<ZipFileReader, ZipError> open(int fd, std::uint64_t size);
  // The same over bytes in memory, which must outlive the reader.
  static std::expected<ZipFileReader, ZipError> open_memory(crypto::ByteView archive);
  ZipFileReader(ZipFileReader&&) noexcept;
  ZipFileReader& operator=(ZipFileReader&&) noexcept;
  ~ZipFileReader();

  // What the end record says; 0xFFFF may stand for "count them".
  [[nodiscard]] std::uint64_t entry_count() const noexcept;
  // Moves to the first, then the next entry; false past the last one.
  std::expected<bool, ZipError> first_entry();
  std::expected<bool, ZipError> next_entry();
  // The current entry as the central directory records it.
  std::expected<ZipEntryInfo, ZipError> entry_info();
  // Opens the current entry's data (the local header must agree).
  std::expected<void, ZipError> open_entry();
  // Up to `into.size()` bytes of the open entry's data; 0 at its end.
  std::expected<std::size_t, ZipError> read(crypto::MutableByteView into);
  // Closes the open entry; an error when its data failed its CRC-32.
  std::expected<void, ZipError> close_entry();
  // The storage failure behind an error marked `io`.
  [[nodiscard]] std::error_code io_failure() const noexcept;

  struct State;

 private:
  explicit ZipFileReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tuq::client
