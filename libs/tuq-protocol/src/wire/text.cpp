#include "tuq/protocol/wire/text.hpp"

#include "tuq/json/utf8.hpp"

namespace tuq::protocol::wire {

namespace {

bool kept_as_is(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '*' ||
         byte == '-' || byte == '.' || byte == '_';
}

std::size_t encoded_size(std::string_view text) {
  std::size_t size = 0;
  for (const char c : text) size += kept_as_is(static_cast<unsigned char>(c)) || c == ' ' ? 1 : 3;
  return size;
}

// Writes the encoding at `out`, which holds encoded_size(text) bytes: the
// result is never grown, so no partial copy is left behind by a move.
void encode_into(std::string_view text, char* out) {
  static constexpr char digits[] = "0123456789ABCDEF";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (kept_as_is(byte)) {
      *out++ = c;
    } else if (c == ' ') {
      *out++ = '+';
    } else {
      *out++ = '%';
      *out++ = digits[byte >> 4];
      *out++ = digits[byte & 0x0F];
    }
  }
}

}  // namespace

std::string form_urlencode(std::string_view text) {
  std::string out(encoded_size(text), '\0');
  encode_into(text, out.data());
  return out;
}

crypto::SecretBytes form_urlencode_secret(std::string_view text) {
  crypto::SecretBytes out(encoded_size(text));
  encode_into(text, reinterpret_cast<char*>(out.data()));
  return out;
}

bool is_format_character_shown_as_nothing(char32_t c) noexcept {
  // Zero-width spaces and joiners, the direction marks, embeddings and
  // overrides, the invisible operators and isolates, and the byte-order mark:
  // each shows nothing of itself, and the bidi ones lay the text around them
  // out in another order than it is read.
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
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
    if (!control && !is_format_character_shown_as_nothing(code_point)) {
      out.append(text.substr(i, length));
      ++kept;
    }
    i += length;
  }
  return out;
}

std::string without_hidden_characters(std::string_view text) { return sanitize_text(text, text.size()); }

}  // namespace tuq::protocol::wire
