// The reader. It parses the records itself: an archive with no entries is
// valid, and every size and offset is taken from the Zip64 extra field
// whenever its 32-bit field says 0xFFFFFFFF, in the central directory and in
// the local header alike, where they must agree. Its bytes come from a file
// or from memory through one small interface, so that every archive is judged
// by the same code.

#include <zlib.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tuq/client/folders/zip_archive.hpp"
#include "tuq/core/manifest.hpp"
#include "zip_records.hpp"

namespace tuq::client {
namespace {

using namespace detail::zip_records;

constexpr std::size_t longest_comment = 0xFFFF;
constexpr std::uint16_t encrypted_flag = 1;
// The flags that say how an entry is read, which its local header must
// share with the directory: encrypted, sizes in a data descriptor, strong
// encryption, names in UTF-8.
constexpr std::uint16_t compared_flags = encrypted_flag | data_descriptor_flag | (1u << 6) | utf8_names_flag;
constexpr std::uint32_t descriptor_signature = 0x08074b50;

// Whether an extra field holds a Zip64 field.
bool has_zip64_field(std::string_view extra) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(extra.data());
  for (std::size_t at = 0; at + 4 <= extra.size(); at += 4 + le(bytes + at + 2, 2))
    if (le(bytes + at, 2) == zip64_tag) return true;
  return false;
}
// AES encryption, as WinZip records it in place of the real method.
constexpr std::uint16_t aes_method = 99;
// bsdtar pads what it writes to its block size, at most 8,192 records of 512 bytes.
constexpr std::uint64_t longest_zero_padding = std::uint64_t{8192} * 512;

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
  if (!uncompressed_wide && !compressed_wide && !offset_wide && !disk_wide) return true;
  const auto* bytes = reinterpret_cast<const unsigned char*>(extra.data());
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const auto tag = static_cast<std::uint16_t>(le(bytes + at, 2));
    const std::size_t length = le(bytes + at + 2, 2);
    if (at + 4 + length > extra.size()) return false;
    if (tag == zip64_tag) {
      std::size_t field = at + 4;
      const std::size_t field_end = field + length;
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

// Where the archive's bytes come from.
class ArchiveBytes {
 public:
  explicit ArchiveBytes(std::uint64_t size) : size_(size) {}
  ArchiveBytes(const ArchiveBytes&) = delete;
  ArchiveBytes& operator=(const ArchiveBytes&) = delete;
  virtual ~ArchiveBytes() = default;

  [[nodiscard]] std::uint64_t size() const noexcept { return size_; }
  // Exactly `length` bytes at `offset`, or false (a storage failure is kept).
  virtual bool read_at(std::uint64_t offset, unsigned char* into, std::size_t length) = 0;
  // The bytes themselves, where they already lie in memory; null otherwise.
  virtual const unsigned char* view(std::uint64_t /*offset*/, std::size_t /*length*/) noexcept { return nullptr; }
  // The storage failure behind the last read that failed.
  [[nodiscard]] virtual std::error_code failure() const noexcept { return {}; }

 protected:
  [[nodiscard]] bool within(std::uint64_t offset, std::size_t length) const noexcept {
    return offset <= size_ && length <= size_ - offset;
  }

 private:
  std::uint64_t size_;
};

class BytesInMemory final : public ArchiveBytes {
 public:
  explicit BytesInMemory(crypto::ByteView bytes) : ArchiveBytes(bytes.size()), bytes_(bytes) {}

  bool read_at(std::uint64_t offset, unsigned char* into, std::size_t length) override {
    if (length == 0) return within(offset, 0);
    const unsigned char* from = view(offset, length);
    if (from == nullptr) return false;
    std::memcpy(into, from, length);
    return true;
  }
  const unsigned char* view(std::uint64_t offset, std::size_t length) noexcept override {
    if (!within(offset, length)) return nullptr;
    return bytes_.data() + offset;
  }

 private:
  crypto::ByteView bytes_;
};

// A file read by offset. Bytes are read ahead of what was asked, in two
// windows: the walk goes back and forth between the central directory and
// the entries' data, and each side's small records and data come in one read.
class BytesInFile final : public ArchiveBytes {
 public:
  BytesInFile(int fd, std::uint64_t size) : ArchiveBytes(size), fd_(fd) {}

  bool read_at(std::uint64_t offset, unsigned char* into, std::size_t length) override {
    if (!within(offset, length)) return false;
    if (length >= window_size) return read_fully(offset, into, length);
    for (Window& window : windows_) {
      if (window.length > 0 && offset >= window.at && offset - window.at + length <= window.length) {
        std::memcpy(into, window.bytes.get() + (offset - window.at), length);
        window.last_use = ++uses_;
        return true;
      }
    }
    Window& window = windows_[0].last_use <= windows_[1].last_use ? windows_[0] : windows_[1];
    if (!window.bytes) window.bytes = std::make_unique_for_overwrite<unsigned char[]>(window_size);
    const auto ahead = static_cast<std::size_t>(std::min<std::uint64_t>(window_size, size() - offset));
    window.length = 0;
    if (!read_fully(offset, window.bytes.get(), ahead)) return false;
    window.at = offset;
    window.length = ahead;
    window.last_use = ++uses_;
    std::memcpy(into, window.bytes.get(), length);
    return true;
  }

  [[nodiscard]] std::error_code failure() const noexcept override { return failure_; }

 private:
  bool read_fully(std::uint64_t offset, unsigned char* into, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
      const ssize_t got = ::pread(fd_, into + done, length - done, static_cast<off_t>(offset + done));
      if (got < 0) {
        if (errno == EINTR) continue;
        failure_ = std::error_code(errno, std::system_category());
        return false;
      }
      if (got == 0) return false;
      done += static_cast<std::size_t>(got);
    }
    return true;
  }

  struct Window {
    std::unique_ptr<unsigned char[]> bytes;
    std::uint64_t at = 0;
    std::size_t length = 0;
    std::uint64_t last_use = 0;
  };
  static constexpr std::size_t window_size = 128 * 1024;

  int fd_;
  std::error_code failure_;
  std::array<Window, 2> windows_;
  std::uint64_t uses_ = 0;
};

// The byte ranges [start, end) of the archive that entries took, none
// sharing a byte with another. Writers lay entries out in their directory's
// order, so ranges mostly come each after the last: those are kept in a
// sorted array, 16 bytes each (a 100,000-entry folder's map took 6 MiB). A
// range that lies before the last one goes to a map, where an archive laid
// out in any other order still costs a logarithm per entry.
class TakenRanges {
 public:
  // Takes [start, end) unless it shares a byte with a range already taken.
  bool take(std::uint64_t start, std::uint64_t end) {
    if (overlaps_in_order(start, end) || overlaps_out_of_order(start, end)) return false;
    if (in_order_.empty() || start >= in_order_.back().end) {
      in_order_.push_back({start, end});
    } else {
      out_of_order_.emplace(start, end);
    }
    return true;
  }
  void clear() noexcept {
    in_order_.clear();
    out_of_order_.clear();
  }
  void reserve(std::size_t ranges) { in_order_.reserve(ranges); }

 private:
  struct Range {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
  };

  [[nodiscard]] bool overlaps_in_order(std::uint64_t start, std::uint64_t end) const {
    const auto after = std::ranges::lower_bound(in_order_, start, {}, &Range::start);
    if (after != in_order_.end() && after->start < end) return true;
    return after != in_order_.begin() && std::prev(after)->end > start;
  }
  [[nodiscard]] bool overlaps_out_of_order(std::uint64_t start, std::uint64_t end) const {
    const auto after = out_of_order_.lower_bound(start);
    if (after != out_of_order_.end() && after->first < end) return true;
    return after != out_of_order_.begin() && std::prev(after)->second > start;
  }

  std::vector<Range> in_order_;
  std::map<std::uint64_t, std::uint64_t> out_of_order_;
};

ZipError over_limit_error() { return ZipError{.text = "entry larger than its limit", .io = false, .over_limit = true}; }

}  // namespace

struct ZipReader::State {
  std::unique_ptr<ArchiveBytes> source;
  std::uint64_t size = 0;
  std::uint64_t entries = 0;
  std::uint64_t directory_start = 0;
  std::uint64_t directory_end = 0;
  std::uint64_t next_header = 0;  // the central header after the current one
  bool entries_known = true;      // false: the end record gives no count to hold the directory to
  std::uint64_t walked = 0;       // central headers read since the first entry
  bool has_current = false;
  // What each entry opened so far takes up, its local header and its data:
  // no two entries may share a byte.
  TakenRanges taken;
  bool current_taken = false;

  struct Current {
    ZipEntryInfo info;
    EntrySizes sizes;
    std::uint32_t crc = 0;
  } current;

  // The open entry's data.
  bool entry_open = false;
  std::uint64_t data_at = 0;
  std::uint64_t compressed_left = 0;
  std::uint64_t produced = 0;
  std::uint64_t limit = no_limit;
  std::uint32_t running_crc = 0;
  bool stream_ended = false;
  bool inflating = false;
  z_stream inflater{};
  std::array<unsigned char, 16384> input{};

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { end_inflate(); }

  void end_inflate() noexcept {
    if (inflating) inflateEnd(&inflater);
    inflating = false;
  }

  bool read_at(std::uint64_t offset, unsigned char* into, std::size_t length) {
    return source->read_at(offset, into, length);
  }

  // What is wrong with the archive; a read that failed is said as what it
  // is, for the bytes it did not give tell nothing about the archive.
  ZipError damaged(std::string text) const {
    if (const std::error_code failure = source->failure()) return ZipError{.text = failure.message(), .io = true};
    return ZipError{.text = std::move(text), .io = false, .over_limit = false, .damaged = true};
  }

  // Where the archive's bytes end when zero padding follows its end record:
  // just past the last byte that is not zero, looked for no further back than
  // the longest padding and one end record. Nothing when there is none.
  std::optional<std::uint64_t> end_before_zero_padding() {
    const std::uint64_t lowest =
        size > longest_zero_padding + end_record_size ? size - longest_zero_padding - end_record_size : 0;
    std::array<unsigned char, 4096> block{};
    for (std::uint64_t block_end = size; block_end > lowest;) {
      const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), block_end - lowest));
      const std::uint64_t block_start = block_end - length;
      if (!read_at(block_start, block.data(), length)) return std::nullopt;
      for (std::size_t at = length; at > 0; --at) {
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
    if (source->failure()) return std::unexpected(damaged("invalid Zip archive: damaged end record"));
    if (has_zip64) {
      const std::uint64_t locator_offset = *end_offset - zip64_locator_size;
      // The disk holding the Zip64 end record, and the number of disks (0 from some writers).
      if (le(locator.data() + 4, 4) != 0 || le(locator.data() + 16, 4) > 1) return several_disks();
      const std::uint64_t record_offset = le(locator.data() + 8, 8);
      std::array<unsigned char, zip64_end_size> record{};
      if (record_offset > locator_offset || locator_offset - record_offset < zip64_end_size ||
          !read_at(record_offset, record.data(), record.size()) || le(record.data(), 4) != zip64_end_signature)
        return std::unexpected(damaged("invalid Zip archive: damaged Zip64 end record"));
      if (le(record.data() + 16, 4) != 0 || le(record.data() + 20, 4) != 0 ||
          le(record.data() + 24, 8) != le(record.data() + 32, 8))
        return several_disks();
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
    has_current = false;
    current_taken = false;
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
    const std::uint64_t record_size = central_header_size + name_length + extra_length + comment_length;
    if (directory_end - next_header < record_size)
      return std::unexpected(damaged("invalid Zip archive: damaged central directory"));
    std::string variable(name_length + extra_length, '\0');
    if (!read_at(next_header + central_header_size, reinterpret_cast<unsigned char*>(variable.data()), variable.size()))
      return std::unexpected(damaged("invalid Zip archive: damaged central directory"));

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

  // The data descriptor after an entry's data at `at`: CRC-32 and both
  // sizes, 8 bytes each where the local header has a Zip64 field, after a
  // signature that writers may leave out. It must agree with the directory;
  // gives where it ends.
  std::expected<std::uint64_t, ZipError> check_descriptor(std::uint64_t at, bool wide) {
    const std::size_t width = wide ? 8 : 4;
    const std::size_t unsigned_size = 4 + 2 * width;
    std::array<unsigned char, 4 + 4 + 2 * 8> bytes{};
    const std::uint64_t room = directory_start - at;
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(room, 4 + unsigned_size));
    const auto missing = [&] {
      return std::unexpected(damaged("invalid Zip archive: the data descriptor of " +
                                     core::debug_quoted(current.info.raw_name) + " is missing"));
    };
    if (length < unsigned_size || !read_at(at, bytes.data(), length)) return missing();
    const auto matches = [&](std::size_t from) {
      return le(bytes.data() + from, 4) == current.crc &&
             le(bytes.data() + from + 4, width) == current.sizes.compressed &&
             le(bytes.data() + from + 4 + width, width) == current.sizes.uncompressed;
    };
    // A CRC-32 can equal the signature: the form that agrees is the one meant.
    if (length == 4 + unsigned_size && le(bytes.data(), 4) == descriptor_signature && matches(4))
      return at + 4 + unsigned_size;
    if (matches(0)) return at + unsigned_size;
    return std::unexpected(damaged("invalid Zip archive: the data descriptor of " +
                                   core::debug_quoted(current.info.raw_name) +
                                   " disagrees with the central directory (its CRC-32 or sizes)"));
  }

  // Checks the local header (and a data descriptor) against the directory and finds the data.
  std::expected<void, ZipError> open_data(std::uint64_t data_limit) {
    // Nothing here asks for a password, so an encrypted entry is refused as what it is.
    if (current.info.method == aes_method || (current.info.flags & encrypted_flag) != 0)
      return std::unexpected(ZipError{.text = std::string(encrypted_entry_text)});
    if (current.info.method != 0 && current.info.method != Z_DEFLATED)
      return std::unexpected(
          ZipError{.text = "compression method not supported: " + std::to_string(current.info.method)});
    const auto bad = [&] {
      return std::unexpected(
          damaged("invalid Zip archive: damaged local header of " + core::debug_quoted(current.info.raw_name)));
    };
    // Another reader may take the local header's word, or the descriptor's,
    // for the entry: where either disagrees with the directory, the archive
    // holds two entries in one, and it is damaged.
    const auto disagrees = [&](std::string_view record, std::string_view what) {
      return std::unexpected(damaged("invalid Zip archive: the " + std::string(record) + " of " +
                                     core::debug_quoted(current.info.raw_name) +
                                     " disagrees with the central directory (" + std::string(what) + ")"));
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
    const std::string_view local_extra = std::string_view(variable).substr(name_length);
    const auto flags = static_cast<std::uint16_t>(le(header.data() + 6, 2));
    if (variable.substr(0, name_length) != current.info.raw_name) return disagrees("local header", "its name");
    if (le(header.data() + 8, 2) != current.info.method) return disagrees("local header", "its compression method");
    if ((flags & compared_flags) != (current.info.flags & compared_flags))
      return disagrees("local header", "its flags");
    // With a data descriptor the local header may leave CRC and sizes at
    // zero; what it does give must agree.
    const bool described = (flags & data_descriptor_flag) != 0;
    const auto agrees = [&](std::uint64_t local, std::uint64_t central) {
      return local == central || (described && local == 0);
    };
    EntrySizes local{
        .uncompressed = le(header.data() + 22, 4), .compressed = le(header.data() + 18, 4), .local_offset = 0};
    const bool uncompressed_wide = local.uncompressed == u32_max;
    const bool compressed_wide = local.compressed == u32_max;
    if (!apply_zip64(local_extra, local, uncompressed_wide, compressed_wide, false, false)) return bad();
    if (!agrees(le(header.data() + 14, 4), current.crc)) return disagrees("local header", "its CRC-32");
    if (!agrees(local.uncompressed, current.sizes.uncompressed) || !agrees(local.compressed, current.sizes.compressed))
      return disagrees("local header", "its sizes");
    data_at = at + local_header_size + name_length + extra_length;
    if (data_at > directory_start || current.sizes.compressed > directory_start - data_at) return bad();
    std::uint64_t entry_end = data_at + current.sizes.compressed;
    if (described) {
      auto descriptor_end = check_descriptor(entry_end, has_zip64_field(local_extra));
      if (!descriptor_end) return std::unexpected(std::move(descriptor_end.error()));
      entry_end = *descriptor_end;
    }
    // Read twice, an entry is still the one that took its place.
    if (!current_taken) {
      if (!taken.take(at, entry_end))
        return std::unexpected(
            damaged("invalid Zip archive: " + core::debug_quoted(current.info.raw_name) + " overlaps another entry"));
      current_taken = true;
    }
    compressed_left = current.sizes.compressed;
    produced = 0;
    limit = data_limit;
    running_crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    stream_ended = false;
    if (current.info.method == Z_DEFLATED) {
      inflater = z_stream{};
      if (inflateInit2(&inflater, -MAX_WBITS) != Z_OK) return std::unexpected(ZipError{.text = "out of memory"});
      inflating = true;
    }
    entry_open = true;
    return {};
  }

  // Feeds the inflater from the entry's compressed data; false when it is used up.
  // Bytes in memory are inflated where they lie, in the largest pieces
  // zlib's lengths take; a file's go through the input buffer.
  std::expected<bool, ZipError> refill() {
    if (compressed_left == 0) return false;
    const auto whole = static_cast<std::size_t>(std::min<std::uint64_t>(compressed_left, std::uint64_t{1} << 30));
    if (const unsigned char* direct = source->view(data_at, whole)) {
      inflater.next_in = const_cast<unsigned char*>(direct);
      inflater.avail_in = static_cast<uInt>(whole);
      data_at += whole;
      compressed_left -= whole;
      return true;
    }
    const auto chunk = std::min(input.size(), whole);
    if (!read_at(data_at, input.data(), chunk)) return std::unexpected(damaged("invalid Zip archive: data cut off"));
    data_at += chunk;
    compressed_left -= chunk;
    inflater.next_in = input.data();
    inflater.avail_in = static_cast<uInt>(chunk);
    return true;
  }

  // Whether a stream that goes on past its recorded size, one byte of it
  // already inflated, ends within the limit: only then is it merely damaged.
  std::expected<bool, ZipError> inflates_within_limit() {
    std::uint64_t total = produced + 1;
    std::array<unsigned char, 16384> scratch{};
    while (total <= limit) {
      if (inflater.avail_in == 0) {
        auto fed = refill();
        if (!fed) return std::unexpected(std::move(fed.error()));
        if (!*fed) return true;
      }
      inflater.next_out = scratch.data();
      inflater.avail_out = static_cast<uInt>(scratch.size());
      const int status = inflate(&inflater, Z_NO_FLUSH);
      total += scratch.size() - inflater.avail_out;
      if (status == Z_STREAM_END) break;
      if (status != Z_OK) return true;
    }
    crypto::wipe(scratch);
    return total <= limit;
  }

  // At the recorded size the data must end, and its compressed form with it:
  // a stream that goes on would give another reader more than the size says,
  // and compressed bytes after the stream's end belong to no data.
  std::expected<void, ZipError> check_data_end() {
    const auto beyond = [&] { return std::unexpected(damaged("invalid Zip archive: data beyond its recorded size")); };
    if (current.info.method == Z_DEFLATED) {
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
        if (inflater.avail_out == 0) {
          if (limit == no_limit) return beyond();
          auto within = inflates_within_limit();
          if (!within) return std::unexpected(std::move(within.error()));
          return *within ? beyond() : std::unexpected(over_limit_error());
        }
        if (status == Z_STREAM_END) {
          stream_ended = true;
        } else if (status != Z_OK) {
          return std::unexpected(damaged("invalid compressed data"));
        }
      }
      if (compressed_left != 0 || inflater.avail_in != 0)
        return std::unexpected(damaged("invalid Zip archive: compressed data shorter than its recorded size"));
      return {};
    }
    if (compressed_left != 0) {
      if (limit != no_limit && compressed_left > limit - produced) return std::unexpected(over_limit_error());
      return beyond();
    }
    return {};
  }

  std::expected<std::size_t, ZipError> read(unsigned char* into, std::size_t want) {
    if (current.sizes.uncompressed > limit) return std::unexpected(over_limit_error());
    const std::uint64_t left = current.sizes.uncompressed - produced;
    if (left == 0) {
      if (auto ended = check_data_end(); !ended) return std::unexpected(std::move(ended.error()));
      return 0;
    }
    want = static_cast<std::size_t>(std::min<std::uint64_t>(want, left));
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

  std::expected<void, ZipError> close_data() {
    if (!entry_open) return {};
    entry_open = false;
    const bool complete = produced == current.sizes.uncompressed;
    auto ended = complete ? check_data_end() : std::expected<void, ZipError>{};
    end_inflate();
    if (!ended) return ended;
    if (complete && running_crc != current.crc) return std::unexpected(ZipError{.text = "invalid checksum"});
    return {};
  }
};

ZipReader::ZipReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

std::expected<ZipReader, ZipError> ZipReader::open(std::unique_ptr<State> state) {
  if (auto read = state->read_directory_position(); !read) return std::unexpected(read.error());
  return ZipReader(std::move(state));
}

std::expected<ZipReader, ZipError> ZipReader::open(int fd, std::uint64_t size) {
  auto state = std::make_unique<State>();
  state->source = std::make_unique<BytesInFile>(fd, size);
  state->size = size;
  return open(std::move(state));
}

std::expected<ZipReader, ZipError> ZipReader::open(crypto::ByteView archive) {
  auto state = std::make_unique<State>();
  state->source = std::make_unique<BytesInMemory>(archive);
  state->size = archive.size();
  return open(std::move(state));
}

std::uint64_t ZipReader::entry_count() const noexcept { return state_->entries; }

std::expected<bool, ZipError> ZipReader::first_entry() {
  if (auto closed = close_entry(); !closed) return std::unexpected(closed.error());
  state_->next_header = state_->directory_start;
  state_->walked = 0;
  state_->taken.clear();
  if (state_->entries == 0) return false;
  // Room for every entry the directory can hold, in one piece rather than grown by copies.
  const std::uint64_t room = (state_->directory_end - state_->directory_start) / central_header_size;
  state_->taken.reserve(static_cast<std::size_t>(state_->entries_known ? std::min(state_->entries, room) : room));
  return state_->read_central_header();
}

std::expected<bool, ZipError> ZipReader::next_entry() {
  if (auto closed = close_entry(); !closed) return std::unexpected(closed.error());
  return state_->read_central_header();
}

std::expected<ZipEntryInfo, ZipError> ZipReader::entry_info() {
  if (!state_->has_current) return std::unexpected(ZipError{.text = "no current entry"});
  return state_->current.info;
}

std::expected<void, ZipError> ZipReader::open_entry(std::uint64_t limit) {
  if (auto closed = close_entry(); !closed) return closed;
  if (!state_->has_current) return std::unexpected(ZipError{.text = "no current entry"});
  return state_->open_data(limit);
}

std::expected<std::size_t, ZipError> ZipReader::read(crypto::MutableByteView into) {
  if (!state_->entry_open) return std::unexpected(ZipError{.text = "no entry is open"});
  return state_->read(into.data(), into.size());
}

std::expected<void, ZipError> ZipReader::close_entry() { return state_->close_data(); }

std::pair<std::uint64_t, std::uint64_t> ZipReader::used_by_open_entry() const noexcept {
  if (!state_->entry_open) return {0, 0};
  return {state_->current.sizes.local_offset, state_->data_at};
}

std::error_code ZipReader::io_failure() const noexcept { return state_->source->failure(); }

}  // namespace tuq::client
