#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tuq/crypto/secret.hpp"

namespace tuq::crypto {

// An allocator that wipes every block it hands back, over its whole capacity,
// before the block is freed. A vector built on it therefore leaves no copy of
// its bytes behind, neither when it is released nor when it grows.
template <typename T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() noexcept = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // rebinding

  T* allocate(std::size_t count) { return std::allocator<T>{}.allocate(count); }
  void deallocate(T* block, std::size_t count) noexcept {
    wipe(MutableByteView(reinterpret_cast<std::uint8_t*>(block), count * sizeof(T)));
    std::allocator<T>{}.deallocate(block, count);
  }

  template <typename U>
  friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) noexcept {
    return true;
  }
};

// Plaintext that must not outlive its use: decrypted content, display documents.
using WipingBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// Zeroes the bytes in use, empties the buffer and gives its storage back (which
// the allocator wipes over the whole capacity).
inline void wipe_and_release(WipingBytes& bytes) noexcept {
  wipe(MutableByteView(bytes.data(), bytes.size()));
  bytes.clear();
  WipingBytes().swap(bytes);
}

}  // namespace tuq::crypto
