#pragma once

// Finds a secret in this process's own writable memory, read through
// /proc/self/mem region by region as /proc/self/maps lists them: the heap,
// every thread's stack, anonymous mappings, the data of every library. A test
// uses it to show that a password is gone once the command that took it has
// answered.
//
// The search never holds the secret itself: it is given masked (each byte
// XOR `mask`) and compared byte by byte as it is unmasked. Nor does it
// allocate while it reads: its buffers are mapped pages of their own, so that
// no freed block that may still hold a copy is handed out again and
// overwritten before it is read.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TUQ_MEMORY_SCAN_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TUQ_MEMORY_SCAN_ASAN 1
#endif
#ifdef TUQ_MEMORY_SCAN_ASAN
#include <sanitizer/asan_interface.h>
#endif

#include "tuq/crypto/bytes.hpp"

namespace tuq::testing {

struct MaskedSecret {
  std::vector<std::uint8_t> masked;
  std::uint8_t mask = 0x5A;
};

inline MaskedSecret masked_secret(const std::uint8_t* bytes, std::size_t size, std::uint8_t mask = 0x5A) {
  MaskedSecret secret;
  secret.mask = mask;
  secret.masked.reserve(size);
  for (std::size_t i = 0; i < size; ++i) secret.masked.push_back(static_cast<std::uint8_t>(bytes[i] ^ mask));
  return secret;
}

struct MemoryScan {
  std::size_t copies = 0;
  std::size_t bytes_read = 0;
  // The /proc/self/maps lines of the regions that hold the copies.
  std::vector<std::string> places;
};

namespace memory_scan_detail {

// Residency is asked of this much address space at a time.
inline constexpr std::uint64_t window_size = std::uint64_t{1} << 30;
inline constexpr std::size_t chunk_size = std::size_t{1} << 20;
inline constexpr std::size_t maps_capacity = std::size_t{8} << 20;
inline constexpr std::size_t most_places = 64;

struct Pages {
  explicit Pages(std::size_t bytes)
      : size(bytes),
        data(static_cast<std::uint8_t*>(
            ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))) {}
  ~Pages() {
    if (data != MAP_FAILED) ::munmap(data, size);
  }
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;
  [[nodiscard]] bool ok() const { return data != MAP_FAILED; }
  std::size_t size;
  std::uint8_t* data;
};

inline bool matches_at(const std::uint8_t* at, const MaskedSecret& secret) {
  for (std::size_t j = 0; j < secret.masked.size(); ++j)
    if (static_cast<std::uint8_t>(at[j] ^ secret.mask) != secret.masked[j]) return false;
  return true;
}

// The address range of the sanitizer's shadow, which holds what the sanitizer
// knows of each byte, never the program's data: a scan that reads it spends
// most of its time asking the kernel which of its billions of pages exist.
struct Skipped {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

inline Skipped sanitizer_shadow() {
#ifdef TUQ_MEMORY_SCAN_ASAN
  std::size_t scale = 0;
  std::size_t offset = 0;
  __asan_get_shadow_mapping(&scale, &offset);
  // The shadow of every user address below 2^47, the top of user space here.
  return {offset, offset + ((std::uint64_t{1} << 47) >> scale)};
#else
  return {};
#endif
}

inline std::uint64_t hex_at(const char*& at, const char* end) {
  std::uint64_t value = 0;
  for (; at < end; ++at) {
    const int digit = crypto::hex_digit_value(*at);
    if (digit < 0) break;
    value = value * 16 + static_cast<std::uint64_t>(digit);
  }
  return value;
}

}  // namespace memory_scan_detail

// One scan for each of `secrets`, in their order, from a single pass over the
// memory; nullopt when this process's memory cannot be read. The secrets are
// taken as they lie, so that nothing is allocated before the memory is read.
inline std::optional<std::vector<MemoryScan>> scan_own_memory(std::span<const MaskedSecret> secrets) {
  using namespace memory_scan_detail;
  std::size_t longest = 0;
  for (const MaskedSecret& secret : secrets) {
    if (secret.masked.empty()) return std::nullopt;
    longest = std::max(longest, secret.masked.size());
  }
  if (secrets.empty()) return std::nullopt;
  const std::size_t keep = longest - 1;  // what a copy across two chunks needs
  const Skipped shadow = sanitizer_shadow();
  // Each secret's counts and places live in mapped pages too: no allocation
  // may reuse a freed block before it is read.
  Pages counts(secrets.size() * sizeof(std::size_t));
  Pages maps(maps_capacity);
  Pages chunk(chunk_size + keep);
  Pages hits(secrets.size() * most_places * sizeof(const char*));
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  Pages resident(static_cast<std::size_t>(window_size / page));
  if (!maps.ok() || !chunk.ok() || !hits.ok() || !resident.ok() || !counts.ok()) return std::nullopt;
  auto* hit_lines = reinterpret_cast<const char**>(hits.data);
  auto* copies = reinterpret_cast<std::size_t*>(counts.data);

  // The map is read whole before the scan, whose own pages change it.
  const int maps_file = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps_file < 0) return std::nullopt;
  std::size_t maps_size = 0;
  for (ssize_t got = 1; got > 0 && maps_size < maps.size - 1; maps_size += static_cast<std::size_t>(got))
    got = ::read(maps_file, maps.data + maps_size, maps.size - 1 - maps_size);
  ::close(maps_file);
  const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (mem < 0) return std::nullopt;

  std::size_t bytes_read = 0;
  const char* text = reinterpret_cast<const char*>(maps.data);
  const char* current_line = text;
  const auto scan_range = [&](std::uint64_t start, std::uint64_t end) {
    std::size_t carried = 0;
    for (std::uint64_t offset = start; offset < end;) {
      // The scan's own pages hold what it read last, not memory of the program.
      const Pages* own = nullptr;
      std::uint64_t stop = std::min<std::uint64_t>(end, offset + chunk_size);
      for (const Pages* pages : {&maps, &chunk, &hits, &resident, &counts}) {
        const auto from = reinterpret_cast<std::uint64_t>(pages->data);
        if (offset >= from && offset < from + pages->size) own = pages;
        if (from > offset && from < stop) stop = from;
      }
      if (own != nullptr) {
        offset = reinterpret_cast<std::uint64_t>(own->data) + own->size;
        carried = 0;
        continue;
      }
      const auto want = static_cast<std::size_t>(stop - offset);
      const ssize_t got = ::pread(mem, chunk.data + carried, want, static_cast<off_t>(offset));
      if (got <= 0) break;
      bytes_read += static_cast<std::size_t>(got);
      const std::size_t filled = carried + static_cast<std::size_t>(got);
      for (std::size_t s = 0; s < secrets.size(); ++s) {
        const MaskedSecret& secret = secrets[s];
        if (filled < secret.masked.size()) continue;
        // A secret's first byte alone tells nothing of it, so it may be
        // looked for unmasked.
        const auto first = static_cast<std::uint8_t>(secret.masked[0] ^ secret.mask);
        const std::uint8_t* const last = chunk.data + (filled - secret.masked.size());
        for (const std::uint8_t* at = chunk.data; at <= last; ++at) {
          at = static_cast<const std::uint8_t*>(std::memchr(at, first, static_cast<std::size_t>(last - at) + 1));
          if (at == nullptr) break;
          if (!matches_at(at, secret)) continue;
          if (copies[s] < most_places) hit_lines[s * most_places + copies[s]] = current_line;
          ++copies[s];
        }
      }
      carried = std::min(keep, filled);
      std::memmove(chunk.data, chunk.data + filled - carried, carried);
      offset += static_cast<std::uint64_t>(got);
    }
  };
  // Only the pages in memory: a reservation of terabytes (JavaScriptCore's
  // cages, a sanitizer's allocator) holds few.
  const auto scan_resident = [&](std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t window = from; window < to; window += window_size) {
      const std::uint64_t window_end = std::min(to, window + window_size);
      const std::size_t pages = static_cast<std::size_t>((window_end - window) / page);
      if (::mincore(reinterpret_cast<void*>(window), window_end - window, resident.data) != 0) continue;
      for (std::size_t first = 0; first < pages;) {
        if ((resident.data[first] & 1) == 0) {
          // Eight pages at a time through a stretch not in memory.
          std::uint64_t eight = 0;
          ++first;
          while (first + sizeof eight <= pages) {
            std::memcpy(&eight, resident.data + first, sizeof eight);
            if ((eight & 0x0101010101010101U) != 0) break;
            first += sizeof eight;
          }
          continue;
        }
        std::size_t last = first;
        while (last < pages && (resident.data[last] & 1) != 0) ++last;
        scan_range(window + first * page, window + last * page);
        first = last;
      }
    }
  };
  const char* text_end = text + maps_size;
  for (const char* line = text; line < text_end;) {
    const char* line_end = std::find(line, text_end, '\n');
    current_line = line;
    const char* at = line;
    const std::uint64_t start = hex_at(at, line_end);
    ++at;  // '-'
    const std::uint64_t end = hex_at(at, line_end);
    ++at;  // ' '
    const bool writable = line_end - at >= 2 && at[0] == 'r' && at[1] == 'w';
    const bool special = std::search(line, line_end, "[vvar]", "[vvar]" + 6) != line_end ||
                         std::search(line, line_end, "[vsyscall]", "[vsyscall]" + 10) != line_end;
    if (writable && !special && end > start) {
      // What of the mapping lies before and after the shadow.
      scan_resident(start, std::max(start, std::min(end, shadow.start)));
      scan_resident(std::min(end, std::max(start, shadow.end)), end);
    }
    line = line_end + 1;
  }
  ::close(mem);

  std::vector<MemoryScan> scans(secrets.size());
  for (std::size_t s = 0; s < secrets.size(); ++s) {
    scans[s].copies = copies[s];
    scans[s].bytes_read = bytes_read;
    for (std::size_t i = 0; i < std::min(copies[s], most_places); ++i) {
      const char* line = hit_lines[s * most_places + i];
      scans[s].places.emplace_back(line, std::find(line, text_end, '\n'));
    }
  }
  return scans;
}

// nullopt when this process's memory cannot be read.
inline std::optional<MemoryScan> scan_own_memory(const MaskedSecret& secret) {
  auto scans = scan_own_memory(std::span<const MaskedSecret>(&secret, 1));
  if (!scans) return std::nullopt;
  return std::move(scans->front());
}

}  // namespace tuq::testing
