/*
 * Converts bytes to hex and base64 text and back, and builds the JSON field codecs on those
 * conversions. A codec's read takes a string view from the Reader, checks its size where a cap
 * applies, decodes it and assigns the result to the caller's value; write encodes and hands the
 * text to the Writer. Most decoders report failure as a plain string, which the codecs wrap with
 * custom_error, while the Reader's own errors pass through unchanged. Lengths are checked before
 * decoding, because the inner loops that write into raw memory rely on them.
 */
#include "tuq/json/codec.hpp"

#include <fmt/format.h>

namespace tuq::json {

namespace {

std::string invalid_hex_character(char c, std::size_t position) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7F && c != '\'' && c != '\\')
    return fmt::format("invalid character '{}' at position {}", c, position);
  return fmt::format("invalid character '\\u{{{:x}}}' at position {}", byte, position);
}

// Decodes pairs of digits into `out`, which has exactly text.size() / 2 bytes.
std::expected<void, std::string> decode_pairs(std::string_view text, std::uint8_t* out) {
  // The caller has made sure that the size is even; with an odd size text[i + 1] would read past
  // the end. Pairs before a bad digit have already been stored in `out`.
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = crypto::hex_digit_value(text[i]);
    if (high < 0) return std::unexpected(invalid_hex_character(text[i], i));
    const int low = crypto::hex_digit_value(text[i + 1]);
    if (low < 0) return std::unexpected(invalid_hex_character(text[i + 1], i + 1));
    out[i / 2] = static_cast<std::uint8_t>((high << 4) | low);
  }
  return {};
}

constexpr char base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr char base64url_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverts an alphabet: a symbol's byte maps to its value 0..63, and the 192 other bytes, '=' among
// them, map to -1. The array size 65 is 64 symbols plus the terminating NUL, which the loop leaves
// out.
constexpr std::array<std::int8_t, 256> decode_table(const char (&alphabet)[65]) {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr std::array<std::int8_t, 256> base64_table = decode_table(base64_alphabet);
constexpr std::array<std::int8_t, 256> base64url_table = decode_table(base64url_alphabet);

std::string encode_base64(crypto::ByteView bytes, const char (&alphabet)[65], bool padded) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, cut into four 6-bit values: 4D 61 6E gives 19, 22, 5, 46, which is
    // TWFu in both alphabets.
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    out.push_back(alphabet[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The one or two bytes left are filled up with zero bits: 4D alone gives TQ, and 4D 61 gives
    // TWE. Padding adds == or = to reach four symbols.
    std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) n |= std::uint32_t{bytes[i + 1]} << 8;
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(n >> 6) & 63]);
    if (padded) out.append(rest == 2 ? "=" : "==");
  }
  return out;
}

// Checks the text and gives the decoded length; writing is separate so that
// secrets can be decoded straight into their final storage.
std::expected<std::size_t, std::string> base64_check(std::string_view text) {
  // Trailing '=' are set aside as padding; one further in stays in the body and fails the symbol
  // test below, as its table entry is -1.
  std::size_t body = text.size();
  while (body > 0 && text[body - 1] == '=') --body;
  for (std::size_t i = 0; i < body; ++i) {
    if (base64_table[static_cast<unsigned char>(text[i])] < 0)
      return std::unexpected(fmt::format("invalid symbol {}, offset {}", static_cast<unsigned char>(text[i]), i));
  }
  const std::size_t remainder = body % 4;
  if (remainder == 1) return std::unexpected(std::string("invalid input length"));
  const std::size_t padding = text.size() - body;
  if (padding != (4 - remainder) % 4) return std::unexpected(std::string("invalid padding"));
  if (remainder != 0) {
    const std::size_t last = body - 1;
    const int value = base64_table[static_cast<unsigned char>(text[last])];
    // Two symbols hold 12 bits for one byte and three hold 18 for two, so the last one has 4 or 2
    // spare bits, which must be zero. TQ== passes (Q is 16), TR== does not (17 & 0x0F is 1), so
    // each byte string has one spelling.
    const int unused_bits = remainder == 2 ? 0x0F : 0x03;
    if ((value & unused_bits) != 0)
      return std::unexpected(
          fmt::format("invalid last symbol {}, offset {}", static_cast<unsigned char>(text[last]), last));
  }
  return body / 4 * 3 + (remainder == 0 ? 0 : remainder - 1);
}

// Needs text that base64_check accepted and room for the length it returned; neither is tested
// again here.
void base64_write(std::string_view text, std::uint8_t* out) {
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(base64_table[static_cast<unsigned char>(c)]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *out++ = static_cast<std::uint8_t>(accumulator >> bits);
    }
  }
}

std::expected<std::string_view, std::string> odd_or_ok(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(std::string("odd number of digits"));
  return text;
}

template <std::size_t N>
Result<void> read_fixed_hex(Reader& reader, std::array<std::uint8_t, N>& out) {
  auto text = reader.read_string_view();
  if (!text) return std::unexpected(std::move(text.error()));
  // The view may point into the reader's scratch buffer, so it is decoded before anything else is
  // read. A wrong length leaves `out` as it was; a bad digit can leave it partly overwritten.
  if (auto ok = hex_decode_into(*text, out); !ok) return std::unexpected(custom_error(std::move(ok.error())));
  return {};
}

}  // namespace

std::expected<crypto::Bytes, std::string> hex_decode(std::string_view text) {
  if (auto ok = odd_or_ok(text); !ok) return std::unexpected(std::move(ok.error()));
  crypto::Bytes out(text.size() / 2);
  if (auto ok = decode_pairs(text, out.data()); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

std::expected<void, std::string> hex_decode_into(std::string_view text, crypto::MutableByteView out) {
  if (auto ok = odd_or_ok(text); !ok) return std::unexpected(std::move(ok.error()));
  if (text.size() / 2 != out.size()) return std::unexpected(std::string("invalid string length"));
  return decode_pairs(text, out.data());
}

std::expected<crypto::SecretBytes, std::string> hex_decode_secret(std::string_view text) {
  if (auto ok = odd_or_ok(text); !ok) return std::unexpected(std::move(ok.error()));
  // Decoded in place, so no ordinary byte buffer holds the secret on the way.
  crypto::SecretBytes out(text.size() / 2);
  if (auto ok = decode_pairs(text, out.data()); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

std::string base64_encode(crypto::ByteView bytes) { return encode_base64(bytes, base64_alphabet, true); }

std::string base64url_encode(crypto::ByteView bytes) { return encode_base64(bytes, base64url_alphabet, false); }

std::expected<crypto::Bytes, std::string> base64_decode(std::string_view text) {
  auto length = base64_check(text);
  if (!length) return std::unexpected(std::move(length.error()));
  crypto::Bytes out(*length);
  base64_write(text, out.data());
  return out;
}

std::expected<crypto::SecretBytes, std::string> base64_decode_secret(std::string_view text) {
  auto length = base64_check(text);
  if (!length) return std::unexpected(std::move(length.error()));
  crypto::SecretBytes out(*length);
  base64_write(text, out.data());
  return out;
}

// Takes the unpadded form: '=' is not in the table, so padding makes the result empty, as do the
// other errors, with no reason given.
std::optional<crypto::Bytes> base64url_decode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  crypto::Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (const char c : text) {
    const std::int8_t value = base64url_table[static_cast<unsigned char>(c)];
    if (value < 0) return std::nullopt;
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(accumulator >> bits));
      // Clears the bits just written, so that at the end the accumulator holds nothing but
      // leftover bits. TR leaves 1 after the byte 0x4D and is refused; TQ leaves 0.
      accumulator &= (1U << bits) - 1;
    }
  }
  // Leftover bits must be zero so that every byte string has one spelling.
  if (accumulator != 0) return std::nullopt;
  return out;
}

// ---- field codecs ----

Result<void> Hex16::read(Reader& reader, Bytes16& out) { return read_fixed_hex(reader, out); }
void Hex16::write(Writer& writer, const Bytes16& value) { writer.string(crypto::to_hex(value)); }

Result<void> Hex32::read(Reader& reader, Bytes32& out) { return read_fixed_hex(reader, out); }
void Hex32::write(Writer& writer, const Bytes32& value) { writer.string(crypto::to_hex(value)); }

Result<void> HexBytes::read(Reader& reader, crypto::Bytes& out) {
  auto text = reader.read_string_view();
  if (!text) return std::unexpected(std::move(text.error()));
  // The cap is on digits and is checked before decoding, so an oversized field costs no allocation
  // for its bytes. `out` changes only on success.
  if (text->size() > max_hex_text) return std::unexpected(custom_error(std::string(hex_too_large)));
  auto bytes = hex_decode(*text);
  if (!bytes) return std::unexpected(custom_error(std::move(bytes.error())));
  out = std::move(*bytes);
  return {};
}
void HexBytes::write(Writer& writer, const crypto::Bytes& value) { writer.string(crypto::to_hex(value)); }

Result<void> Base64Bytes::read(Reader& reader, crypto::Bytes& out) {
  auto text = reader.read_string_view();
  if (!text) return std::unexpected(std::move(text.error()));
  if (text->size() > max_base64_text) return std::unexpected(custom_error(std::string(base64_too_large)));
  auto bytes = base64_decode(*text);
  if (!bytes) return std::unexpected(custom_error(std::move(bytes.error())));
  out = std::move(*bytes);
  return {};
}
void Base64Bytes::write(Writer& writer, const crypto::Bytes& value) { writer.string(base64_encode(value)); }

Result<void> SecretHex::read(Reader& reader, crypto::SecretBytes& out) {
  auto text = reader.read_string_view();
  if (!text) return std::unexpected(std::move(text.error()));
  if (text->size() > max_hex_text) return std::unexpected(custom_error(std::string(hex_too_large)));
  auto bytes = hex_decode_secret(*text);
  if (!bytes) return std::unexpected(custom_error(std::move(bytes.error())));
  out = std::move(*bytes);
  return {};
}
void SecretHex::write(Writer& writer, const crypto::SecretBytes& value) { writer.string(crypto::to_hex(value.view())); }

Result<void> SecretBase64::read(Reader& reader, crypto::SecretBytes& out) {
  auto text = reader.read_string_view();
  if (!text) return std::unexpected(std::move(text.error()));
  if (text->size() > max_base64_text) return std::unexpected(custom_error(std::string(base64_too_large)));
  auto bytes = base64_decode_secret(*text);
  if (!bytes) return std::unexpected(custom_error(std::move(bytes.error())));
  out = std::move(*bytes);
  return {};
}
void SecretBase64::write(Writer& writer, const crypto::SecretBytes& value) {
  writer.string(base64_encode(value.view()));
}

Result<void> SecretText::read(Reader& reader, crypto::SecretBytes& out) {
  auto text = reader.read_string_view();
  if (!text) return std::unexpected(std::move(text.error()));
  // Takes the bytes of the unescaped text as they are, with no decoding and no size cap of its
  // own.
  out = crypto::SecretBytes(crypto::as_bytes(*text));
  return {};
}
// Bytes that are not UTF-8 make the Writer record a failure, so such a secret cannot be written in
// this form.
void SecretText::write(Writer& writer, const crypto::SecretBytes& value) { writer.string(crypto::as_text(value)); }

// Accepts integers only: 1.0 and also -0 are refused, as the reader treats both as floating.
Result<void> UnixTime::read(Reader& reader, std::int64_t& out) {
  auto value = reader.read_i64();
  if (!value) return std::unexpected(std::move(value.error()));
  out = *value;
  return {};
}
void UnixTime::write(Writer& writer, std::int64_t value) { writer.integer(value); }

}  // namespace tuq::json
