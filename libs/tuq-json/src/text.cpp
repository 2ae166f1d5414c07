/*
 * Compares and lowers text by ASCII case, and trims Unicode white space from UTF-8 text by
 * decoding it character by character.
 */
#include "tuq/json/text.hpp"

#include <algorithm>
#include <cstddef>

#include "tuq/json/utf8.hpp"

namespace tuq::json {

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = to_lower_ascii(c);
  return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() &&
         std::ranges::equal(a, b, [](char x, char y) { return to_lower_ascii(x) == to_lower_ascii(y); });
}

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = text.size();
  std::size_t end = 0;
  // Scans forward, noting where the first kept character starts and the last one ends: " a b "
  // gives begin 1 and end 4. An undecodable byte counts as one kept character. If nothing is kept,
  // begin stays at or above end and the result is empty.
  for (std::size_t at = 0; at < text.size();) {
    char32_t c = 0;
    const std::size_t length = next_utf8_character(text.substr(at), c);
    if (length == 0 || !is_white_space(c)) {
      begin = std::min(begin, at);
      end = at + std::max<std::size_t>(length, 1);
    }
    at += std::max<std::size_t>(length, 1);
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

}  // namespace tuq::json
