#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <system_error>

#include "tuq/crypto/bytes.hpp"
#include "tuq/format/file_handle.hpp"

namespace tuq::format {

using crypto::Bytes;
using crypto::ByteView;
using crypto::MutableByteView;

inline constexpr std::size_t default_io_buffer_size = 64 * 1024;

// Opens a regular file for reading. Anything else under the path is refused
// at once, without waiting on it: a named pipe or a device would hold the
// reader until another process wrote to it, a folder as "Is a directory",
// the rest as `not_a_regular_file()`.
std::expected<FileHandle, std::error_code> open_for_reading(const std::filesystem::path& path);

// Where a `ByteSource` gets its bytes. `read` returns how many bytes it
// placed (0 only at end of file); an interrupted read is retried by the caller.
class RawInput {
 public:
  virtual ~RawInput() = default;
  virtual std::expected<std::size_t, std::error_code> read(MutableByteView into) = 0;
  // Reads into `first` and then `second` as one call where the input can (a
  // file's `readv`); `second` gets bytes only once `first` is full. Returns
  // how many bytes it placed in the two together. By default only `first`,
  // or `second` when `first` is empty.
  virtual std::expected<std::size_t, std::error_code> read_pair(MutableByteView first, MutableByteView second) {
    return read(first.empty() ? second : first);
  }
  // The bytes from the start to the end, where known without reading (a
  // regular file's size, bytes in memory): for a reader that chooses how to
  // read by the size. A hint only; the reads say where the end is.
  [[nodiscard]] virtual std::optional<std::uint64_t> size_hint() const { return std::nullopt; }
};

// Where a `ByteSink` puts its bytes. `write` returns how many bytes it took
// (at least one for a non-empty buffer); an interrupted write is retried.
class RawOutput {
 public:
  virtual ~RawOutput() = default;
  virtual std::expected<std::size_t, std::error_code> write(ByteView from) = 0;
  // Writes from the parts in order as one call where the output can (a
  // file's `writev`); returns how many bytes it took from them together, a
  // part wholly before any of the next. By default only the first non-empty
  // part.
  virtual std::expected<std::size_t, std::error_code> write_gather(std::span<const ByteView> parts) {
    for (ByteView part : parts) {
      if (!part.empty()) return write(part);
    }
    return 0;
  }
  // Pushes anything the output itself buffers towards the file.
  virtual std::expected<void, std::error_code> flush() { return {}; }
};

// A buffered byte source. It owns what it reads from, so releasing the source
// closes the file.
class ByteSource {
 public:
  explicit ByteSource(std::unique_ptr<RawInput> input, std::size_t buffer_size = default_io_buffer_size);

  // Reads from a file descriptor, which the source then owns.
  static ByteSource from_file(FileHandle file, std::size_t buffer_size = default_io_buffer_size);
  static std::expected<ByteSource, std::error_code> open_file(const std::filesystem::path& path,
                                                              std::size_t buffer_size = default_io_buffer_size);
  // Reads an open file from its first byte, through a duplicate of its
  // descriptor that the source owns and at an offset of its own: the file's
  // offset is left as it is, so that one open file can be read from the
  // start again and again, whatever is put at its path meanwhile.
  static std::expected<ByteSource, std::error_code> from_start_of(const FileHandle& file,
                                                                  std::size_t buffer_size = default_io_buffer_size);
  // Reads from bytes held in memory (tests, fuzzing, data already read).
  static ByteSource from_bytes(Bytes bytes);

  ByteSource(ByteSource&&) noexcept = default;
  ByteSource& operator=(ByteSource&&) noexcept = default;

  // Fills `into` completely; the end of the file before that is
  // `unexpected_end_of_file()`. Interrupted reads are retried.
  std::expected<void, std::error_code> read_exact(MutableByteView into);
  // Reads up to `into.size()` bytes, fewer only at end of file; retries
  // interrupted reads. Returns the number read.
  std::expected<std::size_t, std::error_code> read_some(MutableByteView into);
  // The input's `size_hint`.
  [[nodiscard]] std::optional<std::uint64_t> size_hint() const;

 private:
  std::expected<std::size_t, std::error_code> read_raw(MutableByteView into);
  std::expected<std::size_t, std::error_code> read_raw_pair(MutableByteView first, MutableByteView second);

  std::unique_ptr<RawInput> input_;
  Bytes buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// A buffered byte sink over a file the caller opened and keeps. Releasing a
// sink hands what it still buffers to the file as far as possible, ignoring
// errors, so that a failed pack leaves the bytes produced so far.
class ByteSink {
 public:
  explicit ByteSink(std::unique_ptr<RawOutput> output, std::size_t buffer_size = default_io_buffer_size);

  // Writes into a file descriptor that stays the caller's (not closed).
  static ByteSink to_file(int fd, std::size_t buffer_size = default_io_buffer_size);

  ByteSink(ByteSink&&) noexcept = default;
  ByteSink& operator=(ByteSink&& other) noexcept;
  ByteSink(const ByteSink&) = delete;
  ByteSink& operator=(const ByteSink&) = delete;
  ~ByteSink();

  // Writes the whole buffer (into the sink's buffer or straight through).
  std::expected<void, std::error_code> write_all(ByteView bytes);
  // Writes the parts one after the other, as `write_all` each would; parts
  // that together fill the buffer go out with what it holds in one call
  // where the output can (several chunks in one `writev`).
  std::expected<void, std::error_code> write_all_parts(std::span<const ByteView> parts);
  // Hands every buffered byte to the output.
  std::expected<void, std::error_code> flush();

  // The output, e.g. to read back a memory sink's bytes in tests.
  RawOutput& output() noexcept { return *output_; }

 private:
  // The buffered bytes and then the parts, in as few calls as the output allows.
  std::expected<void, std::error_code> write_buffer_and(std::span<const ByteView> parts);
  std::expected<void, std::error_code> flush_buffer();
  void release() noexcept;

  std::unique_ptr<RawOutput> output_;
  Bytes buffer_;
  std::size_t capacity_ = 0;
};

// A `RawOutput` that collects the bytes in memory.
class MemoryOutput final : public RawOutput {
 public:
  std::expected<std::size_t, std::error_code> write(ByteView from) override;
  const Bytes& bytes() const noexcept { return bytes_; }

 private:
  Bytes bytes_;
};

}  // namespace tuq::format
