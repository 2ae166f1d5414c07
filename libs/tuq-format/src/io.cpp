/*
 * Moves bytes between callers and raw inputs or outputs through a buffer. Reads drain the part of
 * `buffer_` between `begin_` and `end_`, then ask the input for more. Writes shorter than the
 * capacity gather in `buffer_`; longer ones go out at once, behind whatever is waiting there. The
 * raw classes make one attempt per call and may move fewer bytes than asked, so the loops and the
 * retries after an interruption sit in the source and the sink. A destroyed sink still writes its
 * buffer but drops any error, so a caller who needs to know calls `flush` first.
 */
#include "tuq/format/io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "tuq/format/error.hpp"
#include "tuq/format/files.hpp"

namespace tuq::format {
namespace {

bool interrupted(std::error_code error) noexcept { return error == std::errc::interrupted; }

// What a source or sink that was moved from, or already released, reports
// instead of touching an output it no longer has.
std::error_code released() noexcept { return std::make_error_code(std::errc::bad_file_descriptor); }

// Has to run right after the failed call, before anything else can overwrite `errno`.
std::error_code last_system_error() noexcept { return {errno, std::system_category()}; }

// Reads where the descriptor is, or, given an offset, from there on with
// pread, which leaves the descriptor's offset alone.
class FileInput final : public RawInput {
 public:
  explicit FileInput(FileHandle file, std::optional<off_t> offset = std::nullopt) noexcept
      : file_(std::move(file)), offset_(offset) {}

  std::expected<std::size_t, std::error_code> read(MutableByteView into) override {
    const ssize_t n = offset_ ? ::pread(file_.fd(), into.data(), into.size(), *offset_)
                              : ::read(file_.fd(), into.data(), into.size());
    return advanced(n);
  }

  std::expected<std::size_t, std::error_code> read_pair(MutableByteView first, MutableByteView second) override {
    const iovec parts[2] = {{.iov_base = first.data(), .iov_len = first.size()},
                            {.iov_base = second.data(), .iov_len = second.size()}};
    const ssize_t n = offset_ ? ::preadv(file_.fd(), parts, 2, *offset_) : ::readv(file_.fd(), parts, 2);
    return advanced(n);
  }

  // Gives the size of the whole file, not what is left after the current position. Anything but a
  // regular file has no hint.
  [[nodiscard]] std::optional<std::uint64_t> size_hint() const override {
    struct stat status{};
    if (::fstat(file_.fd(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(status.st_size);
  }

 private:
  std::expected<std::size_t, std::error_code> advanced(ssize_t n) {
    if (n < 0) return std::unexpected(last_system_error());
    // Only the private offset moves, and only by what arrived: a read of 100 bytes at offset 0
    // that yields 60 continues at 60.
    if (offset_) *offset_ += n;
    return static_cast<std::size_t>(n);
  }

  FileHandle file_;
  std::optional<off_t> offset_;
};

class MemoryInput final : public RawInput {
 public:
  explicit MemoryInput(Bytes bytes) noexcept : bytes_(std::move(bytes)) {}

  std::expected<std::size_t, std::error_code> read(MutableByteView into) override {
    // `position_` never passes the size, so the subtraction cannot wrap. At the end `n` is 0,
    // which callers take as end of input.
    const std::size_t n = std::min(into.size(), bytes_.size() - position_);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(position_), n, into.begin());
    position_ += n;
    return n;
  }

  [[nodiscard]] std::optional<std::uint64_t> size_hint() const override { return bytes_.size(); }

 private:
  Bytes bytes_;
  std::size_t position_ = 0;
};

// Borrows the descriptor and never closes it, so it must stay open for as long as a sink may still
// write, including the write in the sink's destructor.
class FileOutput final : public RawOutput {
 public:
  explicit FileOutput(int fd) noexcept : fd_(fd) {}

  std::expected<std::size_t, std::error_code> write(ByteView from) override {
    const ssize_t n = ::write(fd_, from.data(), from.size());
    if (n < 0) return std::unexpected(last_system_error());
    return static_cast<std::size_t>(n);
  }

  std::expected<std::size_t, std::error_code> write_gather(std::span<const ByteView> parts) override {
    return write_gathered(fd_, parts);
  }

 private:
  int fd_;
};

}  // namespace

std::expected<FileHandle, std::error_code> open_for_reading(const std::filesystem::path& path) {
  // Without O_NONBLOCK, opening a named pipe waits for a writer.
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_system_error());
  FileHandle file(fd);
  struct stat status{};
  // The checks look at the opened descriptor rather than the path, so they describe the very file
  // that will be read even if the path is replaced meanwhile.
  if (::fstat(file.fd(), &status) != 0) return std::unexpected(last_system_error());
  if (S_ISDIR(status.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(status.st_mode)) return std::unexpected(not_a_regular_file());
  // `O_NONBLOCK` was wanted for the open alone. Clearing just that bit keeps the other status
  // flags as they were.
  const int flags = ::fcntl(file.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(file.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(last_system_error());
  return file;
}

// ---- ByteSource ----

ByteSource::ByteSource(std::unique_ptr<RawInput> input, std::size_t buffer_size)
    : input_(std::move(input)), buffer_(buffer_size) {}

ByteSource ByteSource::from_file(FileHandle file, std::size_t buffer_size) {
  return ByteSource(std::make_unique<FileInput>(std::move(file)), buffer_size);
}

std::expected<ByteSource, std::error_code> ByteSource::from_start_of(const FileHandle& file, std::size_t buffer_size) {
  // A duplicated descriptor shares its file offset with the original. Starting at an explicit
  // offset of 0 makes every read positional, so the caller's own position in `file` stays put.
  const int copy = ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(last_system_error());
  return ByteSource(std::make_unique<FileInput>(FileHandle(copy), off_t{0}), buffer_size);
}

std::expected<ByteSource, std::error_code> ByteSource::open_file(const std::filesystem::path& path,
                                                                 std::size_t buffer_size) {
  auto file = open_for_reading(path);
  if (!file) return std::unexpected(file.error());
  return from_file(std::move(*file), buffer_size);
}

ByteSource ByteSource::from_bytes(Bytes bytes) {
  // The bytes are already in memory; a second buffer would only copy them.
  return ByteSource(std::make_unique<MemoryInput>(std::move(bytes)), 0);
}

std::optional<std::uint64_t> ByteSource::size_hint() const {
  if (!input_) return std::nullopt;
  return input_->size_hint();
}

std::expected<std::size_t, std::error_code> ByteSource::read_raw(MutableByteView into) {
  if (!input_) return std::unexpected(released());
  for (;;) {
    auto n = input_->read(into);
    if (n || !interrupted(n.error())) return n;
  }
}

std::expected<std::size_t, std::error_code> ByteSource::read_raw_pair(MutableByteView first, MutableByteView second) {
  if (!input_) return std::unexpected(released());
  for (;;) {
    auto n = input_->read_pair(first, second);
    if (n || !interrupted(n.error())) return n;
  }
}

// Loops until `into` is full or the input ends, so a count below `into.size()` means end of input,
// not a short read. After an error, the bytes already copied are not reported.
std::expected<std::size_t, std::error_code> ByteSource::read_some(MutableByteView into) {
  std::size_t done = 0;
  while (done < into.size()) {
    if (begin_ < end_) {
      const std::size_t n = std::min(into.size() - done, end_ - begin_);
      std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_), n,
                  into.begin() + static_cast<std::ptrdiff_t>(done));
      begin_ += n;
      done += n;
      continue;
    }
    const MutableByteView rest = into.subspan(done);
    // A large read goes straight into the caller's bytes and refills the
    // buffer in the same call (a chunk's body and the next chunk's header);
    // a small one refills the buffer only.
    if (rest.size() >= buffer_.size()) {
      auto n = read_raw_pair(rest, buffer_);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      // The caller's bytes fill first and the rest is in `buffer_`. With 20 bytes wanted, a buffer
      // of 64 and 50 read, 20 are direct and `end_` becomes 30. With only 12 read, `end_` is 0 and
      // the loop asks again for the other 8.
      const std::size_t direct = std::min(*n, rest.size());
      done += direct;
      begin_ = 0;
      end_ = std::min(*n - direct, buffer_.size());
    } else {
      // The buffer is empty here, so overwriting it from the start loses nothing. The next pass
      // copies out of it.
      auto n = read_raw(buffer_);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      begin_ = 0;
      end_ = *n;
    }
  }
  return done;
}

std::expected<void, std::error_code> ByteSource::read_exact(MutableByteView into) {
  auto n = read_some(into);
  if (!n) return std::unexpected(n.error());
  if (*n != into.size()) return std::unexpected(unexpected_end_of_file());
  return {};
}

// ---- ByteSink ----

ByteSink::ByteSink(std::unique_ptr<RawOutput> output, std::size_t buffer_size)
    : output_(std::move(output)), capacity_(buffer_size) {
  // `write_all_parts` never lets the buffer grow beyond the capacity, so this one allocation
  // serves the small writes.
  buffer_.reserve(capacity_);
}

ByteSink ByteSink::to_file(int fd, std::size_t buffer_size) {
  return ByteSink(std::make_unique<FileOutput>(fd), buffer_size);
}

ByteSink& ByteSink::operator=(ByteSink&& other) noexcept {
  if (this != &other) {
    // The old output gets its pending bytes before it is replaced. Without the self-check above,
    // assigning a sink to itself would release its own output.
    release();
    output_ = std::move(other.output_);
    buffer_ = std::move(other.buffer_);
    capacity_ = other.capacity_;
  }
  return *this;
}

ByteSink::~ByteSink() { release(); }

// Resetting `output_` turns a second call into a no-op, so a sink that was released or moved from
// can still be destroyed. The flush result is discarded because neither a destructor nor a move
// assignment can return it.
void ByteSink::release() noexcept {
  if (!output_) return;
  (void)flush_buffer();
  output_.reset();
  Bytes().swap(buffer_);
}

std::expected<void, std::error_code> ByteSink::flush_buffer() {
  if (!output_) return std::unexpected(released());
  std::size_t written = 0;
  std::expected<void, std::error_code> result;
  while (written < buffer_.size()) {
    auto n = output_->write(ByteView(buffer_).subspan(written));
    if (!n) {
      if (interrupted(n.error())) continue;
      result = std::unexpected(n.error());
      break;
    }
    // No progress without an error would repeat forever, so it counts as a failure.
    if (*n == 0) {
      result = std::unexpected(std::make_error_code(std::errc::io_error));
      break;
    }
    written += std::min(*n, buffer_.size() - written);
  }
  // What reached the output leaves the buffer, so a later flush neither
  // repeats nor loses bytes.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(written));
  return result;
}

// Sends the buffered bytes and then `parts`, in order, with as few calls as the output allows. The
// parts are not copied into `buffer_`: after an error their unsent bytes exist only with the
// caller.
std::expected<void, std::error_code> ByteSink::write_buffer_and(std::span<const ByteView> parts) {
  if (!output_) return std::unexpected(released());
  std::vector<ByteView> pending;
  pending.reserve(parts.size() + 1);
  // This view points into `buffer_`, which therefore must not change until the loop is done.
  if (!buffer_.empty()) pending.emplace_back(buffer_);
  for (ByteView part : parts) {
    if (!part.empty()) pending.push_back(part);
  }
  // What reached the output leaves the buffer, as in `flush_buffer`, when
  // the loop ends either way.
  std::size_t from_buffer = 0;
  const bool buffered = !buffer_.empty();
  std::expected<void, std::error_code> result;
  for (std::size_t first = 0; first < pending.size();) {
    auto n = output_->write_gather(std::span<const ByteView>(pending).subspan(first));
    if (!n) {
      if (interrupted(n.error())) continue;
      result = std::unexpected(n.error());
      break;
    }
    if (*n == 0) {
      result = std::unexpected(std::make_error_code(std::errc::io_error));
      break;
    }
    // Spreads the accepted count over the views. With 4 buffered bytes, a part of 10 and 9
    // accepted, the first view is used up, `from_buffer` is 4, and the part keeps its last 5 bytes
    // for the next call.
    for (std::size_t taken = *n; taken > 0 && first < pending.size();) {
      const std::size_t step = std::min(taken, pending[first].size());
      if (buffered && first == 0) from_buffer += step;
      pending[first] = pending[first].subspan(step);
      taken -= step;
      if (pending[first].empty()) ++first;
    }
  }
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(from_buffer));
  return result;
}

std::expected<void, std::error_code> ByteSink::write_all(ByteView bytes) {
  return write_all_parts(std::span<const ByteView>(&bytes, 1));
}

std::expected<void, std::error_code> ByteSink::write_all_parts(std::span<const ByteView> parts) {
  std::size_t total = 0;
  for (ByteView part : parts) total += part.size();
  // A large write takes the buffered bytes (a chunk's header before its
  // body) along in the same call.
  if (total >= capacity_) return write_buffer_and(parts);
  // With a capacity of 8 and 5 bytes waiting, a write of 3 fits, while a write of 4 flushes first
  // and then waits alone. If that flush fails, none of `parts` has been taken.
  if (buffer_.size() + total > capacity_) {
    if (auto ok = flush_buffer(); !ok) return ok;
  }
  for (ByteView part : parts) buffer_.insert(buffer_.end(), part.begin(), part.end());
  return {};
}

std::expected<void, std::error_code> ByteSink::flush() {
  if (auto ok = flush_buffer(); !ok) return ok;
  // `flush_buffer` fails when there is no output, so the pointer is set once this line is reached.
  return output_->flush();
}

// ---- MemoryOutput ----

std::expected<std::size_t, std::error_code> MemoryOutput::write(ByteView from) {
  bytes_.insert(bytes_.end(), from.begin(), from.end());
  return from.size();
}

}  // namespace tuq::format
