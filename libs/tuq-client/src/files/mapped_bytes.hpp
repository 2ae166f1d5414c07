#pragma once

// Large passing buffers kept out of the heap.

#include <cstddef>

namespace tuq::client::detail {

// Bytes in a mapping of their own, given back to the system when they go.
// glibc maps a block of 128 KiB or more afresh at first, but once such a
// block is freed it serves blocks up to that size from its heaps (its mmap
// threshold rises to the size freed, and the free heap it keeps to twice
// that): each folder sealed in a long-running process left the last seal's
// piece buffers and central directory, megabytes each and made by several
// threads in their own arenas, behind as free heap, 15 to 20 MiB more each
// seal. These never pass through malloc. Out of memory, a mapping throws
// std::bad_alloc, as `new` does.
class MappedBytes {
 public:
  MappedBytes() noexcept = default;
  // Room for `capacity` bytes, their values unspecified.
  explicit MappedBytes(std::size_t capacity);
  MappedBytes(MappedBytes&& other) noexcept;
  MappedBytes& operator=(MappedBytes&& other) noexcept;
  MappedBytes(const MappedBytes&) = delete;
  MappedBytes& operator=(const MappedBytes&) = delete;
  ~MappedBytes();

  [[nodiscard]] unsigned char* data() noexcept { return data_; }
  [[nodiscard]] const unsigned char* data() const noexcept { return data_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  explicit operator bool() const noexcept { return data_ != nullptr; }

  // Appends after the bytes so far, the mapping grown (moved if it must)
  // when they would not fit.
  void append(const unsigned char* bytes, std::size_t count);
  void push_back(unsigned char byte) { append(&byte, 1); }
  // Gives the mapping back; empty again.
  void release() noexcept;

 private:
  void grow(std::size_t least);

  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace tuq::client::detail
