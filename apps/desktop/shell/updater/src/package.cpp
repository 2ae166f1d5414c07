/*
 * Unpacks a gzip-compressed tar archive held in memory into an existing folder, accepting files
 * and folders and refusing links and other kinds. Unpacker::run reads one 512-byte header after
 * another through GzipReader and writes the content as it is decompressed, without holding the
 * whole archive unpacked. The stream has a single position, so content and padding must be
 * consumed in full before the next header is read. A failure part way leaves what was already
 * written in the folder; the result counts only when run succeeds.
 */
#include "tuq/shell/updater/package.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <algorithm>
#include <utility>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tuq/format/file_handle.hpp"

namespace tuq::shell::updater {

namespace {

using format::FileHandle;

// Tar's unit: headers fill one block, and content is padded to a multiple of it.
constexpr std::size_t block = 512;
constexpr std::string_view refused_kind = "the package holds an entry that is neither a file nor a folder";

// Decompresses the whole gzip stream on demand; the stream's own check value
// is verified when its end is reached.
class GzipReader {
 public:
  explicit GzipReader(crypto::ByteView input) {
    // zlib's field is not const, but inflate does not write to its input. The bytes are not
    // copied, so they must outlive the reader.
    stream_.next_in = const_cast<Bytef*>(input.data());
    stream_.avail_in = static_cast<uInt>(input.size());
    // avail_in is a 32-bit count, so larger input is turned away rather than cut. Adding 16 to the
    // window bits makes zlib accept the gzip wrapper and no other.
    ready_ = input.size() <= UINT32_MAX && inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK;
  }
  ~GzipReader() {
    if (ready_) inflateEnd(&stream_);
  }
  // zlib's inner state points back at its z_stream, so a copied stream would not work.
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Exactly `size` bytes, or a failure text.
  UpdaterResult<void> read(std::uint8_t* out, std::size_t size) {
    if (!ready_) return refuse("the package is not a gzip file");
    while (size > 0) {
      if (ended_) return refuse("the package ends too early");
      stream_.next_out = out;
      // Steps of at most 1 MiB keep the count within uInt.
      stream_.avail_out = static_cast<uInt>(std::min<std::size_t>(size, 1 << 20));
      const uInt asked = stream_.avail_out;
      const int status = inflate(&stream_, Z_NO_FLUSH);
      const std::size_t got = asked - stream_.avail_out;
      out += got;
      size -= got;
      if (status == Z_STREAM_END) {
        // The stream may end together with the last byte asked for, which is a success. If bytes
        // are still wanted, the next turn of the loop refuses.
        ended_ = true;
      } else if (status == Z_BUF_ERROR && stream_.avail_in == 0) {
        return refuse("the package ends too early");
      } else if (status != Z_OK) {
        return refuse("the package is not a valid gzip file");
      } else if (got == 0 && stream_.avail_in == 0) {
        return refuse("the package ends too early");
      }
    }
    return {};
  }

  // Reads what is left (the archive's zero padding) up to `limit` bytes, so
  // that the stream's check value is verified; nothing may follow the stream.
  UpdaterResult<void> finish(std::uint64_t limit) {
    std::array<std::uint8_t, 16384> scratch{};
    std::uint64_t drained = 0;
    while (!ended_) {
      stream_.next_out = scratch.data();
      stream_.avail_out = static_cast<uInt>(scratch.size());
      const int status = inflate(&stream_, Z_NO_FLUSH);
      drained += scratch.size() - stream_.avail_out;
      // The limit is on decompressed bytes and is tested before the status, so excess data is
      // refused even when the stream ends in this same step.
      if (drained > limit) return refuse("the package holds data after its archive");
      if (status == Z_STREAM_END) break;
      // Input used up while there was still room for output means the stream was cut short.
      if (status != Z_OK || (stream_.avail_in == 0 && stream_.avail_out != 0))
        return refuse("the package is not a valid gzip file");
    }
    // Compressed input left after the stream's end, a second gzip member included, is refused.
    if (stream_.avail_in != 0) return refuse("the package holds data after its archive");
    return {};
  }

 private:
  z_stream stream_{};
  bool ready_ = false;
  bool ended_ = false;
};

// A view into the header, which must outlive it. It stops at the first zero byte or at the field's
// width, since a full field has no terminator.
std::string_view field(const std::array<std::uint8_t, block>& header, std::size_t offset, std::size_t size) {
  const char* start = reinterpret_cast<const char*>(header.data()) + offset;
  return {start, strnlen(start, size)};
}

std::optional<std::uint64_t> octal(std::string_view text) {
  while (!text.empty() && (text.front() == ' ')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.remove_suffix(1);
  // An empty field counts as 0. Eleven octal digits are 33 bits, so the sum below cannot overflow;
  // sizes in tar's binary form are not octal digits and give nothing.
  if (text.empty() || text.size() > 11) return text.empty() ? std::optional<std::uint64_t>(0) : std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return std::nullopt;
    value = value * 8 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

bool checksum_holds(const std::array<std::uint8_t, block>& header) {
  const auto stored = octal(field(header, 148, 8));
  if (!stored) return false;
  std::uint64_t sum = 0;
  // The checksum was made with its own 8 bytes taken as spaces, so they count as spaces here too.
  for (std::size_t i = 0; i < block; ++i) sum += (i >= 148 && i < 156) ? ' ' : header[i];
  return sum == *stored;
}

// The parts of a member name, or nothing when it may not be used.
std::optional<std::vector<std::string>> name_parts(std::string_view name, const UnpackLimits& limits) {
  // An absolute name would leave the target folder. A zero byte can arrive through a pax path and
  // would cut the name short once it is used as a C string.
  if (name.empty() || name.size() > limits.max_name_bytes || name.front() == '/' ||
      name.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::vector<std::string> parts;
  while (!name.empty()) {
    const auto end = name.find('/');
    const std::string_view part = name.substr(0, end);
    // Refused rather than resolved, so no name can climb out of the folder.
    if (part == "..") return std::nullopt;
    if (part.size() > 255) return std::nullopt;
    // "./app//bin/" gives "app" and "bin". A bare "./" gives no parts at all, which stands for the
    // target folder itself.
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (end == std::string_view::npos) break;
    name.remove_prefix(end + 1);
  }
  return parts;
}

// A pax extended header's records: "<length> <key>=<value>\n" each.
std::optional<std::pair<std::optional<std::string>, std::optional<std::uint64_t>>> pax_records(std::string_view text) {
  std::optional<std::string> path;
  std::optional<std::uint64_t> size;
  while (!text.empty()) {
    const auto blank = text.find(' ');
    if (blank == std::string_view::npos || blank == 0 || blank > 20) return std::nullopt;
    std::uint64_t length = 0;
    for (char c : text.substr(0, blank)) {
      if (c < '0' || c > '9') return std::nullopt;
      length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // The length counts the whole record: its own digits, the blank and the newline. "12
    // path=a/b\n" is 12 bytes long, and the 8 bytes from offset 3 are "path=a/b".
    if (length <= blank + 1 || length > text.size() || text[length - 1] != '\n') return std::nullopt;
    const std::string_view record = text.substr(blank + 1, length - blank - 2);
    const auto equals = record.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view key = record.substr(0, equals);
    const std::string_view value = record.substr(equals + 1);
    if (key == "path") path = std::string(value);
    // A link target has no use here, since links are refused anyway. Keys not named here are
    // passed over.
    if (key == "linkpath") return std::nullopt;
    if (key == "size") {
      // Nineteen decimal digits always fit in 64 bits.
      if (value.empty() || value.size() > 19) return std::nullopt;
      std::uint64_t decimal = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        decimal = decimal * 10 + static_cast<std::uint64_t>(c - '0');
      }
      size = decimal;
    }
    text.remove_prefix(length);
  }
  return std::pair{path, size};
}

class Unpacker {
 public:
  // limits is kept by reference and must outlive the unpacker.
  Unpacker(crypto::ByteView input, const std::filesystem::path& into, const UnpackLimits& limits)
      : gzip_(input), limits_(limits) {
    // A constructor cannot return the failure, so run reports it, and errno must still be the one
    // from this open. O_NOFOLLOW refuses a symbolic link in the folder's place.
    root_ = FileHandle(::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }

  UpdaterResult<void> run() {
    if (!root_.is_open())
      return fail("cannot open the folder for the new version: " + std::string(std::strerror(errno)));
    // A name from an 'L' or 'x' header waits here for the member that follows it.
    std::optional<std::string> long_name;
    // A size from a pax record, for the next member only; 0 with the flag off.
    std::uint64_t pax_size = 0;
    bool has_pax_size = false;
    std::uint64_t entries = 0;
    std::array<std::uint8_t, block> header{};
    while (true) {
      if (auto read = gzip_.read(header.data(), block); !read) return read;
      // Two zero blocks in a row end the archive; a single one is malformed.
      if (std::ranges::all_of(header, [](std::uint8_t b) { return b == 0; })) {
        std::array<std::uint8_t, block> second{};
        if (auto read = gzip_.read(second.data(), block); !read) return read;
        if (!std::ranges::all_of(second, [](std::uint8_t b) { return b == 0; }))
          return refuse("the package's archive is malformed");
        break;
      }
      if (!checksum_holds(header)) return refuse("the package's archive is malformed");
      // Extension headers count as well, so a long run of them also meets the limit.
      if (++entries > limits_.max_entries) return refuse("the package holds too many entries");
      const char type = static_cast<char>(header[156]);
      auto stated_size = octal(field(header, 124, 12));
      if (!stated_size) return refuse("the package's archive is malformed");
      const std::uint64_t size = has_pax_size ? pax_size : *stated_size;

      if (type == 'x' || type == 'g' || type == 'L') {
        // Tested before the text is allocated, so a header cannot ask for a huge buffer.
        if (size > 65'536) return refuse("the package's archive is malformed");
        std::string text(size, '\0');
        if (auto read = content(reinterpret_cast<std::uint8_t*>(text.data()), size); !read) return read;
        if (type == 'L') {
          // Cuts at the first zero byte, with which GNU tar ends the name.
          long_name = std::string(text.c_str());
        } else if (type == 'x') {
          auto records = pax_records(text);
          if (!records) return refuse("the package's archive is malformed");
          // Replaces the name only if the record has a path, so one from an earlier 'L' header
          // stays. A 'g' header gets no such treatment: its content is read to move the stream
          // along, then dropped.
          if (records->first) long_name = records->first;
          has_pax_size = records->second.has_value();
          pax_size = records->second.value_or(0);
        }
        continue;
      }

      std::string name = long_name.value_or(std::string());
      if (!long_name) {
        name = std::string(field(header, 0, 100));
        // POSIX headers end "ustar" with a zero byte and may hold the front of a long name at
        // offset 345: "usr/lib" there and "app.so" in the name field make "usr/lib/app.so". GNU's
        // older form uses that area for other things.
        const bool posix = field(header, 257, 6) == "ustar" && header[262] == '\0';
        if (posix && !field(header, 345, 155).empty()) name = std::string(field(header, 345, 155)) + "/" + name;
      }
      // Cleared before the member is handled, so nothing carries over to the one after it.
      long_name.reset();
      has_pax_size = false;
      pax_size = 0;
      auto parts = name_parts(name, limits_);
      if (!parts) return refuse("the package holds an unsafe name: " + name);

      if (type == '5') {
        if (size != 0) return refuse("the package's archive is malformed");
        // The header's mode is not used for folders. A name without parts makes nothing new, since
        // the target folder already exists.
        if (auto made = folder(*parts, parts->size()); !made) return std::unexpected(std::move(made.error()));
      } else if (type == '0' || type == '\0' || type == '7') {
        // file takes the last part as the file's name, so there must be at least one.
        if (parts->empty()) return refuse("the package holds an unsafe name: " + name);
        const auto mode = octal(field(header, 100, 8));
        if (!mode) return refuse("the package's archive is malformed");
        // Of the archive's mode only the execute bits matter: 0700 becomes 0755, and 04644 becomes
        // 0644, losing its set-user-ID bit.
        if (auto made = file(*parts, size, (*mode & 0111) != 0 ? 0755 : 0644); !made) return made;
      } else {
        return refuse(std::string(refused_kind) + ": " + name);
      }
    }
    // Up to 1 MiB may follow the two end blocks, because tar writers pad archives to larger
    // records.
    return gzip_.finish(std::uint64_t{1} << 20);
  }

 private:
  // The member's content and the padding after it.
  UpdaterResult<void> content(std::uint8_t* out, std::uint64_t size) {
    if (auto read = gzip_.read(out, size); !read) return read;
    return skip_padding(size);
  }

  UpdaterResult<void> skip_padding(std::uint64_t size) {
    std::array<std::uint8_t, block> padding{};
    // A size of 1000 leaves 488 bytes in its last block, so 24 follow; for 1024 the outer
    // remainder turns 512 into 0.
    const std::size_t rest = static_cast<std::size_t>((block - size % block) % block);
    return gzip_.read(padding.data(), rest);
  }

  // Opens (making where missing) the folders parts[0 .. count).
  UpdaterResult<FileHandle> folder(const std::vector<std::string>& parts, std::size_t count) {
    // A duplicate, so the loop can replace it and the caller can own it while root_ stays open for
    // the next member.
    FileHandle current(::dup(root_.fd()));
    for (std::size_t i = 0; i < count; ++i) {
      // An existing entry is fine at this point; the open below decides whether it really is a
      // folder.
      if (::mkdirat(current.fd(), parts[i].c_str(), 0755) != 0 && errno != EEXIST)
        return fail("cannot make a folder of the new version: " + std::string(std::strerror(errno)));
      // Opening one part at a time, relative to the folder before it and without following links,
      // keeps the path inside the target folder.
      FileHandle next(::openat(current.fd(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next.is_open()) return refuse("the package names a file where it needs a folder");
      current = std::move(next);
    }
    return current;
  }

  UpdaterResult<void> file(const std::vector<std::string>& parts, std::uint64_t size, mode_t mode) {
    // Subtracting avoids a sum that could wrap. written_ never passes the total limit, so the
    // difference cannot go below zero. The stated size is checked before anything is written.
    if (size > limits_.max_file_bytes || size > limits_.max_total_bytes - written_)
      return refuse("the package unpacks to more than the size allowed");
    written_ += size;
    auto parent = folder(parts, parts.size() - 1);
    if (!parent) return std::unexpected(std::move(parent.error()));
    // O_EXCL makes a repeated name an error instead of overwriting the first file. The mode stays
    // 0600 until the content is complete.
    FileHandle out(
        ::openat(parent->fd(), parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.is_open()) {
      if (errno == EEXIST) return refuse("the package names one entry twice");
      return fail("cannot write a file of the new version: " + std::string(std::strerror(errno)));
    }
    std::vector<std::uint8_t> buffer(std::min<std::uint64_t>(size, 1 << 20));
    for (std::uint64_t left = size; left > 0;) {
      const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
      if (auto read = gzip_.read(buffer.data(), step); !read) return read;
      // write may take fewer bytes than offered or be interrupted by a signal, so it is repeated
      // until the step is done.
      for (std::size_t done = 0; done < step;) {
        const ssize_t n = ::write(out.fd(), buffer.data() + done, step - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail("cannot write a file of the new version: " + std::string(std::strerror(errno)));
        done += static_cast<std::size_t>(n);
      }
      left -= step;
    }
    // Set explicitly, because the mode given at creation is narrowed by the process's umask and
    // this one is not.
    if (::fchmod(out.fd(), mode) != 0)
      return fail("cannot write a file of the new version: " + std::string(std::strerror(errno)));
    return skip_padding(size);
  }

  GzipReader gzip_;
  const UnpackLimits& limits_;
  FileHandle root_;
  // The sum of the stated sizes of the files so far, held against max_total_bytes.
  std::uint64_t written_ = 0;
};

}  // namespace

// The folder must already exist, as it is opened and not created.
UpdaterResult<void> unpack_package(crypto::ByteView tar_gz, const std::filesystem::path& into,
                                   const UnpackLimits& limits) {
  return Unpacker(tar_gz, into, limits).run();
}

}  // namespace tuq::shell::updater
