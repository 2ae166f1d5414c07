/*
 * Builds and splits integers with shifts, so the result depends on neither the host's byte order
 * nor the alignment of the pointer. The `load_` and `store_` functions check no bounds: the caller
 * guarantees the 2, 4 or 8 bytes. The `append_` functions grow the output themselves, and `Cursor`
 * checks the length before it touches a byte.
 */
#pragma once

// Little-endian integers and a bounds-checked cursor over a byte view: every
// read says whether the bytes were there, so a short input can never be read
// past its end.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "tuq/crypto/bytes.hpp"

namespace tuq::format::wire {

using crypto::Bytes;
using crypto::ByteView;

inline std::uint16_t load_u16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

inline std::uint32_t load_u32(const std::uint8_t* p) noexcept {
  // Each byte is widened before its shift, since a top byte of 0x80 or more shifted by 24 would
  // not fit a signed int.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline std::uint64_t load_u64(const std::uint8_t* p) noexcept {
  return static_cast<std::uint64_t>(load_u32(p)) | (static_cast<std::uint64_t>(load_u32(p + 4)) << 32);
}

inline void store_u16(std::uint8_t* p, std::uint16_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

inline void store_u32(std::uint8_t* p, std::uint32_t v) noexcept {
  // Lowest byte first: 0x12345678 is stored as 78 56 34 12.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline void store_u64(std::uint8_t* p, std::uint64_t v) noexcept {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline void append_u8(Bytes& out, std::uint8_t v) { out.push_back(v); }

inline void append_u16(Bytes& out, std::uint16_t v) {
  std::uint8_t b[2];
  store_u16(b, v);
  out.insert(out.end(), b, b + 2);
}

inline void append_u32(Bytes& out, std::uint32_t v) {
  std::uint8_t b[4];
  store_u32(b, v);
  out.insert(out.end(), b, b + 4);
}

inline void append_u64(Bytes& out, std::uint64_t v) {
  std::uint8_t b[8];
  store_u64(b, v);
  out.insert(out.end(), b, b + 8);
}

inline void append(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Keeps `pos_` at or below the view's size, so `remaining` cannot wrap. It owns no bytes; they
// must outlive the cursor and the views from `take`.
class Cursor {
 public:
  explicit Cursor(ByteView bytes) noexcept : bytes_(bytes) {}

  std::size_t remaining() const noexcept { return bytes_.size() - pos_; }
  bool at_end() const noexcept { return pos_ == bytes_.size(); }

  std::optional<ByteView> take(std::size_t n) noexcept {
    // Comparing with what is left avoids `pos_ + n`, which could overflow for a huge `n`. A failed
    // read leaves the position unchanged.
    if (remaining() < n) return std::nullopt;
    ByteView out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  std::optional<std::uint8_t> u8() noexcept {
    if (remaining() < 1) return std::nullopt;
    return bytes_[pos_++];
  }
  std::optional<std::uint16_t> u16() noexcept {
    auto b = take(2);
    if (!b) return std::nullopt;
    return load_u16(b->data());
  }

 private:
  ByteView bytes_;
  std::size_t pos_ = 0;
};

}  // namespace tuq::format::wire
