/*
 * Keeps bytes in one private anonymous mapping that grows by remapping. The constructor and append
 * both reach grow, which rounds up to whole pages. That rounded capacity_ is the length release
 * unmaps.
 */
#include "files/mapped_bytes.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace tuq::client::detail {
namespace {

// With 4096-byte pages, 4097 gives 8192. The check keeps the addition from wrapping round.
std::size_t whole_pages(std::size_t size) {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  if (size > SIZE_MAX - page) throw std::bad_alloc();
  return (size + page - 1) / page * page;
}

}  // namespace

MappedBytes::MappedBytes(std::size_t capacity) { grow(capacity); }

MappedBytes::MappedBytes(MappedBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

MappedBytes& MappedBytes::operator=(MappedBytes&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

MappedBytes::~MappedBytes() { release(); }

void MappedBytes::release() noexcept {
  if (data_ != nullptr) ::munmap(data_, capacity_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

void MappedBytes::append(const unsigned char* bytes, std::size_t count) {
  if (count == 0) return;
  // At least doubling keeps repeated small appends cheap: 4096 bytes, full, plus one asks for
  // 8192. `bytes` must not point into this mapping, which may move.
  if (count > capacity_ - size_) grow(size_ + std::max(count, size_));
  std::memcpy(data_ + size_, bytes, count);
  size_ += count;
}

void MappedBytes::grow(std::size_t least) {
  // A zero-length mapping would be refused, so capacity 0 still takes a page.
  const std::size_t capacity = whole_pages(std::max<std::size_t>(least, 1));
  void* mapping = data_ == nullptr
                      ? ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                      : ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
  // A failed mremap leaves the old mapping intact, and the members still describe it.
  if (mapping == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<unsigned char*>(mapping);
  capacity_ = capacity;
}

}  // namespace tuq::client::detail
