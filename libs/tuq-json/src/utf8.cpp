/*
 * Checks, decodes and repairs UTF-8 under the same rules throughout: overlong forms, surrogates
 * and values above U+10FFFF are refused.
 */
#include "tuq/json/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace tuq::json {

bool is_valid_utf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // Eight ASCII bytes at a time: the common case for keys, ids and base64.
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      // A set top bit in any of the eight bytes means a non-ASCII character, left to the byte-wise
      // step below.
      if (word & 0x8080808080808080ULL) break;
      p += 8;
    }
    if (p >= end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int length;
    // Bounds for the second byte, narrowed for four lead bytes: E0 and F0 to shut out overlong
    // forms, ED surrogates, F4 values above U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // Guards the reads of p[1] and beyond when a character is cut off at the end.
    if (end - p < length) return false;
    if (p[1] < low || p[1] > high) return false;
    for (int i = 2; i < length; ++i)
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    p += length;
  }
  return true;
}

// Returns the byte length, or 0 for empty or malformed input, when code_point may hold a partial
// result. The bytes E2 82 AC build up 0x2, 0x82, then 0x20AC, and give 3.
std::size_t next_utf8_character(std::string_view rest, char32_t& code_point) noexcept {
  if (rest.empty()) return 0;
  const auto c = static_cast<unsigned char>(rest[0]);
  if (c < 0x80) {
    code_point = c;
    return 1;
  }
  std::size_t length = 0;
  if (c >= 0xC2 && c <= 0xDF)
    length = 2, code_point = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF)
    length = 3, code_point = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4)
    length = 4, code_point = c & 0x07;
  else
    return 0;
  if (rest.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(rest[i]);
    if ((next & 0xC0) != 0x80) return 0;
    code_point = (code_point << 6) | (next & 0x3F);
  }
  const bool overlong = (length == 3 && code_point < 0x800) || (length == 4 && code_point < 0x10000);
  if (overlong || (code_point >= 0xD800 && code_point <= 0xDFFF) || code_point > 0x10FFFF) return 0;
  return length;
}

std::string with_replacement_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  while (!text.empty()) {
    char32_t code_point = 0;
    const std::size_t length = next_utf8_character(text, code_point);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      // Dropping a single byte guarantees progress and retries at the next one, so a cut-off E2 82
      // becomes two replacement characters.
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, length));
      text.remove_prefix(length);
    }
  }
  return out;
}

}  // namespace tuq::json
