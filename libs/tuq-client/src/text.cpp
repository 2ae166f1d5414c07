/*
 * Recognizes Unicode white space directly in UTF-8 bytes and trims it from both ends, without
 * decoding the text or allocating. trim peels one character at a time, first from the front and
 * then from the back, with two helpers reporting how many bytes to drop; a blank text is one that
 * trims to nothing.
 */
#include "text.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace tuq::client::text {
namespace {

// Byte length of the white-space character at the start of `text`, or 0.
std::size_t leading_space(std::string_view text) noexcept {
  if (text.empty()) return 0;
  // char may be signed, so bytes from 0x80 up must be made unsigned before they are compared.
  const auto b0 = static_cast<std::uint8_t>(text[0]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (text.size() >= 2 && b0 == 0xC2) {
    const auto b1 = static_cast<std::uint8_t>(text[1]);
    if (b1 == 0x85 || b1 == 0xA0) return 2;  // U+0085, U+00A0
  }
  if (text.size() >= 3) {
    const auto b1 = static_cast<std::uint8_t>(text[1]);
    const auto b2 = static_cast<std::uint8_t>(text[2]);
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
    if (b0 == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
      return 3;                                            // U+2000..200A, 2028, 2029, 202F
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Byte length of the white-space character that ends `text`, or 0.
std::size_t trailing_space(std::string_view text) noexcept {
  // Tries the last one, two and three bytes, and accepts a width only when a white-space character
  // fills it exactly. For a text ending in C2 A0, A0 alone gives 0, then C2 A0 gives 2.
  for (std::size_t width = 1; width <= std::min<std::size_t>(3, text.size()); ++width)
    if (leading_space(text.substr(text.size() - width)) == width) return width;
  return 0;
}

}  // namespace

std::string_view trim(std::string_view text) noexcept {
  while (const std::size_t n = leading_space(text)) text.remove_prefix(n);
  while (const std::size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

bool is_blank(std::string_view text) noexcept { return trim(text).empty(); }

bool is_hex_digit(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool all_hex(std::string_view text) noexcept { return std::ranges::all_of(text, is_hex_digit); }

}  // namespace tuq::client::text
