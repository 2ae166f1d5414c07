#include "ring_memory.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <utility>

namespace tuq::core::detail {
namespace {

// The huge page size of x86-64 and of arm64 with 4 KiB pages. A mapping
// aligned to it can be backed by huge pages from its first byte.
constexpr std::size_t huge_page_size = 2 * 1024 * 1024;

std::size_t round_up(std::size_t size, std::size_t unit) noexcept { return (size + unit - 1) / unit * unit; }

}  // namespace

std::optional<RingMemory> RingMemory::map(std::size_t size) noexcept {
  if (size == 0 || size > SIZE_MAX / 2) return std::nullopt;
  const std::size_t rounded = round_up(size, huge_page_size);
  // One huge page more than asked for, so that an aligned run of them fits.
  const std::size_t mapping_size = rounded + huge_page_size;
  void* mapping = ::mmap(nullptr, mapping_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return std::nullopt;
  const auto address = reinterpret_cast<std::uintptr_t>(mapping);
  auto* start = reinterpret_cast<std::uint8_t*>(round_up(address, huge_page_size));
  // Either advice may be refused (a kernel without huge pages, or without
  // the flag); the ring works the same, only its first touch costs more.
  (void)::madvise(start, rounded, MADV_HUGEPAGE);
  (void)::madvise(mapping, mapping_size, MADV_DONTDUMP);
  return RingMemory(mapping, mapping_size, start, size);
}

RingMemory::RingMemory(RingMemory&& other) noexcept
    : mapping_(std::exchange(other.mapping_, nullptr)),
      mapping_size_(std::exchange(other.mapping_size_, 0)),
      start_(std::exchange(other.start_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

RingMemory& RingMemory::operator=(RingMemory&& other) noexcept {
  if (this != &other) {
    release();
    mapping_ = std::exchange(other.mapping_, nullptr);
    mapping_size_ = std::exchange(other.mapping_size_, 0);
    start_ = std::exchange(other.start_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

RingMemory::~RingMemory() { release(); }

void RingMemory::release() noexcept {
  if (mapping_ != nullptr) ::munmap(mapping_, mapping_size_);
  mapping_ = nullptr;
}

}  // namespace tuq::core::detail
