/*
 * Writes and reads ZIP archives, in memory and through file descriptors. Both writers drive
 * minizip through callback tables and keep at most one entry open, which the next start_entry or
 * finish closes. The memory reader lets minizip walk the directory but inflates the data itself,
 * under the caller's limit. The file reader parses the records on its own: opening finds the
 * directory, first_entry and next_entry walk it, open_entry checks the local header, and
 * close_entry gives the verdict on data that was read to its end.
 */
#include "tuq/client/zip_archive.hpp"

#include <zip.h>
#include <unzip.h>
#include <zlib.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tuq/core/manifest.hpp"

namespace tuq::client {
namespace {

// The stream minizip reads and writes through: bytes in memory and a position.
// A writer's stream grows; a reader's is a fixed view.
struct MemoryStream {
  // Set for a writer, null for a reader; the callbacks tell the two apart by this pointer alone.
  crypto::WipingBytes* output = nullptr;
  // A view, not a copy: the archive's bytes must stay in place for as long as minizip reads
  // through this stream.
  crypto::ByteView input;
  // May stand past the end of a writer's bytes after a seek; the next write then grows them. A
  // reader's position stays within its input, because memory_seek refuses to go further.
  std::uint64_t position = 0;
  bool failed = false;

  [[nodiscard]] std::uint64_t size() const noexcept { return output != nullptr ? output->size() : input.size(); }
};

MemoryStream& stream_of(voidpf opaque) { return *static_cast<MemoryStream*>(opaque); }

// There is nothing to open, so the stream itself serves as the handle. It must not be null, which
// minizip takes for a failed open.
voidpf ZCALLBACK memory_open(voidpf opaque, const void*, int) { return opaque; }

// Gives a short count near the end and 0 at it: with 10 bytes left, a request for 16 copies 10. A
// writer's stream reads back what it has written so far.
uLong ZCALLBACK memory_read(voidpf opaque, voidpf, void* buffer, uLong size) {
  MemoryStream& stream = stream_of(opaque);
  if (stream.position >= stream.size()) return 0;
  std::uint64_t available = stream.size() - stream.position;
  std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(size, available));
  const std::uint8_t* from = stream.output != nullptr ? stream.output->data() : stream.input.data();
  std::memcpy(buffer, from + stream.position, count);
  stream.position += count;
  return static_cast<uLong>(count);
}

// Overwrites in place and grows the bytes only when the write passes their end. minizip depends on
// this when it goes back to fill in a header: 4 bytes written at position 14 of a 100-byte archive
// leave it 100 bytes long. A reader's stream returns 0, which minizip takes for a failed write.
uLong ZCALLBACK memory_write(voidpf opaque, voidpf, const void* buffer, uLong size) {
  MemoryStream& stream = stream_of(opaque);
  if (stream.output == nullptr) return 0;
  crypto::WipingBytes& out = *stream.output;
  std::uint64_t end = stream.position + size;
  // Growing may move the storage, so the address to copy to is taken after this.
  if (end > out.size()) out.resize(static_cast<std::size_t>(end));
  std::memcpy(out.data() + stream.position, buffer, size);
  stream.position = end;
  return size;
}

ZPOS64_T ZCALLBACK memory_tell(voidpf opaque, voidpf) { return stream_of(opaque).position; }

long ZCALLBACK memory_seek(voidpf opaque, voidpf, ZPOS64_T offset, int origin) {
  MemoryStream& stream = stream_of(opaque);
  std::uint64_t base = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: base = 0; break;
    case ZLIB_FILEFUNC_SEEK_CUR: base = stream.position; break;
    case ZLIB_FILEFUNC_SEEK_END: base = stream.size(); break;
    default: return -1;
  }
  // The offset is unsigned and the sum could wrap round to a small position that looks valid, so
  // the room above the base is tested before adding.
  if (offset > std::numeric_limits<std::uint64_t>::max() - base) return -1;
  std::uint64_t target = base + offset;
  // A reader may not move past its bytes; a writer extends on the next write.
  if (stream.output == nullptr && target > stream.size()) return -1;
  stream.position = target;
  return 0;
}

int ZCALLBACK memory_close(voidpf, voidpf) { return 0; }
int ZCALLBACK memory_error(voidpf opaque, voidpf) { return stream_of(opaque).failed ? 1 : 0; }

// The table holds the stream's address, so the stream must not move while the archive is open.
// Both users keep it in a State on the heap, which stays where it is when the writer or reader
// object is moved.
zlib_filefunc64_def memory_functions(MemoryStream& stream) {
  zlib_filefunc64_def functions{};
  functions.zopen64_file = memory_open;
  functions.zread_file = memory_read;
  functions.zwrite_file = memory_write;
  functions.ztell64_file = memory_tell;
  functions.zseek64_file = memory_seek;
  functions.zclose_file = memory_close;
  functions.zerror_file = memory_error;
  functions.opaque = &stream;
  return functions;
}

// Serves the writers as well, since minizip's ZIP_ error codes have the same numbers as the UNZ_
// ones. Some callers pass a code that no call returned, to get the same wording for their own
// findings.
std::string minizip_error_text(int code) {
  switch (code) {
    case UNZ_END_OF_LIST_OF_FILE: return "entry not found";
    case UNZ_ERRNO: return "input/output error";
    case UNZ_PARAMERROR: return "invalid argument";
    case UNZ_BADZIPFILE: return "invalid ZIP archive";
    case UNZ_INTERNALERROR: return "internal ZIP error";
    case UNZ_CRCERROR: return "CRC-32 mismatch";
    default: return "ZIP error " + std::to_string(code);
  }
}

// The high byte of "version made by" names the system whose file attributes the entry carries, 3
// for Unix, and the low byte holds the version: 0x0300 | 45 gives 0x032D.
constexpr std::uint16_t made_by_unix = 3 << 8;
constexpr std::uint16_t spec_version_zip64 = 45;
// Bit 11 of an entry's flags says that its name is UTF-8.
constexpr int utf8_names_flag = 1 << 11;
constexpr uLong encrypted_flag = 1;
constexpr std::size_t write_piece = 1 << 20;

}  // namespace

struct ZipMemoryWriter::State {
  // What finish needs to find an entry's local header again and check it, noted while the entry is
  // written.
  struct Written {
    // Offset in the archive at which the entry's local header starts.
    std::uint64_t local_header = 0;
    // Uncompressed bytes given to write so far; finish compares them with the size minizip put in
    // the header.
    std::uint64_t size = 0;
    // False for directories: they are opened without the ZIP64 field, so finish has nothing to
    // fill in for them.
    bool zip64 = true;
  };
  crypto::WipingBytes bytes;
  MemoryStream stream;
  zipFile file = nullptr;
  bool entry_open = false;
  std::vector<Written> entries;

  // A writer dropped before finish still has to release minizip's memory. Closing writes the
  // directory into `bytes`, which is still alive because a destructor's body runs before the
  // members are destroyed.
  ~State() {
    if (file != nullptr) zipClose(file, nullptr);
  }
};

ZipMemoryWriter::ZipMemoryWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipMemoryWriter::ZipMemoryWriter(ZipMemoryWriter&&) noexcept = default;
ZipMemoryWriter& ZipMemoryWriter::operator=(ZipMemoryWriter&&) noexcept = default;
// Defaulted here rather than in the header because deleting through unique_ptr needs the complete
// State.
ZipMemoryWriter::~ZipMemoryWriter() = default;

std::expected<ZipMemoryWriter, ZipError> ZipMemoryWriter::create() {
  auto state = std::make_unique<State>();
  // The stream writes into the same State's buffer, so the two live and move together.
  state->stream.output = &state->bytes;
  zlib_filefunc64_def functions = memory_functions(state->stream);
  state->file = zipOpen2_64("", APPEND_STATUS_CREATE, nullptr, &functions);
  if (state->file == nullptr) return std::unexpected(ZipError{"cannot start the archive", false});
  return ZipMemoryWriter(std::move(state));
}

namespace {

// Ends the entry being written, if any.
std::expected<void, ZipError> close_entry(zipFile file, bool& entry_open) {
  if (!entry_open) return {};
  // Cleared before the close is tried, so that a failed close is not repeated by a later
  // start_entry or finish.
  entry_open = false;
  int closed = zipCloseFileInZip(file);
  // The error's second field marks an input/output failure, as against a bad argument or bad data.
  if (closed != ZIP_OK) return std::unexpected(ZipError{minizip_error_text(closed), closed == ZIP_ERRNO});
  return {};
}

// Starts an entry with the settings both writers share.
std::expected<void, ZipError> open_entry(zipFile file, std::string_view name, const ZipEntryOptions& options) {
  // minizip takes the name as a C string, which would end at the first NUL: "a", NUL, "b" would be
  // stored as "a" without any error.
  if (name.find('\0') != std::string_view::npos) return std::unexpected(ZipError{"entry name holds a NUL", false});
  zip_fileinfo info{};
  // The date goes in the upper 16 bits and the time in the lower: date 0x5A21 and time 0x6000 make
  // 0x5A216000. The memory reader's open_entry splits them the same way.
  info.dosDate = (static_cast<uLong>(options.dos_date) << 16) | options.dos_time;
  // The Unix mode sits in the upper half of the external attributes: a regular file with mode
  // 0644, 0x81A4, becomes 0x81A40000.
  info.external_fa = static_cast<uLong>(options.unix_mode) << 16;
  std::string name_text(name);
  // A directory has no data, so it is stored uncompressed and without a ZIP64 field. start_entry
  // records the same choice in Written::zip64, and the two must stay in step or finish would look
  // for a field that isn't there.
  const int method = options.directory ? 0 : Z_DEFLATED;
  const int level = options.directory ? 0 : options.deflate_level;
  const int zip64 = options.directory ? 0 : 1;
  // The negative window size asks for a bare deflate stream without zlib's own header and
  // checksum, which is the form ZIP holds. The readers pass the same value to inflateInit2.
  int opened = zipOpenNewFileInZip4_64(file, name_text.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, method, level,
                                       0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                                       made_by_unix | spec_version_zip64, utf8_names_flag, zip64);
  if (opened != ZIP_OK) return std::unexpected(ZipError{minizip_error_text(opened), opened == ZIP_ERRNO});
  return {};
}

// Writes into the open entry in pieces the library's unsigned length can take.
std::expected<void, ZipError> write_entry_data(zipFile file, crypto::ByteView bytes, std::uint64_t* counted) {
  while (!bytes.empty()) {
    // At most 1 MiB goes in at a time: 2.5 MiB are written as 1, 1 and 0.5 MiB. Empty input skips
    // the loop and succeeds.
    std::size_t piece = std::min(bytes.size(), write_piece);
    int written = zipWriteInFileInZip(file, bytes.data(), static_cast<unsigned>(piece));
    if (written != ZIP_OK) return std::unexpected(ZipError{minizip_error_text(written), true});
    // Counted after the piece was accepted, so the total covers what minizip has taken.
    if (counted != nullptr) *counted += piece;
    bytes = bytes.subspan(piece);
  }
  return {};
}

}  // namespace

std::expected<void, ZipError> ZipMemoryWriter::start_entry(std::string_view name, const ZipEntryOptions& options) {
  if (auto closed = close_entry(state_->file, state_->entry_open); !closed) return closed;
  // The position is read after the previous entry was closed and before this one is opened, so it
  // is where the new local header begins. Either step in another order would note a wrong offset,
  // and finish would then patch the wrong bytes.
  state_->entries.push_back({state_->stream.position, 0, !options.directory});
  if (auto opened = open_entry(state_->file, name, options); !opened) return opened;
  state_->entry_open = true;
  return {};
}

namespace {

// Takes the bytes from last to first, so the lowest address ends up as the lowest byte: 34 12
// reads as 0x1234. It checks no bounds; callers make sure the bytes exist, and a length above 8
// would not fit the result.
std::uint64_t read_le(const crypto::WipingBytes& bytes, std::uint64_t at, int length) {
  std::uint64_t value = 0;
  for (int i = length - 1; i >= 0; --i)
    value = (value << 8) | bytes[static_cast<std::size_t>(at) + static_cast<std::size_t>(i)];
  return value;
}

void write_le(crypto::WipingBytes& bytes, std::uint64_t at, std::uint64_t value, int length) {
  for (int i = 0; i < length; ++i)
    bytes[static_cast<std::size_t>(at) + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The fixed part of a local header; the name and then the extra field follow it.
constexpr std::uint64_t local_header_size = 30;
// A 2-byte tag, a 2-byte length and two 8-byte sizes: 4 + 16 = 20.
constexpr std::uint64_t zip64_extra_size = 20;

// minizip reserves the ZIP64 field in every local header but fills it only
// for entries past 4 GiB. Here every entry's field carries its sizes, and the
// 32-bit size fields point to it, the same whatever the entry's size.
bool fill_zip64_local_fields(crypto::WipingBytes& bytes, std::uint64_t local_header, std::uint64_t size) {
  if (local_header + local_header_size > bytes.size()) return false;
  std::uint64_t name_length = read_le(bytes, local_header + 26, 2);
  std::uint64_t extra_length = read_le(bytes, local_header + 28, 2);
  // The extra field starts after the name: for a header at 0 with the name "a.txt" that is 30 + 5
  // = 35.
  std::uint64_t extra = local_header + local_header_size + name_length;
  if (extra_length < zip64_extra_size || extra + zip64_extra_size > bytes.size()) return false;
  // The ZIP64 field must come first in the extra data, with tag 1 and 16 bytes of content. Any
  // other layout is refused rather than overwritten.
  if (read_le(bytes, extra, 2) != 1 || read_le(bytes, extra + 2, 2) != 16) return false;
  std::uint64_t compressed = read_le(bytes, local_header + 18, 4);
  std::uint64_t uncompressed = read_le(bytes, local_header + 22, 4);
  if (compressed == 0xFFFFFFFF || uncompressed == 0xFFFFFFFF) return true;  // minizip filled it itself
  // The size in the header must equal the bytes counted by write; a difference means these are not
  // the fields they are taken for.
  if (uncompressed != size) return false;
  // Both sizes were read above, before their fields are replaced here. The two places order them
  // differently: the header has the compressed size first, the ZIP64 field the uncompressed one.
  write_le(bytes, local_header + 18, 0xFFFFFFFF, 4);
  write_le(bytes, local_header + 22, 0xFFFFFFFF, 4);
  write_le(bytes, extra + 4, uncompressed, 8);
  write_le(bytes, extra + 12, compressed, 8);
  return true;
}

}  // namespace

std::expected<void, ZipError> ZipMemoryWriter::write(crypto::ByteView bytes) {
  if (!state_->entry_open) return std::unexpected(ZipError{"no entry is open", false});
  // The last record belongs to the open entry, because start_entry adds it just before opening.
  return write_entry_data(state_->file, bytes, &state_->entries.back().size);
}

// Closes the last entry, lets minizip write the directory, then fills in the local headers. The
// headers come last because minizip writes through the same buffer until it is closed. Filling
// them in changes no length, so the offsets in the directory stay right.
std::expected<crypto::WipingBytes, ZipError> ZipMemoryWriter::finish() {
  if (auto closed = close_entry(state_->file, state_->entry_open); !closed) return std::unexpected(closed.error());
  int finished = zipClose(state_->file, nullptr);
  // zipClose has released the handle even if it reports an error, so the destructor must not close
  // it again.
  state_->file = nullptr;
  if (finished != ZIP_OK) return std::unexpected(ZipError{minizip_error_text(finished), finished == ZIP_ERRNO});
  for (const State::Written& entry : state_->entries) {
    if (entry.zip64 && !fill_zip64_local_fields(state_->bytes, entry.local_header, entry.size)) {
      return std::unexpected(ZipError{"unexpected local header layout", false});
    }
  }
  // Hands the buffer over, so the writer holds no archive afterwards.
  return std::move(state_->bytes);
}

// ---- streaming into a file ----

// minizip sees the file through these callbacks only: its writes go into an
// 8 KiB buffer that reaches the descriptor when full and before any seek.
struct ZipFileWriter::State {
  // Borrowed: no code here closes it, and it must stay open until the writer is finished or
  // destroyed.
  int fd = -1;
  std::array<unsigned char, 8192> buffer{};
  // Bytes at the front of `buffer` that have not reached the descriptor yet.
  std::size_t buffered = 0;
  // The system's error from the latest failed write or seek. It is not cleared, so io_failure can
  // still tell it after minizip has reduced it to a general code.
  std::error_code failure;
  zipFile file = nullptr;
  bool entry_open = false;

  // Writes the whole buffer out, however many calls that takes: the system may accept only part of
  // it, and a call interrupted by a signal is made again. The count goes back to 0 after
  // everything is written.
  bool drain() noexcept {
    std::size_t done = 0;
    while (done < buffered) {
      const ssize_t written = ::write(fd, buffer.data() + done, buffered - done);
      if (written < 0) {
        if (errno == EINTR) continue;
        failure = std::error_code(errno, std::system_category());
        return false;
      }
      done += static_cast<std::size_t>(written);
    }
    buffered = 0;
    return true;
  }

  // Closing an unfinished archive still writes through the callbacks, so the descriptor has to be
  // open when the writer is destroyed.
  ~State() {
    if (file != nullptr) zipClose(file, nullptr);
  }
};

namespace {

ZipFileWriter::State& file_state_of(voidpf opaque) { return *static_cast<ZipFileWriter::State*>(opaque); }

voidpf ZCALLBACK file_open(voidpf opaque, const void*, int) { return opaque; }

// The archive is created anew and not appended to, so minizip has nothing to read back.
uLong ZCALLBACK file_read(voidpf, voidpf, void*, uLong) { return 0; }

uLong ZCALLBACK file_write(voidpf opaque, voidpf, const void* data, uLong size) {
  ZipFileWriter::State& state = file_state_of(opaque);
  const auto* bytes = static_cast<const unsigned char*>(data);
  uLong done = 0;
  while (done < size) {
    // Drained when the next byte finds no room. With 8,000 bytes held, a write of 500 first takes
    // 192, drains, then takes the other 308. A count below `size` tells minizip that the write
    // failed.
    if (state.buffered == state.buffer.size() && !state.drain()) return done;
    const std::size_t take = std::min<std::size_t>(state.buffer.size() - state.buffered, size - done);
    std::memcpy(state.buffer.data() + state.buffered, bytes + done, take);
    state.buffered += take;
    done += take;
  }
  return done;
}

// The descriptor lags behind what minizip has written, so the held bytes are added: a descriptor
// at 8,192 with 100 bytes held gives 8,292. This needs a descriptor that can seek; a pipe fails
// here.
ZPOS64_T ZCALLBACK file_tell(voidpf opaque, voidpf) {
  ZipFileWriter::State& state = file_state_of(opaque);
  const off_t at = ::lseek(state.fd, 0, SEEK_CUR);
  if (at < 0) {
    state.failure = std::error_code(errno, std::system_category());
    return static_cast<ZPOS64_T>(-1);
  }
  return static_cast<ZPOS64_T>(at) + state.buffered;
}

long ZCALLBACK file_seek(voidpf opaque, voidpf, ZPOS64_T offset, int origin) {
  ZipFileWriter::State& state = file_state_of(opaque);
  // The held bytes belong at the old position. Moving first would write them over whatever the
  // seek is aimed at, and an offset from the current position would be counted from the wrong
  // place.
  if (!state.drain()) return -1;
  int whence = SEEK_SET;
  if (origin == ZLIB_FILEFUNC_SEEK_CUR) whence = SEEK_CUR;
  if (origin == ZLIB_FILEFUNC_SEEK_END) whence = SEEK_END;
  if (::lseek(state.fd, static_cast<off_t>(offset), whence) < 0) {
    state.failure = std::error_code(errno, std::system_category());
    return -1;
  }
  return 0;
}

// Writes out what is held and leaves the descriptor open for its owner.
int ZCALLBACK file_close(voidpf opaque, voidpf) { return file_state_of(opaque).drain() ? 0 : -1; }
int ZCALLBACK file_error(voidpf opaque, voidpf) { return file_state_of(opaque).failure ? 1 : 0; }

}  // namespace

ZipFileWriter::ZipFileWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipFileWriter::ZipFileWriter(ZipFileWriter&&) noexcept = default;
ZipFileWriter& ZipFileWriter::operator=(ZipFileWriter&&) noexcept = default;
ZipFileWriter::~ZipFileWriter() = default;

std::expected<ZipFileWriter, ZipError> ZipFileWriter::open(int fd) {
  auto state = std::make_unique<State>();
  state->fd = fd;
  zlib_filefunc64_def functions{};
  functions.zopen64_file = file_open;
  functions.zread_file = file_read;
  functions.zwrite_file = file_write;
  functions.ztell64_file = file_tell;
  functions.zseek64_file = file_seek;
  functions.zclose_file = file_close;
  functions.zerror_file = file_error;
  // The callbacks get the State's heap address, which stays valid when the returned writer is
  // moved.
  functions.opaque = state.get();
  state->file = zipOpen2_64("", APPEND_STATUS_CREATE, nullptr, &functions);
  if (state->file == nullptr) return std::unexpected(ZipError{"cannot start the archive", bool(state->failure)});
  return ZipFileWriter(std::move(state));
}

// Closing the previous entry can fail, and its error is returned here before the new entry is
// begun. Unlike the memory writer, this one keeps no record of local headers, so they stay as
// minizip wrote them.
std::expected<void, ZipError> ZipFileWriter::start_entry(std::string_view name, const ZipEntryOptions& options) {
  if (auto closed = close_entry(state_->file, state_->entry_open); !closed) return closed;
  if (auto opened = open_entry(state_->file, name, options); !opened) return opened;
  state_->entry_open = true;
  return {};
}

std::expected<void, ZipError> ZipFileWriter::write(crypto::ByteView bytes) {
  if (!state_->entry_open) return std::unexpected(ZipError{"no entry is open", false});
  return write_entry_data(state_->file, bytes, nullptr);
}

std::expected<void, ZipError> ZipFileWriter::finish() {
  if (auto closed = close_entry(state_->file, state_->entry_open); !closed) return closed;
  // The handle is taken out of the State before closing, so the destructor cannot close it a
  // second time, whatever zipClose returns.
  zipFile file = std::exchange(state_->file, nullptr);
  const int finished = zipClose(file, nullptr);
  if (finished != ZIP_OK) return std::unexpected(ZipError{minizip_error_text(finished), finished == ZIP_ERRNO});
  if (!state_->drain()) return std::unexpected(ZipError{"write error", true});
  return {};
}

// Empty when no system call failed, which tells a full disk, for example, from a bad argument.
std::error_code ZipFileWriter::io_failure() const noexcept { return state_->failure; }

struct ZipMemoryReader::State {
  MemoryStream stream;
  unzFile file = nullptr;
  std::uint64_t entries = 0;
  // Index of the entry minizip's cursor stands on; it means something only while `positioned` is
  // true.
  std::uint64_t current = 0;
  bool positioned = false;
  bool entry_open = false;
  ZipEntryInfo info;
  std::uint32_t crc = 0;
  std::uint64_t compressed_size = 0;

  // The result of the close is not used, because the entries are opened raw and read_entry
  // compares the CRC itself.
  void close_entry() {
    if (entry_open) unzCloseCurrentFile(file);
    entry_open = false;
  }
  // The open entry goes before the archive it belongs to.
  ~State() {
    close_entry();
    if (file != nullptr) unzClose(file);
  }
};

ZipMemoryReader::ZipMemoryReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipMemoryReader::ZipMemoryReader(ZipMemoryReader&&) noexcept = default;
ZipMemoryReader& ZipMemoryReader::operator=(ZipMemoryReader&&) noexcept = default;
ZipMemoryReader::~ZipMemoryReader() = default;

// Keeps a view of the archive, so its bytes must outlive the reader. When the global information
// can't be read, the State's destructor closes the archive.
std::expected<ZipMemoryReader, ZipError> ZipMemoryReader::open(crypto::ByteView archive) {
  auto state = std::make_unique<State>();
  state->stream.input = archive;
  zlib_filefunc64_def functions = memory_functions(state->stream);
  state->file = unzOpen2_64("", &functions);
  if (state->file == nullptr) return std::unexpected(ZipError{"not a ZIP archive", false});
  unz_global_info64 global{};
  if (int got = unzGetGlobalInfo64(state->file, &global); got != UNZ_OK) {
    return std::unexpected(ZipError{minizip_error_text(got), false});
  }
  state->entries = global.number_entry;
  return ZipMemoryReader(std::move(state));
}

std::uint64_t ZipMemoryReader::entry_count() const noexcept { return state_->entries; }

std::expected<ZipEntryInfo, ZipError> ZipMemoryReader::open_entry(std::uint64_t index) {
  State& s = *state_;
  // The entry opened before is closed first, so after any failure below no entry is open and
  // read_entry refuses to run.
  s.close_entry();
  if (index >= s.entries) return std::unexpected(ZipError{minizip_error_text(UNZ_END_OF_LIST_OF_FILE), false});
  // The directory is walked forwards; going back starts again from the first entry.
  if (!s.positioned || index < s.current) {
    if (int moved = unzGoToFirstFile(s.file); moved != UNZ_OK) {
      return std::unexpected(ZipError{minizip_error_text(moved), false});
    }
    s.positioned = true;
    s.current = 0;
  }
  while (s.current < index) {
    if (int moved = unzGoToNextFile(s.file); moved != UNZ_OK) {
      // After a failed step the cursor's place is not known, so the next call starts from the
      // first entry.
      s.positioned = false;
      return std::unexpected(ZipError{minizip_error_text(moved), false});
    }
    ++s.current;
  }
  unz_file_info64 raw{};
  // Asked twice: this call tells how long the name is, the next one fills a string of just that
  // length. An empty name needs no second call.
  if (int got = unzGetCurrentFileInfo64(s.file, &raw, nullptr, 0, nullptr, 0, nullptr, 0); got != UNZ_OK) {
    return std::unexpected(ZipError{minizip_error_text(got), false});
  }
  ZipEntryInfo info;
  info.raw_name.resize(raw.size_filename);
  if (raw.size_filename > 0) {
    int got = unzGetCurrentFileInfo64(s.file, &raw, info.raw_name.data(), raw.size_filename, nullptr, 0, nullptr, 0);
    if (got != UNZ_OK) return std::unexpected(ZipError{minizip_error_text(got), false});
  }
  // Encryption and unknown methods are refused before the data is opened; read_entry can then take
  // a method other than deflate to be stored data.
  if ((raw.flag & encrypted_flag) != 0) return std::unexpected(ZipError{"encrypted entries are not supported", false});
  if (raw.compression_method != 0 && raw.compression_method != Z_DEFLATED) {
    return std::unexpected(ZipError{"unsupported compression method", false});
  }
  info.external_attributes = static_cast<std::uint32_t>(raw.external_fa);
  info.declared_size = raw.uncompressed_size;
  info.method = static_cast<std::uint16_t>(raw.compression_method);
  info.dos_date = static_cast<std::uint16_t>(raw.dosDate >> 16);
  info.dos_time = static_cast<std::uint16_t>(raw.dosDate & 0xFFFF);
  info.version_made_by = static_cast<std::uint16_t>(raw.version);
  info.flags = static_cast<std::uint16_t>(raw.flag);
  // Opened raw: the data is inflated here, so that reading is bounded by the
  // caller's limit and not by the size the archive declares.
  int method = 0;
  int level = 0;
  if (int opened = unzOpenCurrentFile2(s.file, &method, &level, 1); opened != UNZ_OK) {
    return std::unexpected(ZipError{minizip_error_text(opened), false});
  }
  s.entry_open = true;
  // Kept from the directory for read_entry, which compares it with the CRC of what it produced.
  s.crc = static_cast<std::uint32_t>(raw.crc);
  s.compressed_size = raw.compressed_size;
  s.info = info;
  return info;
}

namespace {

// Reads raw entry data from minizip, one piece at a time.
class RawEntryInput {
 public:
  explicit RawEntryInput(unzFile file) : file_(file) {}
  // Bytes read into the buffer; 0 at the end; negative on failure.
  int next(std::array<std::uint8_t, 64 * 1024>& buffer) {
    return unzReadCurrentFile(file_, buffer.data(), static_cast<unsigned>(buffer.size()));
  }

 private:
  unzFile file_;
};

ZipReadError damaged(std::string text) { return ZipReadError{ZipReadError::Kind::Damaged, std::move(text)}; }
ZipReadError over_limit() { return ZipReadError{ZipReadError::Kind::OverLimit, "entry larger than its limit"}; }

// Appends to the output without ever holding more than limit + 1 bytes.
bool append_bounded(crypto::WipingBytes& out, const std::uint8_t* data, std::size_t size, std::uint64_t limit) {
  // The one byte above the limit shows that there was more. With a limit of 10 and 8 bytes held, 5
  // new bytes have room for 3, which makes 11 and returns false. The limit must be below the
  // largest 64-bit value, or limit + 1 would wrap to 0.
  std::uint64_t room = limit + 1 - out.size();
  std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(size, room));
  out.insert(out.end(), data, data + taken);
  return out.size() <= limit;
}

}  // namespace

// Reads the whole entry in one call and uses up minizip's raw data, so reading it again needs
// another open_entry. Nothing is returned unless the CRC matches, and an error carries no partial
// data.
std::expected<crypto::WipingBytes, ZipReadError> ZipMemoryReader::read_entry(std::uint64_t limit) {
  State& s = *state_;
  if (!s.entry_open) return std::unexpected(damaged("no entry is open"));
  // append_bounded adds 1 to the limit, which must not wrap.
  if (limit == std::numeric_limits<std::uint64_t>::max()) --limit;
  crypto::WipingBytes out;
  // The declared size comes from the archive and may be wrong in either direction, so it serves as
  // a hint for the reservation, capped by the limit.
  out.reserve(static_cast<std::size_t>(std::min(limit, s.info.declared_size)));
  std::array<std::uint8_t, 64 * 1024> input{};
  std::array<std::uint8_t, 64 * 1024> inflated{};
  RawEntryInput raw(s.file);
  bool deflated = s.info.method == Z_DEFLATED;
  z_stream z{};
  if (deflated && inflateInit2(&z, -MAX_WBITS) != Z_OK) return std::unexpected(damaged("cannot start inflating"));
  // Releases the inflater on each way out of the function. It is set up after inflateInit2
  // succeeded, and stays inactive for stored data, which has no inflater.
  struct InflateEnd {
    z_stream* z;
    bool active;
    ~InflateEnd() {
      if (active) inflateEnd(z);
    }
  } inflate_end{&z, deflated};
  bool ended = false;
  while (!ended) {
    int got = raw.next(input);
    if (got < 0) return std::unexpected(damaged(minizip_error_text(got)));
    if (got == 0) {
      // A deflate stream marks its own end, so input that runs out before the mark was cut short.
      // Stored data has no such mark and simply ends here.
      if (deflated) return std::unexpected(damaged("damaged deflate data: the stream ends early"));
      break;
    }
    if (!deflated) {
      if (!append_bounded(out, input.data(), static_cast<std::size_t>(got), limit)) {
        return std::unexpected(over_limit());
      }
      continue;
    }
    z.next_in = input.data();
    z.avail_in = static_cast<uInt>(got);
    // Inflate until this input is used up and the output was not left full
    // (a full output may hide more pending bytes).
    do {
      z.next_out = inflated.data();
      z.avail_out = static_cast<uInt>(inflated.size());
      int status = inflate(&z, Z_NO_FLUSH);
      // Z_BUF_ERROR means that no progress was possible with the present input and room, which is
      // no damage; the loop goes on to fetch more input.
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
        crypto::wipe(inflated);
        return std::unexpected(damaged("damaged deflate data"));
      }
      std::size_t produced = inflated.size() - z.avail_out;
      bool within = append_bounded(out, inflated.data(), produced, limit);
      // The scratch buffer held decrypted or otherwise private content only until it was appended,
      // so the used part is wiped before the result is acted on.
      crypto::wipe(crypto::MutableByteView(inflated.data(), produced));
      if (!within) return std::unexpected(over_limit());
      if (status == Z_STREAM_END) ended = true;
      // Nothing came out and nothing can until more input arrives; without this the loop would
      // spin on a full input that makes no progress.
      if (status == Z_BUF_ERROR && produced == 0) break;
    } while (!ended && (z.avail_in > 0 || z.avail_out == 0));
  }
  if (static_cast<std::uint32_t>(crc32_z(0, out.data(), out.size())) != s.crc) {
    return std::unexpected(damaged(minizip_error_text(UNZ_CRCERROR)));
  }
  return out;
}

// ---- reading a file by offset ----

// The file reader parses the records itself rather than through minizip: an
// archive with no entries is valid, and every size and offset is taken from
// the Zip64 extra field whenever its 32-bit field says 0xFFFFFFFF, in the
// central directory and in the local header alike, where they must agree.

namespace {

// Signatures are compared as little-endian numbers: 0x06054b50 stands in the archive as the bytes
// 50 4B 05 06, "PK" and two more.
constexpr std::uint32_t end_signature = 0x06054b50;
constexpr std::uint32_t zip64_end_signature = 0x06064b50;
constexpr std::uint32_t zip64_locator_signature = 0x07064b50;
constexpr std::uint32_t central_signature = 0x02014b50;
constexpr std::uint32_t local_signature = 0x04034b50;
// The sizes of the fixed parts; names, extra fields and comments come on top and are measured from
// the lengths in the records.
constexpr std::size_t end_record_size = 22;
constexpr std::size_t zip64_locator_size = 20;
constexpr std::size_t zip64_end_size = 56;
constexpr std::size_t central_header_size = 46;
constexpr std::uint32_t u32_max = 0xFFFFFFFF;
constexpr std::uint16_t u16_max = 0xFFFF;
constexpr std::size_t longest_comment = 0xFFFF;
// bsdtar pads what it writes to its block size, at most 8,192 records of 512 bytes.
constexpr std::uint64_t longest_zero_padding = std::uint64_t{8192} * 512;
constexpr std::uint16_t zip64_tag = 0x0001;
// Bit 3 says that the CRC and sizes follow the data instead of standing in the local header.
constexpr std::uint16_t data_descriptor_flag = 1u << 3;

// Reads a little-endian number of up to 8 bytes. The caller must have checked that they are there.
std::uint64_t le(const unsigned char* at, std::size_t bytes) noexcept {
  std::uint64_t value = 0;
  for (std::size_t i = bytes; i > 0; --i) value = (value << 8) | at[i - 1];
  return value;
}

// Sizes, offset and disk after the Zip64 field has replaced each 32-bit field
// that says 0xFFFFFFFF (0xFFFF for the disk), in the order the format gives them.
struct EntrySizes {
  std::uint64_t uncompressed = 0;
  std::uint64_t compressed = 0;
  std::uint64_t local_offset = 0;
  std::uint64_t disk = 0;
};

// False when a field says 0xFFFFFFFF and the extra field does not carry its value.
bool apply_zip64(std::string_view extra, EntrySizes& sizes, bool uncompressed_wide, bool compressed_wide,
                 bool offset_wide, bool disk_wide) {
  // With no field at its largest value the extra data is not needed, so it is not even parsed.
  if (!uncompressed_wide && !compressed_wide && !offset_wide && !disk_wide) return true;
  const auto* bytes = reinterpret_cast<const unsigned char*>(extra.data());
  // The extra data is a row of records, each a 2-byte tag, a 2-byte length and the content. Fewer
  // than 4 bytes left over cannot start another record and end the search.
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const auto tag = static_cast<std::uint16_t>(le(bytes + at, 2));
    const std::size_t length = le(bytes + at + 2, 2);
    if (at + 4 + length > extra.size()) return false;
    if (tag == zip64_tag) {
      std::size_t field = at + 4;
      const std::size_t field_end = field + length;
      // The Zip64 field holds values just for the fields that are wide, packed without gaps. If
      // the compressed size and the offset are wide, the first 8 bytes are the compressed size and
      // the next 8 the offset. Each successful take moves `field` on, so the order of the calls
      // below is the order of the format.
      const auto take = [&](bool wide, std::uint64_t& into, std::size_t width) {
        if (!wide) return true;
        if (field + width > field_end) return false;
        into = le(bytes + field, width);
        field += width;
        return true;
      };
      return take(uncompressed_wide, sizes.uncompressed, 8) && take(compressed_wide, sizes.compressed, 8) &&
             take(offset_wide, sizes.local_offset, 8) && take(disk_wide, sizes.disk, 4);
    }
    at += 4 + length;
  }
  return false;
}

}  // namespace

struct ZipFileReader::State {
  int fd = -1;
  // Not owned: it must stay valid for as long as the reader is used.
  crypto::ByteView memory;  // the archive itself when it is read from memory
  bool in_memory = false;
  std::uint64_t size = 0;
  // Set when the system failed to read, and left empty when the archive itself is at fault. It is
  // not cleared, so later errors are marked as input/output failures too.
  std::error_code failure;
  std::uint64_t entries = 0;
  // The directory takes up the bytes from here up to, not including, `directory_end`. Local
  // headers and entry data must lie before it.
  std::uint64_t directory_start = 0;
  std::uint64_t directory_end = 0;
  std::uint64_t next_header = 0;  // the central header after the current one
  bool entries_known = true;      // false: the end record gives no count to hold the directory to
  std::uint64_t walked = 0;       // central headers read since the first entry
  bool has_current = false;
  // What each entry opened so far takes up, its local header and its data,
  // by start: no two entries may share a byte.
  std::map<std::uint64_t, std::uint64_t> taken;
  // True once the current entry stands in `taken`, so opening it again does not count as an
  // overlap with itself.
  bool current_taken = false;

  struct Current {
    ZipEntryInfo info;
    EntrySizes sizes;
    std::uint32_t crc = 0;
  } current;

  // The open entry's data.
  bool entry_open = false;
  // Offset of the next compressed byte to fetch; refill and stored reads move it on.
  std::uint64_t data_at = 0;
  std::uint64_t compressed_left = 0;
  // Uncompressed bytes handed out so far. read caps each request by what is left, so this does not
  // pass the recorded size.
  std::uint64_t produced = 0;
  std::uint32_t running_crc = 0;
  bool stream_ended = false;
  // True between a successful inflateInit2 and its inflateEnd, which makes end_inflate harmless to
  // call twice.
  bool inflating = false;
  z_stream inflater{};
  std::array<unsigned char, 16384> input{};

  State() = default;
  // Copying is ruled out because the inflater points into `input` and zlib's inner state refers
  // back to the stream's address.
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { end_inflate(); }

  void end_inflate() noexcept {
    if (inflating) inflateEnd(&inflater);
    inflating = false;
  }

  // Exactly `length` bytes at `offset`, or false (a storage failure is kept).
  bool read_at(std::uint64_t offset, unsigned char* into, std::size_t length) {
    // Written as a subtraction because offset + length could wrap for offsets taken from a damaged
    // archive.
    if (offset > size || length > size - offset) return false;
    if (in_memory) {
      std::memcpy(into, memory.data() + offset, length);
      return true;
    }
    std::size_t done = 0;
    while (done < length) {
      // Reads at a given offset without moving the descriptor's position, and goes on after short
      // or interrupted reads.
      const ssize_t got = ::pread(fd, into + done, length - done, static_cast<off_t>(offset + done));
      if (got < 0) {
        if (errno == EINTR) continue;
        failure = std::error_code(errno, std::system_category());
        return false;
      }
      // The file ended before the size given to open. `failure` stays empty, so this counts as a
      // damaged archive.
      if (got == 0) return false;
      done += static_cast<std::size_t>(got);
    }
    return true;
  }

  ZipError damaged(std::string text) const { return ZipError{std::move(text), bool(failure)}; }

  // Where the archive's bytes end when zero padding follows its end record:
  // just past the last byte that is not zero, looked for no further back than
  // the longest padding and one end record. Nothing when there is none.
  std::optional<std::uint64_t> end_before_zero_padding() {
    // The search covers 8,192 × 512 + 22 = 4,194,326 bytes at most: in a file of 5,000,000 bytes
    // it stops at offset 805,674. A smaller file is searched down to its start.
    const std::uint64_t lowest =
        size > longest_zero_padding + end_record_size ? size - longest_zero_padding - end_record_size : 0;
    std::array<unsigned char, 4096> block{};
    for (std::uint64_t block_end = size; block_end > lowest;) {
      const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), block_end - lowest));
      const std::uint64_t block_start = block_end - length;
      if (!read_at(block_start, block.data(), length)) return std::nullopt;
      for (std::size_t at = length; at > 0; --at) {
        // `at` is one past the byte found: with a block starting at 4,096 whose tenth byte is the
        // last that isn't zero, the result is 4,106.
        if (block[at - 1] != 0) return block_start + at;
      }
      block_end = block_start;
    }
    return std::nullopt;
  }

  // The one end record whose comment ends where the archive's bytes end, or
  // within the zero padding after them. A second one would let another
  // reader take another directory for the same bytes.
  std::expected<std::uint64_t, ZipError> find_end_record() {
    const auto missing = [&] {
      return std::unexpected(damaged("invalid Zip archive: no end of central directory record"));
    };
    if (size < end_record_size) return missing();
    const std::optional<std::uint64_t> content_end = end_before_zero_padding();
    if (!content_end) return missing();
    // The signature is not zero, so a record starts at least four bytes before the content's end.
    const std::uint64_t window_start =
        *content_end > end_record_size + longest_comment ? *content_end - end_record_size - longest_comment : 0;
    // An end record may itself end in zeros, such as an empty comment's length, so the content's
    // end can lie inside it. For a record at 100 in a 122-byte file the content ends at 120 or
    // earlier, and the added 22 bring the record's real end back into the window.
    const std::uint64_t window_end = std::min(size, *content_end + end_record_size);
    const auto window = static_cast<std::size_t>(window_end - window_start);
    if (window < end_record_size) return missing();
    std::vector<unsigned char> tail(window);
    if (!read_at(window_start, tail.data(), window)) return missing();
    std::optional<std::uint64_t> found;
    for (std::size_t at = 0; at + end_record_size <= window; ++at) {
      if (le(tail.data() + at, 4) != end_signature) continue;
      const std::uint64_t record = window_start + at;
      const std::uint64_t record_end = record + end_record_size + le(tail.data() + at + 20, 2);
      // A record must reach the content's end and stay within the file. This drops signatures that
      // merely occur in earlier bytes. The record at 100 with no comment ends at 122: not before
      // 120, not after 122, so it is accepted.
      if (record_end < *content_end || record_end > size) continue;
      if (found) return std::unexpected(damaged("invalid Zip archive: more than one end of central directory record"));
      found = record;
    }
    if (!found) return missing();
    return *found;
  }

  std::expected<void, ZipError> read_directory_position() {
    auto end_offset = find_end_record();
    if (!end_offset) return std::unexpected(std::move(end_offset.error()));
    std::array<unsigned char, end_record_size> end{};
    if (!read_at(*end_offset, end.data(), end.size()))
      return std::unexpected(damaged("invalid Zip archive: no end of central directory record"));
    const std::uint64_t disk = le(end.data() + 4, 2);
    const std::uint64_t directory_disk = le(end.data() + 6, 2);
    const std::uint64_t entries_on_disk = le(end.data() + 8, 2);
    entries = le(end.data() + 10, 2);
    std::uint64_t directory_size = le(end.data() + 12, 4);
    std::uint64_t directory_offset = le(end.data() + 16, 4);
    // The directory must end no later than where the end records begin. With Zip64 that is the
    // Zip64 record, which comes earlier.
    std::uint64_t directory_limit = *end_offset;
    const auto several_disks = [&] {
      return std::unexpected(damaged("unsupported Zip archive: it spans several disks"));
    };

    // A Zip64 locator just before the end record points at the Zip64 end
    // record, whose fields stand for those of the end record that are at their
    // largest value. Where the two both give a value, they must agree.
    std::array<unsigned char, zip64_locator_size> locator{};
    const bool has_zip64 = *end_offset >= zip64_locator_size &&
                           read_at(*end_offset - zip64_locator_size, locator.data(), locator.size()) &&
                           le(locator.data(), 4) == zip64_locator_signature;
    // A failed read would otherwise look like an archive without a locator, and the 32-bit fields
    // would be believed.
    if (failure) return std::unexpected(damaged("invalid Zip archive: damaged end record"));
    if (has_zip64) {
      const std::uint64_t locator_offset = *end_offset - zip64_locator_size;
      // The disk holding the Zip64 end record, and the number of disks (0 from some writers).
      if (le(locator.data() + 4, 4) != 0 || le(locator.data() + 16, 4) > 1) return several_disks();
      const std::uint64_t record_offset = le(locator.data() + 8, 8);
      std::array<unsigned char, zip64_end_size> record{};
      // The first test keeps the subtraction in the second from wrapping; together they make sure
      // the whole 56-byte record lies before its locator.
      if (record_offset > locator_offset || locator_offset - record_offset < zip64_end_size ||
          !read_at(record_offset, record.data(), record.size()) || le(record.data(), 4) != zip64_end_signature)
        return std::unexpected(damaged("invalid Zip archive: damaged Zip64 end record"));
      if (le(record.data() + 16, 4) != 0 || le(record.data() + 20, 4) != 0 ||
          le(record.data() + 24, 8) != le(record.data() + 32, 8))
        return several_disks();
      // A classic field at its largest value defers to the wide one; any other value must equal
      // it. A count of 0xFFFF accepts any wide count, a count of 3 only 3.
      const auto agrees = [](std::uint64_t classic, std::uint64_t largest, std::uint64_t wide) {
        return classic == largest || classic == wide;
      };
      if (!agrees(disk, u16_max, 0) || !agrees(directory_disk, u16_max, 0) ||
          !agrees(entries_on_disk, u16_max, le(record.data() + 24, 8)) ||
          !agrees(entries, u16_max, le(record.data() + 32, 8)) ||
          !agrees(directory_size, u32_max, le(record.data() + 40, 8)) ||
          !agrees(directory_offset, u32_max, le(record.data() + 48, 8)))
        return std::unexpected(damaged("invalid Zip archive: its two end records disagree"));
      entries = le(record.data() + 32, 8);
      directory_size = le(record.data() + 40, 8);
      directory_offset = le(record.data() + 48, 8);
      directory_limit = record_offset;
      entries_known = true;
    } else {
      if (disk != 0 || directory_disk != 0 || entries_on_disk != entries) return several_disks();
      // 0xFFFF may stand for a count too large for the field: then the directory is counted.
      entries_known = entries != u16_max;
    }
    // The offset is tested first, so the subtraction for the size cannot wrap.
    if (directory_offset > directory_limit || directory_size > directory_limit - directory_offset)
      return std::unexpected(damaged("invalid Zip archive: the central directory lies outside the archive"));
    directory_start = directory_offset;
    directory_end = directory_offset + directory_size;
    if (entries == 0 && directory_size != 0)
      return std::unexpected(damaged("invalid Zip archive: entries beyond the recorded count"));
    return {};
  }

  // Parses the central header at `next_header` into `current`.
  std::expected<bool, ZipError> read_central_header() {
    // Cleared first, so that after the last entry or an error there is no current entry to open or
    // ask about.
    has_current = false;
    current_taken = false;
    // The directory is used up. This is the normal end, unless the end record promised more
    // entries than were found.
    if (next_header >= directory_end) {
      if (entries_known && walked != entries)
        return std::unexpected(damaged("invalid Zip archive: fewer entries than the recorded count"));
      return false;
    }
    if (entries_known && walked == entries)
      return std::unexpected(damaged("invalid Zip archive: entries beyond the recorded count"));
    std::array<unsigned char, central_header_size> header{};
    if (directory_end - next_header < central_header_size || !read_at(next_header, header.data(), header.size()) ||
        le(header.data(), 4) != central_signature)
      return std::unexpected(damaged("invalid Zip archive: damaged central directory"));
    const std::size_t name_length = le(header.data() + 28, 2);
    const std::size_t extra_length = le(header.data() + 30, 2);
    const std::size_t comment_length = le(header.data() + 32, 2);
    // The step to the next header: 46 fixed bytes and the three variable parts. A 5-byte name, 20
    // bytes of extra data and no comment make 71.
    const std::uint64_t record_size = central_header_size + name_length + extra_length + comment_length;
    if (directory_end - next_header < record_size)
      return std::unexpected(damaged("invalid Zip archive: damaged central directory"));
    // Name and extra field are read together; the comment is passed over and only counted in the
    // record's size.
    std::string variable(name_length + extra_length, '\0');
    if (!read_at(next_header + central_header_size, reinterpret_cast<unsigned char*>(variable.data()), variable.size()))
      return std::unexpected(damaged("invalid Zip archive: damaged central directory"));

    // Filled in apart from `current`, which is replaced after all checks have passed. On an error
    // `next_header` stays too, so another call meets the same header again.
    Current entry;
    entry.info.version_made_by = static_cast<std::uint16_t>(le(header.data() + 4, 2));
    entry.info.flags = static_cast<std::uint16_t>(le(header.data() + 8, 2));
    entry.info.method = static_cast<std::uint16_t>(le(header.data() + 10, 2));
    entry.info.dos_time = static_cast<std::uint16_t>(le(header.data() + 12, 2));
    entry.info.dos_date = static_cast<std::uint16_t>(le(header.data() + 14, 2));
    entry.crc = static_cast<std::uint32_t>(le(header.data() + 16, 4));
    entry.sizes.compressed = le(header.data() + 20, 4);
    entry.sizes.uncompressed = le(header.data() + 24, 4);
    const std::uint64_t disk = le(header.data() + 34, 2);
    entry.sizes.disk = disk;
    entry.info.external_attributes = static_cast<std::uint32_t>(le(header.data() + 38, 4));
    entry.sizes.local_offset = le(header.data() + 42, 4);
    entry.info.raw_name = variable.substr(0, name_length);
    const std::string_view extra = std::string_view(variable).substr(name_length);
    if (!apply_zip64(extra, entry.sizes, entry.sizes.uncompressed == u32_max, entry.sizes.compressed == u32_max,
                     entry.sizes.local_offset == u32_max, disk == u16_max))
      return std::unexpected(
          damaged("invalid Zip archive: damaged Zip64 field of " + core::debug_quoted(entry.info.raw_name)));
    if (entry.sizes.disk != 0) return std::unexpected(damaged("unsupported Zip archive: it spans several disks"));
    entry.info.declared_size = entry.sizes.uncompressed;
    current = std::move(entry);
    next_header += record_size;
    ++walked;
    has_current = true;
    return true;
  }

  // Ranges include their start and not their end. Those in `taken` do not overlap each other, so
  // looking at the two neighbours is enough. With 0 to 100 taken, 100 to 150 is free, while 50 to
  // 80 is caught because the range before it ends at 100, past 50.
  [[nodiscard]] bool overlaps_taken(std::uint64_t start, std::uint64_t end) const {
    const auto after = taken.lower_bound(start);
    if (after != taken.end() && after->first < end) return true;
    return after != taken.begin() && std::prev(after)->second > start;
  }

  // Checks the local header against the directory and finds the data.
  std::expected<void, ZipError> open_data() {
    const auto bad = [&] {
      return std::unexpected(
          damaged("invalid Zip archive: damaged local header of " + core::debug_quoted(current.info.raw_name)));
    };
    std::array<unsigned char, local_header_size> header{};
    const std::uint64_t at = current.sizes.local_offset;
    if (at >= directory_start || !read_at(at, header.data(), header.size()) || le(header.data(), 4) != local_signature)
      return bad();
    const std::size_t name_length = le(header.data() + 26, 2);
    const std::size_t extra_length = le(header.data() + 28, 2);
    std::string variable(name_length + extra_length, '\0');
    if (!read_at(at + local_header_size, reinterpret_cast<unsigned char*>(variable.data()), variable.size()))
      return bad();
    const auto flags = static_cast<std::uint16_t>(le(header.data() + 6, 2));
    // The method, the name and the encryption bit must be the same in both headers, or another
    // reader that trusts the local one could see a different entry.
    if (le(header.data() + 8, 2) != current.info.method || variable.substr(0, name_length) != current.info.raw_name ||
        (flags & 1) != (current.info.flags & 1))
      return bad();
    // With a data descriptor the local header may leave CRC and sizes at zero.
    if ((flags & data_descriptor_flag) == 0) {
      EntrySizes local{le(header.data() + 22, 4), le(header.data() + 18, 4), 0};
      const bool uncompressed_wide = local.uncompressed == u32_max;
      const bool compressed_wide = local.compressed == u32_max;
      if (!apply_zip64(std::string_view(variable).substr(name_length), local, uncompressed_wide, compressed_wide, false,
                       false))
        return bad();
      if (le(header.data() + 14, 4) != current.crc || local.uncompressed != current.sizes.uncompressed ||
          local.compressed != current.sizes.compressed)
        return bad();
    }
    // Uses the local header's own lengths, since its extra field may differ in length from the one
    // in the directory.
    data_at = at + local_header_size + name_length + extra_length;
    // The data must end before the directory starts; the first test keeps the subtraction from
    // wrapping.
    if (data_at > directory_start || current.sizes.compressed > directory_start - data_at) return bad();
    // Read twice, an entry is still the one that took its place.
    if (!current_taken) {
      if (overlaps_taken(at, data_at + current.sizes.compressed))
        return std::unexpected(
            damaged("invalid Zip archive: " + core::debug_quoted(current.info.raw_name) + " overlaps another entry"));
      // The range runs from the local header to the end of the compressed data, so headers are
      // covered as well.
      taken.emplace(at, data_at + current.sizes.compressed);
      current_taken = true;
    }
    // Everything about the data starts afresh, which lets the same entry be opened and read again
    // from its beginning.
    compressed_left = current.sizes.compressed;
    produced = 0;
    running_crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    stream_ended = false;
    if (current.info.method == Z_DEFLATED) {
      inflater = z_stream{};
      if (inflateInit2(&inflater, -MAX_WBITS) != Z_OK) return std::unexpected(ZipError{"out of memory", false});
      inflating = true;
    }
    entry_open = true;
    return {};
  }

  // Feeds the inflater from the entry's compressed data; false when it is used up.
  std::expected<bool, ZipError> refill() {
    const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(input.size(), compressed_left));
    if (chunk == 0) return false;
    if (!read_at(data_at, input.data(), chunk)) return std::unexpected(damaged("invalid Zip archive: data cut off"));
    data_at += chunk;
    compressed_left -= chunk;
    inflater.next_in = input.data();
    inflater.avail_in = static_cast<uInt>(chunk);
    return true;
  }

  // At the recorded size the data must end, and its compressed form with it:
  // a stream that goes on would give another reader more than the size says,
  // and compressed bytes after the stream's end belong to no data.
  std::expected<void, ZipError> check_data_end() {
    const auto beyond = [&] { return std::unexpected(damaged("invalid Zip archive: data beyond its recorded size")); };
    if (current.info.method == Z_DEFLATED) {
      // The last byte of data can come out before the inflater has met the stream's end mark. It
      // is offered room for one more byte: if that gets filled there is excess data, and otherwise
      // it runs on to the mark.
      unsigned char more = 0;
      while (!stream_ended) {
        if (inflater.avail_in == 0) {
          auto fed = refill();
          if (!fed) return std::unexpected(std::move(fed.error()));
          if (!*fed) return std::unexpected(damaged("invalid compressed data"));
        }
        inflater.next_out = &more;
        inflater.avail_out = 1;
        const int status = inflate(&inflater, Z_NO_FLUSH);
        if (inflater.avail_out == 0) return beyond();
        if (status == Z_STREAM_END) {
          stream_ended = true;
        } else if (status != Z_OK) {
          return std::unexpected(damaged("invalid compressed data"));
        }
      }
      // The end mark was reached, so bytes still in the buffer or not yet fetched are surplus.
      if (compressed_left != 0 || inflater.avail_in != 0)
        return std::unexpected(damaged("invalid Zip archive: compressed data shorter than its recorded size"));
      return {};
    }
    if (compressed_left != 0) return beyond();
    return {};
  }

  std::expected<std::size_t, ZipError> read(unsigned char* into, std::size_t want) {
    const std::uint64_t left = current.sizes.uncompressed - produced;
    // Once all data is out, a further read checks how it ends before it returns 0, so surplus data
    // shows up as an error and not as a normal end.
    if (left == 0) {
      if (auto ended = check_data_end(); !ended) return std::unexpected(std::move(ended.error()));
      return 0;
    }
    want = static_cast<std::size_t>(std::min<std::uint64_t>(want, left));
    // An empty buffer gets 0 as well, although data remains.
    if (want == 0) return 0;
    if (current.info.method == 0) {
      want = static_cast<std::size_t>(std::min<std::uint64_t>(want, compressed_left));
      if (want == 0) return 0;
      if (!read_at(data_at, into, want)) return std::unexpected(damaged("invalid Zip archive: data cut off"));
      data_at += want;
      compressed_left -= want;
      produced += want;
      running_crc = static_cast<std::uint32_t>(crc32(running_crc, into, static_cast<uInt>(want)));
      return want;
    }
    inflater.next_out = into;
    inflater.avail_out = static_cast<uInt>(std::min<std::size_t>(want, 1u << 30));
    // Stops when the buffer is full, the stream has ended or the compressed data is used up; the
    // last two give a short count.
    while (inflater.avail_out > 0 && !stream_ended) {
      if (inflater.avail_in == 0) {
        auto fed = refill();
        if (!fed) return std::unexpected(std::move(fed.error()));
        if (!*fed) break;
      }
      const int status = inflate(&inflater, Z_NO_FLUSH);
      if (status == Z_STREAM_END) {
        stream_ended = true;
      } else if (status != Z_OK) {
        return std::unexpected(damaged("invalid compressed data"));
      }
    }
    const std::size_t got = want - inflater.avail_out;
    produced += got;
    running_crc = static_cast<std::uint32_t>(crc32(running_crc, into, static_cast<uInt>(got)));
    return got;
  }

  // Judges an entry that was read to its recorded size: its data must end there and its CRC must
  // match. One left part way is closed without a verdict, since a CRC covers the whole data. An
  // empty entry counts as complete without any read.
  std::expected<void, ZipError> close_data() {
    if (!entry_open) return {};
    entry_open = false;
    const bool complete = produced == current.sizes.uncompressed;
    auto ended = complete ? check_data_end() : std::expected<void, ZipError>{};
    // After the end check, which still needs the inflater, and before the error is returned, so
    // that it is released either way.
    end_inflate();
    if (!ended) return ended;
    if (complete && running_crc != current.crc) return std::unexpected(ZipError{"invalid checksum", false});
    return {};
  }
};

ZipFileReader::ZipFileReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipFileReader::ZipFileReader(ZipFileReader&&) noexcept = default;
ZipFileReader& ZipFileReader::operator=(ZipFileReader&&) noexcept = default;
ZipFileReader::~ZipFileReader() = default;

// The descriptor stays the caller's and must remain open while the reader is used. Offsets count
// from the start of the file, and nothing at or past `size` is read.
std::expected<ZipFileReader, ZipError> ZipFileReader::open(int fd, std::uint64_t size) {
  auto state = std::make_unique<State>();
  state->fd = fd;
  state->size = size;
  if (auto read = state->read_directory_position(); !read) return std::unexpected(read.error());
  return ZipFileReader(std::move(state));
}

std::expected<ZipFileReader, ZipError> ZipFileReader::open_memory(crypto::ByteView archive) {
  auto state = std::make_unique<State>();
  state->memory = archive;
  state->in_memory = true;
  state->size = archive.size();
  if (auto read = state->read_directory_position(); !read) return std::unexpected(read.error());
  return ZipFileReader(std::move(state));
}

// The count the end record gives. When that is 0xFFFF without a Zip64 record the directory may
// hold a different number, so walk it to be sure.
std::uint64_t ZipFileReader::entry_count() const noexcept { return state_->entries; }

std::expected<bool, ZipError> ZipFileReader::first_entry() {
  if (auto closed = close_entry(); !closed) return std::unexpected(closed.error());
  state_->next_header = state_->directory_start;
  state_->walked = 0;
  // A new walk meets the same entries again, and ranges kept from the last one would make them
  // overlap themselves.
  state_->taken.clear();
  if (state_->entries == 0) return false;
  return state_->read_central_header();
}

std::expected<bool, ZipError> ZipFileReader::next_entry() {
  // An entry that was read to its end but fails its check is reported here, and the walk does not
  // move. It is closed by then, so calling again goes on to the next entry.
  if (auto closed = close_entry(); !closed) return std::unexpected(closed.error());
  return state_->read_central_header();
}

std::expected<ZipEntryInfo, ZipError> ZipFileReader::entry_info() {
  if (!state_->has_current) return std::unexpected(ZipError{"no current entry", false});
  return state_->current.info;
}

std::expected<void, ZipError> ZipFileReader::open_entry() {
  if (auto closed = close_entry(); !closed) return closed;
  if (!state_->has_current) return std::unexpected(ZipError{"no current entry", false});
  return state_->open_data();
}

// May give fewer bytes than asked for, so callers repeat it until it returns 0.
std::expected<std::size_t, ZipError> ZipFileReader::read(crypto::MutableByteView into) {
  if (!state_->entry_open) return std::unexpected(ZipError{"no entry is open", false});
  return state_->read(into.data(), into.size());
}

// The CRC is compared here and not in read, so the data is not confirmed until this, or a call
// that closes the entry on its way, has succeeded. Destroying the reader gives no verdict.
std::expected<void, ZipError> ZipFileReader::close_entry() { return state_->close_data(); }

std::error_code ZipFileReader::io_failure() const noexcept { return state_->failure; }

}  // namespace tuq::client
