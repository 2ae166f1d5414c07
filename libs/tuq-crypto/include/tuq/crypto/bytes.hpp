#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tuq::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using MutableByteView = std::span<std::uint8_t>;

// Views a text's bytes without copying (labels, JSON bodies).
inline ByteView as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Views bytes as text without copying (a body or a file read as UTF-8).
inline std::string_view as_text(ByteView bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The value of one hex digit of either case, or -1; whatever the process's
// locale, as every hex of the formats is read.
constexpr int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr bool is_hex_digit(char c) noexcept { return hex_digit_value(c) >= 0; }

// Lower-case hex, two digits per byte, high nibble first (ids, fingerprints,
// digests, the wire's hex fields).
std::string to_hex(ByteView bytes);

// Concatenates byte strings; used to build labelled messages.
Bytes concat(std::initializer_list<ByteView> parts);

}  // namespace tuq::crypto
