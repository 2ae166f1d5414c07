#pragma once

// Byte-string and time codecs of JSON fields, and the plain encoders behind
// them (also used for files that are not JSON records, such as key files).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tuq/crypto/bytes.hpp"
#include "tuq/crypto/secret.hpp"
#include "tuq/json/reader.hpp"
#include "tuq/json/writer.hpp"

namespace tuq::json {

// Longest texts accepted, checked before any decoding or allocation.
inline constexpr std::size_t max_hex_text = 8192;
inline constexpr std::size_t max_base64_text = 2'097'152;
inline constexpr std::string_view hex_too_large = "hex value too large";
inline constexpr std::string_view base64_too_large = "base64 value too large";

// Hex is written by crypto::to_hex; read here in either case. Failures: "odd number of digits", "invalid string length"
// (decode_into: not exactly twice the output size), "invalid character 'z' at
// position 5" (counted from 0). No length limit: the field codecs apply theirs.
std::expected<crypto::Bytes, std::string> hex_decode(std::string_view text);
std::expected<void, std::string> hex_decode_into(std::string_view text, crypto::MutableByteView out);
std::expected<crypto::SecretBytes, std::string> hex_decode_secret(std::string_view text);

// Standard alphabet with `=` padding.
std::string base64_encode(crypto::ByteView bytes);
// Canonical standard base64 only: padding required and never extra, unused bits
// of the last symbol zero. Failures: "invalid symbol 33, offset 4", "invalid
// input length", "invalid last symbol 74, offset 2", "invalid padding".
std::expected<crypto::Bytes, std::string> base64_decode(std::string_view text);
std::expected<crypto::SecretBytes, std::string> base64_decode_secret(std::string_view text);

// The URL-safe alphabet without padding, as JSON Web Tokens and PKCE use it.
std::string base64url_encode(crypto::ByteView bytes);
// Canonical unpadded base64url only: a `=` anywhere, a symbol outside the
// alphabet, a length that leaves a single symbol over, or unused bits that are
// not zero give nothing.
std::optional<crypto::Bytes> base64url_decode(std::string_view text);

using Bytes16 = std::array<std::uint8_t, 16>;
using Bytes32 = std::array<std::uint8_t, 32>;

// Field codecs: types with read(Reader&, T&) and write(Writer&, const T&), named
// in record descriptors (record.hpp). A decoding failure is the codec's text
// without a position; the enclosing record or list gives it one.

// 16 bytes as exactly 32 hex digits (read in either case, written lower case).
struct Hex16 {
  using value_type = Bytes16;
  static Result<void> read(Reader& reader, Bytes16& out);
  static void write(Writer& writer, const Bytes16& value);
};

// 32 bytes as exactly 64 hex digits.
struct Hex32 {
  using value_type = Bytes32;
  static Result<void> read(Reader& reader, Bytes32& out);
  static void write(Writer& writer, const Bytes32& value);
};

// Any bytes as hex; at most max_hex_text characters ("hex value too large").
struct HexBytes {
  using value_type = crypto::Bytes;
  static Result<void> read(Reader& reader, crypto::Bytes& out);
  static void write(Writer& writer, const crypto::Bytes& value);
};

// Any bytes as padded standard base64; at most max_base64_text characters
// ("base64 value too large").
struct Base64Bytes {
  using value_type = crypto::Bytes;
  static Result<void> read(Reader& reader, crypto::Bytes& out);
  static void write(Writer& writer, const crypto::Bytes& value);
};

// Secret bytes as hex or base64, decoded straight into wiped storage.
struct SecretHex {
  using value_type = crypto::SecretBytes;
  static Result<void> read(Reader& reader, crypto::SecretBytes& out);
  static void write(Writer& writer, const crypto::SecretBytes& value);
};
struct SecretBase64 {
  using value_type = crypto::SecretBytes;
  static Result<void> read(Reader& reader, crypto::SecretBytes& out);
  static void write(Writer& writer, const crypto::SecretBytes& value);
};

// A secret text (a password) as a JSON string, kept in wiped storage.
struct SecretText {
  using value_type = crypto::SecretBytes;
  static Result<void> read(Reader& reader, crypto::SecretBytes& out);
  static void write(Writer& writer, const crypto::SecretBytes& value);
};

// Signed 64-bit Unix seconds as a JSON integer; a fraction or exponent is an
// invalid type (floating point), a value beyond the range an invalid value.
struct UnixTime {
  using value_type = std::int64_t;
  static Result<void> read(Reader& reader, std::int64_t& out);
  static void write(Writer& writer, std::int64_t value);
};

}  // namespace tuq::json
