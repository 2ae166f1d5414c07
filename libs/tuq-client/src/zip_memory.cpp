// The archives in memory, through zlib's minizip.

#include "tuq/client/zip_archive.hpp"
#include "zip_records.hpp"

#include <zip.h>
#include <unzip.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tuq::client {
namespace {

using namespace detail::zip_records;

// The stream minizip reads and writes through: bytes in memory and a position.
// A writer's stream grows; a reader's is a fixed view.
struct MemoryStream {
  // Non-null marks a writer, and then input is ignored. Null marks a reader, which makes
  // memory_write refuse and memory_seek stop at the end of the view.
  crypto::WipingBytes* output = nullptr;
  crypto::ByteView input;
  std::uint64_t position = 0;
  bool failed = false;

  [[nodiscard]] std::uint64_t size() const noexcept { return output != nullptr ? output->size() : input.size(); }
};

MemoryStream& stream_of(voidpf opaque) { return *static_cast<MemoryStream*>(opaque); }

// There is nothing to open, so the name and mode are ignored and the stream itself serves as the
// handle. It is never null, which minizip would take as a failed open.
voidpf ZCALLBACK memory_open(voidpf opaque, const void*, int) { return opaque; }

// A request past the end is cut short: with 100 bytes, position 90 and size 30, it copies 10 and
// returns 10. At the end it returns 0.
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

// Overwrites at the position and grows the vector only when the end passes its size, so minizip
// can go back and patch a header without cutting off what follows. The 0 for a reader is a short
// write, which minizip reports as an error.
uLong ZCALLBACK memory_write(voidpf opaque, voidpf, const void* buffer, uLong size) {
  MemoryStream& stream = stream_of(opaque);
  if (stream.output == nullptr) return 0;
  crypto::WipingBytes& out = *stream.output;
  std::uint64_t end = stream.position + size;
  if (end > out.size()) out.resize(static_cast<std::size_t>(end));
  // The data pointer must be taken after the resize, which may move the bytes.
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
  // Compares by subtraction because the sum itself could wrap. From position 10, an offset of 2^64
  // - 4 is refused instead of landing on 6, so a move backwards has to use SEEK_SET.
  if (offset > std::numeric_limits<std::uint64_t>::max() - base) return -1;
  std::uint64_t target = base + offset;
  // A reader may not move past its bytes; a writer extends on the next write.
  if (stream.output == nullptr && target > stream.size()) return -1;
  stream.position = target;
  return 0;
}

int ZCALLBACK memory_close(voidpf, voidpf) { return 0; }
int ZCALLBACK memory_error(voidpf opaque, voidpf) { return stream_of(opaque).failed ? 1 : 0; }

// Minizip copies this table, so it may be a local of the caller, but it keeps the pointer to the
// stream. The stream must therefore stay at one address until the archive handle is closed, which
// is why both State types live on the heap.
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

// The writer uses this too: minizip gives its ZIP_ codes the same values as the UNZ_ codes of the
// same meaning.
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

constexpr uLong encrypted_flag = 1;
// Small enough that the cast to unsigned in write_entry_data cannot cut a length.
constexpr std::size_t write_piece = 1 << 20;

}  // namespace

struct ZipMemoryWriter::State {
  // What finish needs to find an entry's local header again and to check it: the header's offset
  // in the archive and the count of uncompressed bytes passed to write.
  struct Written {
    std::uint64_t local_header = 0;
    std::uint64_t size = 0;
    // False for directories, which are opened without the ZIP64 field and so have nothing to fill
    // in.
    bool zip64 = true;
  };
  crypto::WipingBytes bytes;
  MemoryStream stream;
  zipFile file = nullptr;
  bool entry_open = false;
  std::vector<Written> entries;

  // Closes an archive that finish never reached. The close still writes into bytes through stream,
  // and both are alive here because members are destroyed after this body.
  ~State() {
    if (file != nullptr) zipClose(file, nullptr);
  }
};

ZipMemoryWriter::ZipMemoryWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
// A move hands over only the pointer, so the stream address held by minizip stays valid. The
// writer moved from has no state and can only be destroyed or assigned to.
ZipMemoryWriter::ZipMemoryWriter(ZipMemoryWriter&&) noexcept = default;
ZipMemoryWriter& ZipMemoryWriter::operator=(ZipMemoryWriter&&) noexcept = default;
ZipMemoryWriter::~ZipMemoryWriter() = default;

std::expected<ZipMemoryWriter, ZipError> ZipMemoryWriter::create() {
  auto state = std::make_unique<State>();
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
  // Cleared before the close is tried, so a failed close is not repeated by the next call.
  entry_open = false;
  int closed = zipCloseFileInZip(file);
  if (closed != ZIP_OK) return std::unexpected(ZipError{minizip_error_text(closed), closed == ZIP_ERRNO});
  return {};
}

// Starts an entry with the settings both writers share.
std::expected<void, ZipError> open_entry(zipFile file, std::string_view name, const ZipEntryOptions& options) {
  // Minizip takes the name as a C string, so a name such as "a\0b" would otherwise be stored as
  // "a".
  if (name.find('\0') != std::string_view::npos) return std::unexpected(ZipError{"entry name holds a NUL", false});
  zip_fileinfo info{};
  // The date takes the upper 16 bits and the time the lower: 0x5821 and 0x6000 give 0x58216000.
  // The reader's open_entry splits them the same way.
  info.dosDate = (static_cast<uLong>(options.dos_date) << 16) | options.dos_time;
  // Unix mode belongs in the upper half of the external attributes: 0100644, which is 0x81A4,
  // becomes 0x81A40000.
  info.external_fa = static_cast<uLong>(options.unix_mode) << 16;
  std::string name_text(name);
  const bool stored = options.directory || options.method == ZipMethod::stored;
  const int method = stored ? 0 : Z_DEFLATED;
  const int level = stored ? 0 : options.deflate_level;
  // With 1, minizip reserves the ZIP64 extra field in the local header, which finish relies on. A
  // directory has no data and goes without it.
  const int zip64 = options.directory ? 0 : 1;
  // Negative window bits select raw deflate, without the zlib header and trailer, as ZIP entries
  // need.
  int opened = zipOpenNewFileInZip4_64(file, name_text.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, method, level,
                                       0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                                       made_by_unix | version_zip64, utf8_names_flag, zip64);
  if (opened != ZIP_OK) return std::unexpected(ZipError{minizip_error_text(opened), opened == ZIP_ERRNO});
  return {};
}

// Writes into the open entry in pieces the library's unsigned length can take.
std::expected<void, ZipError> write_entry_data(zipFile file, crypto::ByteView bytes, std::uint64_t* counted) {
  // 2.5 MiB goes out as pieces of 1, 1 and 0.5 MiB. Empty input writes nothing and succeeds.
  while (!bytes.empty()) {
    std::size_t piece = std::min(bytes.size(), write_piece);
    int written = zipWriteInFileInZip(file, bytes.data(), static_cast<unsigned>(piece));
    if (written != ZIP_OK) return std::unexpected(ZipError{minizip_error_text(written), true});
    if (counted != nullptr) *counted += piece;
    bytes = bytes.subspan(piece);
  }
  return {};
}

}  // namespace

// Entries are strictly one after another, so starting one ends the one before it. If that close
// fails, no new entry is begun.
std::expected<void, ZipError> ZipMemoryWriter::start_entry(std::string_view name, const ZipEntryOptions& options) {
  if (auto closed = close_entry(state_->file, state_->entry_open); !closed) return closed;
  // The position is the new local header's offset only at this point: the previous entry has been
  // closed, and the open below moves the position past the header.
  state_->entries.push_back({state_->stream.position, 0, !options.directory});
  if (auto opened = open_entry(state_->file, name, options); !opened) return opened;
  state_->entry_open = true;
  return {};
}

namespace {

// Goes from the highest byte down, so 50 4B 03 04 is read as 0x04034B50. There is no range check
// here; fill_zip64_local_fields checks the bounds before it reads.
std::uint64_t read_le(const crypto::WipingBytes& bytes, std::uint64_t at, int length) {
  std::uint64_t value = 0;
  for (int i = length - 1; i >= 0; --i)
    value = (value << 8) | bytes[static_cast<std::size_t>(at) + static_cast<std::size_t>(i)];
  return value;
}

// Lowest byte first: 0x1234 with length 4 is written as 34 12 00 00.
void write_le(crypto::WipingBytes& bytes, std::uint64_t at, std::uint64_t value, int length) {
  for (int i = 0; i < length; ++i)
    bytes[static_cast<std::size_t>(at) + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

constexpr std::uint64_t local_header_size = 30;
// Two bytes of field id, two of length, then two sizes of eight bytes each.
constexpr std::uint64_t zip64_extra_size = 20;

// minizip reserves the ZIP64 field in every local header but fills it only
// for entries past 4 GiB. Here every entry's field carries its sizes, and the
// 32-bit size fields point to it, the same whatever the entry's size.
bool fill_zip64_local_fields(crypto::WipingBytes& bytes, std::uint64_t local_header, std::uint64_t size) {
  // The fixed part must lie within the archive before the two lengths in it can be read.
  if (local_header + local_header_size > bytes.size()) return false;
  std::uint64_t name_length = read_le(bytes, local_header + 26, 2);
  std::uint64_t extra_length = read_le(bytes, local_header + 28, 2);
  // The extra field follows the name: a header at 0 with a 5-byte name has it at 35.
  std::uint64_t extra = local_header + local_header_size + name_length;
  if (extra_length < zip64_extra_size || extra + zip64_extra_size > bytes.size()) return false;
  // Id 1 with 16 bytes of content is the ZIP64 field holding both sizes; any other layout is
  // refused and not overwritten.
  if (read_le(bytes, extra, 2) != 1 || read_le(bytes, extra + 2, 2) != 16) return false;
  std::uint64_t compressed = read_le(bytes, local_header + 18, 4);
  std::uint64_t uncompressed = read_le(bytes, local_header + 22, 4);
  if (compressed == 0xFFFFFFFF || uncompressed == 0xFFFFFFFF) return true;  // minizip filled it itself
  // Minizip's own size must match the bytes counted by write, which confirms that the offset
  // points at the right header.
  if (uncompressed != size) return false;
  // All ones in a 32-bit size tells readers to take the value from the ZIP64 field.
  write_le(bytes, local_header + 18, 0xFFFFFFFF, 4);
  write_le(bytes, local_header + 22, 0xFFFFFFFF, 4);
  // The ZIP64 field puts the uncompressed size first, the reverse of the header's order. Sizes of
  // 7 compressed and 5 uncompressed become 5 at extra + 4 and 7 at extra + 12.
  write_le(bytes, extra + 4, uncompressed, 8);
  write_le(bytes, extra + 12, compressed, 8);
  return true;
}

}  // namespace

// An open entry implies that start_entry has pushed its record, so back() is the entry being
// written.
std::expected<void, ZipError> ZipMemoryWriter::write(crypto::ByteView bytes) {
  if (!state_->entry_open) return std::unexpected(ZipError{"no entry is open", false});
  return write_entry_data(state_->file, bytes, &state_->entries.back().size);
}

// The order matters: the last entry is closed, zipClose appends the central directory, and only
// then are the local headers patched. The patches keep every length, so the offsets in the
// directory stay right. The writer cannot be used afterwards.
std::expected<crypto::WipingBytes, ZipError> ZipMemoryWriter::finish() {
  if (auto closed = close_entry(state_->file, state_->entry_open); !closed) return std::unexpected(closed.error());
  int finished = zipClose(state_->file, nullptr);
  // zipClose frees the handle even when it fails, so it is cleared before the result is looked at;
  // otherwise the destructor would close it again.
  state_->file = nullptr;
  if (finished != ZIP_OK) return std::unexpected(ZipError{minizip_error_text(finished), finished == ZIP_ERRNO});
  for (const State::Written& entry : state_->entries) {
    if (entry.zip64 && !fill_zip64_local_fields(state_->bytes, entry.local_header, entry.size)) {
      return std::unexpected(ZipError{"unexpected local header layout", false});
    }
  }
  return std::move(state_->bytes);
}

// file holds minizip's cursor in the central directory; current is that cursor's index and means
// something only while positioned is true. info and crc describe the open entry and are left by
// open_entry for read_entry.
struct ZipMemoryReader::State {
  MemoryStream stream;
  unzFile file = nullptr;
  std::uint64_t entries = 0;
  std::uint64_t current = 0;
  bool positioned = false;
  bool entry_open = false;
  ZipEntryInfo info;
  std::uint32_t crc = 0;
  std::uint64_t compressed_size = 0;

  // Can be called with no entry open. The result of the close is dropped because entries are
  // opened raw, where minizip checks no CRC; read_entry does that.
  void close_entry() {
    if (entry_open) unzCloseCurrentFile(file);
    entry_open = false;
  }
  ~State() {
    close_entry();
    if (file != nullptr) unzClose(file);
  }
};

ZipMemoryReader::ZipMemoryReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipMemoryReader::ZipMemoryReader(ZipMemoryReader&&) noexcept = default;
ZipMemoryReader& ZipMemoryReader::operator=(ZipMemoryReader&&) noexcept = default;
ZipMemoryReader::~ZipMemoryReader() = default;

std::expected<ZipMemoryReader, ZipError> ZipMemoryReader::open(crypto::ByteView archive) {
  auto state = std::make_unique<State>();
  // Only the view is kept, so the archive's bytes must outlive the reader.
  state->stream.input = archive;
  zlib_filefunc64_def functions = memory_functions(state->stream);
  state->file = unzOpen2_64("", &functions);
  if (state->file == nullptr) return std::unexpected(ZipError{"not a ZIP archive", false});
  unz_global_info64 global{};
  if (int got = unzGetGlobalInfo64(state->file, &global); got != UNZ_OK) {
    return std::unexpected(ZipError{minizip_error_text(got), false});
  }
  // This count is what the archive states about itself, so open_entry still checks each step
  // through the directory.
  state->entries = global.number_entry;
  return ZipMemoryReader(std::move(state));
}

std::uint64_t ZipMemoryReader::entry_count() const noexcept { return state_->entries; }

std::expected<ZipEntryInfo, ZipError> ZipMemoryReader::open_entry(std::uint64_t index) {
  State& s = *state_;
  // The earlier entry is closed before anything can fail, and entry_open is set again only at the
  // end. After an error no entry is open, and read_entry says so.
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
  // From entry 4, index 6 takes two steps; index 2 goes back to the first entry and also takes
  // two. Reading in rising order walks the directory once.
  while (s.current < index) {
    if (int moved = unzGoToNextFile(s.file); moved != UNZ_OK) {
      // After a failed step the cursor can no longer be relied on to match current, so the next
      // call starts again from the first entry.
      s.positioned = false;
      return std::unexpected(ZipError{minizip_error_text(moved), false});
    }
    ++s.current;
  }
  unz_file_info64 raw{};
  // The first call passes no buffers and only learns the name's length; the second fetches the
  // name into a string of exactly that size, for which minizip adds no terminating NUL.
  if (int got = unzGetCurrentFileInfo64(s.file, &raw, nullptr, 0, nullptr, 0, nullptr, 0); got != UNZ_OK) {
    return std::unexpected(ZipError{minizip_error_text(got), false});
  }
  ZipEntryInfo info;
  info.raw_name.resize(raw.size_filename);
  if (raw.size_filename > 0) {
    int got = unzGetCurrentFileInfo64(s.file, &raw, info.raw_name.data(), raw.size_filename, nullptr, 0, nullptr, 0);
    if (got != UNZ_OK) return std::unexpected(ZipError{minizip_error_text(got), false});
  }
  if ((raw.flag & encrypted_flag) != 0) return std::unexpected(ZipError{"encrypted entries are not supported", false});
  // read_entry copies whatever is not deflate as stored data, so other methods have to be stopped
  // here.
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
  s.crc = static_cast<std::uint32_t>(raw.crc);
  s.compressed_size = raw.compressed_size;
  s.info = info;
  return info;
}

namespace {

// Reads raw entry data from minizip, one piece at a time.
class RawEntryInput {
 public:
  // Borrows the handle; the reader's State closes it.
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
  // Needs limit below the maximum and an output not yet over the limit, or the sum would wrap.
  // With limit 10, 8 bytes held and 5 coming, room is 3: the output ends at 11, and that one extra
  // byte shows the excess.
  std::uint64_t room = limit + 1 - out.size();
  std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(size, room));
  out.insert(out.end(), data, data + taken);
  return out.size() <= limit;
}

}  // namespace

// Minizip's place in the entry only moves forwards, so each open_entry allows one read; reading
// again needs another open_entry.
std::expected<crypto::WipingBytes, ZipReadError> ZipMemoryReader::read_entry(std::uint64_t limit) {
  State& s = *state_;
  if (!s.entry_open) return std::unexpected(damaged("no entry is open"));
  // Keeps limit + 1 in append_bounded from wrapping to 0.
  if (limit == std::numeric_limits<std::uint64_t>::max()) --limit;
  crypto::WipingBytes out;
  // The declared size is only a hint for the reservation. Longer data still grows the output, up
  // to the limit.
  out.reserve(static_cast<std::size_t>(std::min(limit, s.info.declared_size)));
  std::array<std::uint8_t, 64 * 1024> input{};
  std::array<std::uint8_t, 64 * 1024> inflated{};
  RawEntryInput raw(s.file);
  bool deflated = s.info.method == Z_DEFLATED;
  z_stream z{};
  if (deflated && inflateInit2(&z, -MAX_WBITS) != Z_OK) return std::unexpected(damaged("cannot start inflating"));
  // Releases zlib's state on every return below. It is set up after inflateInit2 has succeeded and
  // does nothing for a stored entry.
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
    // Deflate data marks its own end, so running out of input before that mark means it was cut
    // off. Stored data simply ends here, and the CRC check tells whether it is complete.
    if (got == 0) {
      if (deflated) return std::unexpected(damaged("damaged deflate data: the stream ends early"));
      break;
    }
    if (!deflated) {
      if (!append_bounded(out, input.data(), static_cast<std::size_t>(got), limit)) {
        return std::unexpected(over_limit());
      }
      continue;
    }
    // Only the input changes between pieces; z keeps its state, so a deflate block may cross from
    // one piece to the next.
    z.next_in = input.data();
    z.avail_in = static_cast<uInt>(got);
    // Inflate until this input is used up and the output was not left full
    // (a full output may hide more pending bytes).
    do {
      z.next_out = inflated.data();
      z.avail_out = static_cast<uInt>(inflated.size());
      int status = inflate(&z, Z_NO_FLUSH);
      // Z_BUF_ERROR only means that no progress was possible with the present input and room, so
      // it is not treated as damage.
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
        crypto::wipe(inflated);
        return std::unexpected(damaged("damaged deflate data"));
      }
      std::size_t produced = inflated.size() - z.avail_out;
      bool within = append_bounded(out, inflated.data(), produced, limit);
      // Wiped before the limit is acted on, so the return for an oversized entry leaves no plain
      // bytes in this buffer either.
      crypto::wipe(crypto::MutableByteView(inflated.data(), produced));
      if (!within) return std::unexpected(over_limit());
      if (status == Z_STREAM_END) ended = true;
      // Happens when the previous round filled the output exactly and used up the input: nothing
      // was pending after all, and the outer loop has to fetch more.
      if (status == Z_BUF_ERROR && produced == 0) break;
    } while (!ended && (z.avail_in > 0 || z.avail_out == 0));
  }
  // Compares the uncompressed bytes with the CRC from the central directory. crc32_z takes a
  // size_t length, so the whole output goes in one call; an empty entry gives 0.
  if (static_cast<std::uint32_t>(crc32_z(0, out.data(), out.size())) != s.crc) {
    return std::unexpected(damaged(minizip_error_text(UNZ_CRCERROR)));
  }
  return out;
}

}  // namespace tuq::client
