#pragma once

// ZIP archives, written and read here only: one writer and one reader for
// every archive the program makes or opens. A writer gives the same bytes for
// the same entries, whose settings are fixed by the caller; a reader never
// trusts the sizes an archive declares. ZipWriter writes its records itself,
// into a file (a folder's archive, of any size, streamed) or into memory (a
// view package); ZipReader reads by offset from a file or from bytes in
// memory (a view package, an Office file's own container) through the same
// code, so both accept and refuse the same archives.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "tuq/crypto/bytes.hpp"
#include "tuq/crypto/wiping_bytes.hpp"

namespace tuq::client {

// A failure to write or read an archive. `io` marks a failure of the storage
// beneath the archive rather than of its encoding; `over_limit` an entry's
// data larger than the limit the reader opened it with; `damaged` records of
// the archive that are broken or contradict each other, where an encrypted
// entry or another method is merely what this reader doesn't take.
struct ZipError {
  std::string text;
  bool io = false;
  bool over_limit = false;
  bool damaged = false;
};

// The refusal of an encrypted entry: nothing asks for a password.
inline constexpr std::string_view encrypted_entry_text = "unsupported Zip archive: encrypted entries aren't supported";

enum class ZipMethod : std::uint16_t { stored = 0, deflated = 8 };

// How an entry is written: a file entry is deflated at the given level, or
// stored, with a ZIP64 extra field in its local header whatever its size; a
// directory entry (its name ends with "/") is stored, empty, without that
// field. Every entry has a fixed DOS time and the given Unix mode.
struct ZipEntryOptions {
  ZipMethod method = ZipMethod::deflated;
  int deflate_level = 6;
  std::uint16_t dos_date = 0x0021;  // 1980-01-01
  std::uint16_t dos_time = 0x0000;  // 00:00:00
  std::uint32_t unix_mode = 0100600;
  bool directory = false;
};

// What an entry's data already is in the entry's method (the bytes
// themselves when stored, raw deflate otherwise), with the CRC-32 and the
// size of the bytes it stands for.
struct ZipPreparedData {
  crypto::ByteView bytes;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
};

// Writes an archive into an open file from its current offset, through a
// buffer of fixed size, so that an archive of any size needs no more memory
// than that and its central directory (the descriptor stays the caller's);
// or into one growing buffer in memory. Each file entry's local header carries its CRC-32 and, in its ZIP64 field,
// both sizes, filled in once the entry is complete; the central directory
// takes the ZIP64 form only for what does not fit its 32-bit fields, and the
// end records take it past 65,534 entries or 4 GiB.
class ZipWriter {
 public:
  static std::expected<ZipWriter, ZipError> open(int fd);
  static ZipWriter in_memory();
  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  // An unfinished archive is thrown away with its file: only memory is freed.
  ~ZipWriter();

  std::expected<void, ZipError> start_entry(std::string_view name, const ZipEntryOptions& options);
  // Compresses into the entry started last, as its options say.
  std::expected<void, ZipError> write(crypto::ByteView bytes);
  // Appends data compressed elsewhere to the entry started last, which then
  // takes no write(): pieces compressed apart join into one entry.
  std::expected<void, ZipError> write_prepared(const ZipPreparedData& data);
  // Ends the last entry, writes the central directory and empties the buffer into the file.
  std::expected<void, ZipError> finish();
  // The archive written in memory, once finished; empty for a file's.
  [[nodiscard]] crypto::WipingBytes take_archive() noexcept;
  // The storage failure behind an error marked `io`, when the system named one.
  [[nodiscard]] std::error_code io_failure() const noexcept;

  struct State;

 private:
  explicit ZipWriter(std::unique_ptr<State> state);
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

// Reads an archive by offset, in an open file (the descriptor stays the
// caller's and its offset is not moved) or in memory, entry by entry in
// central-directory order, without judging an entry's name or type: the
// caller does, before its data is read. An archive without entries is valid.
// Sizes and offsets come from the Zip64 field wherever a 32-bit field says
// 0xFFFFFFFF. Each local header, and a data descriptor after the data, is
// checked against the directory when the entry is opened (name, method, the
// flags that say how it is read, CRC-32 and sizes), and an encrypted entry, or one compressed by a method
// other than stored and deflate, is refused there; the data is inflated,
// stops at the recorded size, and its CRC-32 is checked when the entry is
// closed. What other readers could take for other content is refused: a
// second end record, an archive on several disks, end records and a
// directory that disagree on where it lies or how many entries it holds,
// entries that share bytes, and data that does not end, inflated and
// compressed, exactly at its recorded sizes. Zero padding after the end
// record, as bsdtar writes to fill its last block, is passed over.
class ZipReader {
 public:
  static constexpr std::uint64_t no_limit = UINT64_MAX;

  static std::expected<ZipReader, ZipError> open(int fd, std::uint64_t size);
  // The bytes must outlive the reader.
  static std::expected<ZipReader, ZipError> open(crypto::ByteView archive);
  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  // What the end record says; 0xFFFF may stand for "count them".
  [[nodiscard]] std::uint64_t entry_count() const noexcept;
  // Moves to the first, then the next entry; false past the last one.
  std::expected<bool, ZipError> first_entry();
  std::expected<bool, ZipError> next_entry();
  // The current entry as the central directory records it.
  std::expected<ZipEntryInfo, ZipError> entry_info();
  // Opens the current entry's data (the local header must agree). Data
  // larger than `limit`, as the directory declares it or as it turns out to
  // be past a size declared smaller, fails a read with an error marked
  // `over_limit`.
  std::expected<void, ZipError> open_entry(std::uint64_t limit = no_limit);
  // Up to `into.size()` bytes of the open entry's data; 0 at its end.
  std::expected<std::size_t, ZipError> read(crypto::MutableByteView into);
  // Closes the open entry; an error when its data failed its CRC-32.
  std::expected<void, ZipError> close_entry();
  // The bytes of the archive the open entry has used so far, from its local
  // header to the end of the data read: no other entry has a byte there and
  // the central directory lies beyond. Empty with no entry open.
  [[nodiscard]] std::pair<std::uint64_t, std::uint64_t> used_by_open_entry() const noexcept;
  // The storage failure behind an error marked `io`.
  [[nodiscard]] std::error_code io_failure() const noexcept;

  struct State;

 private:
  explicit ZipReader(std::unique_ptr<State> state);
  static std::expected<ZipReader, ZipError> open(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tuq::client
