/*
 * Joins byte views into one buffer and writes bytes as lowercase hex.
 */
#include "tuq/crypto/bytes.hpp"

namespace tuq::crypto {

Bytes concat(std::initializer_list<ByteView> parts) {
  // Summing first lets one reservation hold every part.
  std::size_t total = 0;
  for (ByteView part : parts) total += part.size();
  Bytes out;
  out.reserve(total);
  for (ByteView part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::string to_hex(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  char* p = out.data();
  // High nibble first: 0xA5 becomes "a5".
  for (std::uint8_t byte : bytes) {
    *p++ = digits[byte >> 4];
    *p++ = digits[byte & 0x0F];
  }
  return out;
}

}  // namespace tuq::crypto
