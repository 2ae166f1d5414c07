#include "tuq/protocol/wire/text.hpp"

#include "tuq/json/utf8.hpp"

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

std::string sanitize_text(std::string_view text, std::size_t max_characters) {
  std::string out;
  std::size_t kept = 0;
  std::size_t i = 0;
  while (i < text.size() && kept < max_characters) {
    char32_t code_point = 0;
    const std::size_t length = json::next_utf8_character(text.substr(i), code_point);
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
