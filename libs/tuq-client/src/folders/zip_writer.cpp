// The ZIP writer. It writes the records itself: entries whose data was
// compressed elsewhere, in pieces, join the archive as they are, and every
// local header is complete, sizes included, without a data descriptor. Into a
// file it streams through a buffer of fixed size; into memory it writes one
// growing buffer, the archive itself.

#include <zlib.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tuq/client/folders/zip_archive.hpp"
#include "files/mapped_bytes.hpp"
#include "zip_records.hpp"

namespace tuq::client {
namespace {

using namespace detail::zip_records;

// Two bytes of tag, two of length and two 8-byte sizes: 2 + 2 + 8 + 8 = 20. The header's extra
// length field gets this number, so it must match what write_local_header puts after the name.
constexpr std::size_t local_zip64_size = 20;  // tag, length, both sizes
constexpr std::size_t archive_buffer_size = 256 * 1024;
constexpr std::size_t deflate_piece = 64 * 1024;

// Appends the low `bytes` bytes of value, lowest first, as ZIP wants them: 0x04034b50 in 4 bytes
// becomes 50 4b 03 04. Higher bytes are dropped silently, so callers cap or check the value first.
// It is a template because both a vector and MappedBytes are filled this way.
template <typename Bytes>
void put(Bytes& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// The same byte order as put, for an array that already has its size, such as the values end_entry
// patches in.
void put_at(unsigned char* at, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

ZipError not_open() { return ZipError{.text = "no entry is open"}; }

}  // namespace

// Holds the whole archive in progress. The order is start, then write or write_prepared, then the
// next start or finish, either of which ends the open entry. zlib's stream state points back at
// its z_stream, so State cannot be copied and lives behind a pointer: moving a ZipWriter leaves
// the deflater where it is.
struct ZipWriter::State {
  struct Entry {
    std::string name;
    ZipEntryOptions options;
    // Where the local header begins, as position() counts it, so origin is included for a file.
    // patch takes it as it is; the central record subtracts origin.
    std::uint64_t header_at = 0;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    std::uint64_t compressed = 0;
    // The two flags exclude each other: the first accepted call decides how the entry gets its
    // data, and end_entry uses them to know whether a deflate stream still needs its end.
    bool compressing = false;  // data came through write()
    bool prepared = false;     // data came through write_prepared()
  };

  int fd = -1;  // none when written into memory
  crypto::WipingBytes memory;
  std::uint64_t origin = 0;   // the file offset where the archive starts
  // Moves on with the bytes write() took, so flushed + buffered is the file offset of the next
  // byte to append. patch relies on this to tell the file from the buffer.
  std::uint64_t flushed = 0;  // the file offset where the buffer starts
  detail::MappedBytes buffer;
  std::size_t buffered = 0;
  std::error_code failure;
  bool broken = false;  // a failed write leaves the archive unusable
  // The central directory, megabytes for a large folder, as it grows.
  detail::MappedBytes directory;
  std::uint64_t entries = 0;
  std::optional<Entry> current;
  // One deflater serves many entries. It is set up again only when the level changes, which
  // deflater_level remembers.
  z_stream deflater{};
  bool deflater_ready = false;
  int deflater_level = 0;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (deflater_ready) deflateEnd(&deflater);
  }

  [[nodiscard]] bool to_memory() const noexcept { return fd < 0; }
  [[nodiscard]] std::uint64_t position() const noexcept { return to_memory() ? memory.size() : flushed + buffered; }

  // Marks the archive broken, so that each later append fails at once rather than adding records
  // after a gap. The errno behind it stays in failure.
  ZipError io_error() {
    broken = true;
    return ZipError{.text = "write error", .io = true};
  }

  // Goes on after a short write and retries one that a signal interrupted. flushed grows with each
  // part, so it stays true to the file even when a later part fails.
  bool write_fully(const unsigned char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t written = ::write(fd, data, size);
      if (written < 0) {
        if (errno == EINTR) continue;
        failure = std::error_code(errno, std::system_category());
        return false;
      }
      data += written;
      size -= static_cast<std::size_t>(written);
      flushed += static_cast<std::uint64_t>(written);
    }
    return true;
  }

  bool drain() {
    if (to_memory()) return true;
    // The count is cleared before the write because write_fully moves flushed over these same
    // bytes; counting them in both would put position() too far ahead.
    const std::size_t pending = std::exchange(buffered, 0);
    return write_fully(buffer.data(), pending);
  }

  // Small pieces gather in the buffer; a large one goes straight to the file.
  std::expected<void, ZipError> append(const unsigned char* data, std::size_t size) {
    if (broken) return std::unexpected(io_error());
    // An empty part (an empty folder's central directory) has no bytes to
    // copy, and its data pointer may be null.
    if (size == 0) return {};
    if (to_memory()) {
      memory.insert(memory.end(), data, data + size);
      return {};
    }
    // Pending bytes go out before a large piece bypasses the buffer, or the file would hold them
    // in the wrong order. With 200 KiB pending, a 100 KiB piece drains first and is then buffered;
    // a 300 KiB piece drains and is written directly.
    if (buffered + size > archive_buffer_size && !drain()) return std::unexpected(io_error());
    if (size >= archive_buffer_size) {
      if (!write_fully(data, size)) return std::unexpected(io_error());
      return {};
    }
    std::memcpy(buffer.data() + buffered, data, size);
    buffered += size;
    return {};
  }

  std::expected<void, ZipError> append(const std::vector<unsigned char>& bytes) {
    return append(bytes.data(), bytes.size());
  }

  // Overwrites bytes written earlier: in the buffer while they are there, else in the file.
  std::expected<void, ZipError> patch(std::uint64_t at, const unsigned char* data, std::size_t size) {
    if (to_memory()) {
      std::memcpy(memory.data() + at, data, size);
      return {};
    }
    // A range can straddle both places. With flushed at 262144, 16 bytes for offset 262140 put 4
    // in the file and the other 12 at the start of the buffer. pwrite leaves the file offset
    // alone, so the next write() still continues at the end.
    while (size > 0 && at < flushed) {
      const auto part = static_cast<std::size_t>(std::min<std::uint64_t>(size, flushed - at));
      const ssize_t written = ::pwrite(fd, data, part, static_cast<off_t>(at));
      if (written < 0) {
        if (errno == EINTR) continue;
        failure = std::error_code(errno, std::system_category());
        return std::unexpected(io_error());
      }
      at += static_cast<std::uint64_t>(written);
      data += written;
      size -= static_cast<std::size_t>(written);
    }
    if (size > 0) std::memcpy(buffer.data() + (at - flushed), data, size);
    return {};
  }

  // A file's sizes are unknown when its header is written, so every file entry reserves the 8-byte
  // sizes, however small it turns out. A directory has no data and takes the plain form.
  [[nodiscard]] static bool large_file_form(const ZipEntryOptions& options) noexcept { return !options.directory; }
  [[nodiscard]] static std::uint16_t method_of(const ZipEntryOptions& options) noexcept {
    return options.directory ? 0 : static_cast<std::uint16_t>(options.method);
  }

  // The local header as it stands before the data: a file entry's CRC and
  // sizes are filled in when it ends.
  std::expected<void, ZipError> write_local_header(const Entry& entry) {
    std::vector<unsigned char> header;
    const bool zip64 = large_file_form(entry.options);
    put(header, local_signature, 4);
    put(header, zip64 ? version_zip64 : version_plain, 2);
    put(header, utf8_names_flag, 2);
    put(header, method_of(entry.options), 2);
    put(header, entry.options.dos_time, 2);
    put(header, entry.options.dos_date, 2);
    put(header, 0, 4);
    // All ones in the 32-bit sizes send a reader to the Zip64 field below. These stay as they are;
    // end_entry patches only the CRC and the 8-byte sizes.
    put(header, zip64 ? u32_max : 0, 4);
    put(header, zip64 ? u32_max : 0, 4);
    put(header, entry.name.size(), 2);
    put(header, zip64 ? local_zip64_size : 0, 2);
    header.insert(header.end(), entry.name.begin(), entry.name.end());
    if (zip64) {
      put(header, zip64_tag, 2);
      put(header, 16, 2);
      put(header, 0, 8);
      put(header, 0, 8);
    }
    return append(header);
  }

  // Ends the previous entry first, so that its data and sizes are complete before a new header
  // follows. That happens even if the new name is then refused, which leaves no entry open. The
  // name's limit of 65535 bytes is what its 2-byte length field can hold.
  std::expected<void, ZipError> start(std::string_view name, const ZipEntryOptions& options) {
    if (auto ended = end_entry(); !ended) return ended;
    if (name.find('\0') != std::string_view::npos) return std::unexpected(ZipError{.text = "entry name holds a NUL"});
    if (name.size() > u16_max) return std::unexpected(ZipError{.text = "entry name too long"});
    // position() is read before the header is appended, since it must be the header's own start.
    // The entry becomes current only once its header was accepted.
    Entry entry{.name = std::string(name), .options = options, .header_at = position()};
    if (auto written = write_local_header(entry); !written) return written;
    current = std::move(entry);
    return {};
  }

  std::expected<void, ZipError> start_deflating(int level) {
    if (deflater_ready && deflater_level == level) {
      // A reset keeps the level and zlib's allocated memory, which saves setting both up again for
      // each of many small files.
      if (deflateReset(&deflater) != Z_OK) return std::unexpected(ZipError{.text = "internal ZIP error"});
      return {};
    }
    if (deflater_ready) deflateEnd(&deflater);
    deflater = z_stream{};
    deflater_ready = false;
    // Negative window bits ask for raw deflate data, with no zlib header or checksum around it,
    // which is what a ZIP entry holds; the CRC is kept in the ZIP records instead.
    if (deflateInit2(&deflater, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return std::unexpected(ZipError{.text = "out of memory"});
    deflater_ready = true;
    deflater_level = level;
    return {};
  }

  // Feeds bytes to the deflater and appends what it gives.
  std::expected<void, ZipError> deflate_into_archive(const unsigned char* data, std::size_t size, int flush) {
    std::array<unsigned char, deflate_piece> out;
    deflater.next_in = const_cast<unsigned char*>(data);
    deflater.avail_in = static_cast<uInt>(size);
    while (true) {
      deflater.next_out = out.data();
      deflater.avail_out = static_cast<uInt>(out.size());
      const int status = deflate(&deflater, flush);
      // Z_BUF_ERROR only means that no progress was possible, as when the previous round filled
      // the output exactly and nothing was left over. The loop's end condition settles that case.
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
        return std::unexpected(ZipError{.text = "internal ZIP error"});
      const std::size_t produced = out.size() - deflater.avail_out;
      current->compressed += produced;
      if (auto appended = append(out.data(), produced); !appended) return appended;
      // When finishing, only Z_STREAM_END shows that the stream is complete. Otherwise the input
      // must be used up and room left in out: a full output array may mean that zlib holds more,
      // so it is asked again.
      if (flush == Z_FINISH ? status == Z_STREAM_END : deflater.avail_in == 0 && deflater.avail_out != 0) return {};
    }
  }

  std::expected<void, ZipError> write(crypto::ByteView bytes) {
    if (!current) return std::unexpected(not_open());
    Entry& entry = *current;
    if (entry.options.directory || entry.prepared) return std::unexpected(ZipError{.text = "entry takes no data here"});
    if (!entry.compressing && entry.options.method == ZipMethod::deflated) {
      if (auto started = start_deflating(entry.options.deflate_level); !started) return started;
    }
    // Set even for an empty view, so that end_entry does not start the deflater a second time and
    // write_prepared is refused from here on.
    entry.compressing = true;
    entry.size += bytes.size();
    // zlib's lengths are 32-bit: a large view goes in pieces.
    while (!bytes.empty()) {
      const std::size_t piece = std::min<std::size_t>(bytes.size(), std::size_t{1} << 30);
      entry.crc = static_cast<std::uint32_t>(crc32_z(entry.crc, bytes.data(), piece));
      if (entry.options.method == ZipMethod::stored) {
        entry.compressed += piece;
        if (auto appended = append(bytes.data(), piece); !appended) return appended;
      } else if (auto deflated = deflate_into_archive(bytes.data(), piece, Z_NO_FLUSH); !deflated) {
        return deflated;
      }
      bytes = bytes.subspan(piece);
    }
    return {};
  }

  // Appends data already in the entry's method. No end is added to a deflate stream here or in
  // end_entry, so the pieces of a deflated entry must together form a complete one, given in
  // order.
  std::expected<void, ZipError> write_prepared(const ZipPreparedData& data) {
    if (!current) return std::unexpected(not_open());
    Entry& entry = *current;
    if (entry.options.directory || entry.compressing)
      return std::unexpected(ZipError{.text = "entry takes no data here"});
    entry.prepared = true;
    // data.crc and data.size describe the uncompressed bytes. Combining needs the length of the
    // second part, and the starting CRC of 0 with no bytes before it makes the first piece's CRC
    // come out unchanged.
    entry.crc = static_cast<std::uint32_t>(crc32_combine(entry.crc, data.crc, static_cast<z_off_t>(data.size)));
    entry.size += data.size;
    entry.compressed += data.bytes.size();
    return append(data.bytes.data(), data.bytes.size());
  }

  // Ends the open entry: the deflate stream, its local header's CRC and
  // sizes, and its central directory record.
  std::expected<void, ZipError> end_entry() {
    if (!current) return {};
    Entry& entry = *current;
    if (!entry.options.directory && entry.options.method == ZipMethod::deflated && !entry.prepared) {
      // An entry nothing was written to is still a deflate stream, of nothing.
      if (!entry.compressing) {
        if (auto started = start_deflating(entry.options.deflate_level); !started) return started;
      }
      if (auto finished = deflate_into_archive(nullptr, 0, Z_FINISH); !finished) return finished;
    }
    const bool zip64 = large_file_form(entry.options);
    if (zip64) {
      std::array<unsigned char, 4> crc{};
      put_at(crc.data(), entry.crc, 4);
      // The CRC sits after the signature (4) and version, flags, method, time and date (2 each): 4
      // + 5 * 2 = 14.
      if (auto patched = patch(entry.header_at + 14, crc.data(), crc.size()); !patched) return patched;
      std::array<unsigned char, 16> sizes{};
      put_at(sizes.data(), entry.size, 8);
      put_at(sizes.data() + 8, entry.compressed, 8);
      // Skips the fixed header, the name and the extra field's tag and length. A header at 0 with
      // the name "a.txt" gives 0 + 30 + 5 + 4 = 39; the uncompressed size goes there and the
      // compressed one 8 bytes later.
      const std::uint64_t extra_at = entry.header_at + local_header_size + entry.name.size() + 4;
      if (auto patched = patch(extra_at, sizes.data(), sizes.size()); !patched) return patched;
    }
    add_central_record(entry);
    current.reset();
    return {};
  }

  void add_central_record(const Entry& entry) {
    std::vector<unsigned char> extra;
    const auto wide = [&](std::uint64_t value) {
      // The value 0xFFFFFFFF itself also moves to the extra field, since in 32 bits it is the
      // marker. A 5 GiB file that deflates to 1 GiB at offset 0 puts only its size there: 8 bytes,
      // and 12 with tag and length.
      if (value < u32_max) return value;
      put(extra, value, 8);
      return u32_max;
    };
    // The ZIP64 field holds, in this order, only the values their 32-bit fields cannot.
    const std::uint64_t size = wide(entry.size);
    const std::uint64_t compressed = wide(entry.compressed);
    const std::uint64_t offset = wide(entry.header_at - origin);
    detail::MappedBytes& out = directory;
    put(out, central_signature, 4);
    put(out, made_by_unix | version_zip64, 2);
    put(out, large_file_form(entry.options) || !extra.empty() ? version_zip64 : version_plain, 2);
    put(out, utf8_names_flag, 2);
    put(out, method_of(entry.options), 2);
    put(out, entry.options.dos_time, 2);
    put(out, entry.options.dos_date, 2);
    put(out, entry.crc, 4);
    put(out, compressed, 4);
    put(out, size, 4);
    put(out, entry.name.size(), 2);
    put(out, extra.empty() ? 0 : extra.size() + 4, 2);
    put(out, 0, 2);  // comment
    put(out, 0, 2);  // disk
    put(out, 0, 2);  // internal attributes
    // The Unix mode belongs in the upper half of the external attributes: octal 100644 is 0x81A4
    // and is stored as 0x81A40000.
    put(out, static_cast<std::uint64_t>(entry.options.unix_mode) << 16, 4);
    put(out, offset, 4);
    out.append(reinterpret_cast<const unsigned char*>(entry.name.data()), entry.name.size());
    if (!extra.empty()) {
      put(out, zip64_tag, 2);
      put(out, extra.size(), 2);
      out.append(extra.data(), extra.size());
    }
    ++entries;
  }

  // Writes the directory after the last entry, then the end records. Offsets count from origin, so
  // the archive reads the same wherever in the file it starts. The buffer is drained last; until
  // then the tail may not be in the file.
  std::expected<void, ZipError> finish() {
    if (auto ended = end_entry(); !ended) return ended;
    const std::uint64_t directory_at = position() - origin;
    const std::uint64_t directory_size = directory.size();
    if (auto written = append(directory.data(), directory.size()); !written) return written;
    std::vector<unsigned char> end;
    // A value equal to the limit already needs Zip64, because the plain end record would show the
    // marker: 65535 entries take this path, 65534 do not.
    const bool zip64 = entries >= u16_max || directory_at >= u32_max || directory_size >= u32_max;
    if (zip64) {
      const std::uint64_t record_at = position() - origin;
      put(end, zip64_end_signature, 4);
      // The 56-byte record less its signature (4) and this field (8) leaves 44.
      put(end, 44, 8);  // the record's size after this field
      put(end, made_by_unix | version_zip64, 2);
      put(end, version_zip64, 2);
      put(end, 0, 4);
      put(end, 0, 4);
      put(end, entries, 8);
      put(end, entries, 8);
      put(end, directory_size, 8);
      put(end, directory_at, 8);
      put(end, zip64_locator_signature, 4);
      put(end, 0, 4);
      put(end, record_at, 8);
      put(end, 1, 4);
    }
    put(end, end_signature, 4);
    put(end, 0, 2);
    put(end, 0, 2);
    put(end, std::min(entries, u16_max), 2);
    put(end, std::min(entries, u16_max), 2);
    put(end, std::min(directory_size, u32_max), 4);
    put(end, std::min(directory_at, u32_max), 4);
    put(end, 0, 2);  // comment
    if (auto written = append(end); !written) return written;
    if (!drain()) return std::unexpected(io_error());
    directory.release();
    return {};
  }
};

ZipWriter::ZipWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() = default;

// Starts the archive at the descriptor's current offset, so bytes before it are kept. A descriptor
// that cannot seek, such as a pipe, is refused here; headers are later patched in place. The
// descriptor is not closed by the writer.
std::expected<ZipWriter, ZipError> ZipWriter::open(int fd) {
  auto state = std::make_unique<State>();
  state->fd = fd;
  state->buffer = detail::MappedBytes(archive_buffer_size);
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0) {
    state->failure = std::error_code(errno, std::system_category());
    return std::unexpected(ZipError{.text = "cannot start the archive", .io = true});
  }
  state->origin = static_cast<std::uint64_t>(at);
  state->flushed = state->origin;
  return ZipWriter(std::move(state));
}

std::expected<void, ZipError> ZipWriter::start_entry(std::string_view name, const ZipEntryOptions& options) {
  return state_->start(name, options);
}

std::expected<void, ZipError> ZipWriter::write(crypto::ByteView bytes) { return state_->write(bytes); }

std::expected<void, ZipError> ZipWriter::write_prepared(const ZipPreparedData& data) {
  return state_->write_prepared(data);
}

ZipWriter ZipWriter::in_memory() { return ZipWriter(std::make_unique<State>()); }

std::expected<void, ZipError> ZipWriter::finish() { return state_->finish(); }

// Hands over the archive built in memory and leaves the writer's buffer empty. Call it after
// finish, which adds the central directory and end records.
crypto::WipingBytes ZipWriter::take_archive() noexcept { return std::exchange(state_->memory, {}); }

std::error_code ZipWriter::io_failure() const noexcept { return state_->failure; }

}  // namespace tuq::client
