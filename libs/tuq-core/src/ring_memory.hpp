#pragma once

// The memory of a chunk pipeline's ring, in one mapping of its own. Every
// run touches the ring's pages for the first time, and on a virtual machine
// the first touch of a small page cost about as much as hashing ten times its
// bytes: a 4 MiB ring took 14 ms of faults, more than a small file takes to
// seal. So the mapping asks for huge pages (a few faults for the whole
// ring), and keeps out of core dumps, since it holds plaintext.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "tuq/crypto/bytes.hpp"

namespace tuq::core::detail {

class RingMemory {
 public:
  // `size` bytes, zeroed; none when the system has no room for them.
  static std::optional<RingMemory> map(std::size_t size) noexcept;

  RingMemory(RingMemory&& other) noexcept;
  RingMemory& operator=(RingMemory&& other) noexcept;
  RingMemory(const RingMemory&) = delete;
  RingMemory& operator=(const RingMemory&) = delete;
  // Gives the mapping back; the owner wipes what it wrote before then.
  ~RingMemory();

  [[nodiscard]] crypto::MutableByteView bytes() const noexcept { return {start_, size_}; }

 private:
  RingMemory(void* mapping, std::size_t mapping_size, std::uint8_t* start, std::size_t size) noexcept
      : mapping_(mapping), mapping_size_(mapping_size), start_(start), size_(size) {}
  void release() noexcept;

  void* mapping_ = nullptr;
  std::size_t mapping_size_ = 0;
  std::uint8_t* start_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace tuq::core::detail
