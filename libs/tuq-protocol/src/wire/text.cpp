#include "tuq/protocol/wire/text.hpp"

#include <cstdint>

namespace tuq::protocol::wire {

std::string form_urlencode(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool kept = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                      c == '*' || c == '-' || c == '.' || c == '_';
    if (kept) {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(digits[byte >> 4]);
      out.push_back(digits[byte & 0x0F]);
    }
  }
  return out;
}

namespace {

// Length of the well-formed UTF-8 sequence at the start of `rest` and its code
// point; 0 when the bytes there are not one.
std::size_t next_character(std::string_view rest, std::uint32_t& code_point) {
  const auto c = static_cast<unsigned char>(rest[0]);
  if (c < 0x80) {
    code_point = c;
    return 1;
  }
  std::size_t length;
  if (c >= 0xC2 && c <= 0xDF) length = 2, code_point = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF) length = 3, code_point = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4) length = 4, code_point = c & 0x07;
  else return 0;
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

}  // namespace

std::string sanitize_text(std::string_view text, std::size_t max_characters) {
  std::string out;
  std::size_t kept = 0;
  std::size_t i = 0;
  while (i < text.size() && kept < max_characters) {
    std::uint32_t code_point = 0;
    const std::size_t length = next_character(text.substr(i), code_point);
    if (length == 0) {
      ++i;
      continue;
    }
    const bool control = code_point <= 0x1F || (code_point >= 0x7F && code_point <= 0x9F);
    if (!control) {
      out.append(text.substr(i, length));
      ++kept;
    }
    i += length;
  }
  return out;
}

}  // namespace tuq::protocol::wire
