/*
 * Checks the hex, base64 and base64url functions directly, then the field codecs through a Reader
 * and a Writer. Most tests walk a table of cases and label a failure with the case's name or text.
 * The refusals matter as much as the successes: they pin the exact message and, where several
 * faults meet in one input, which of them is reported.
 */
#include <gtest/gtest.h>

#include "tuq/json/json.hpp"

namespace tuq::json {
namespace {

// Runs one codec over a JSON text and folds the outcome into a string, so that successes and
// failures fit one table column. The decoded value is dropped; only acceptance is tested here.
template <class Codec>
std::string read_field(const std::string& json) {
  typename Codec::value_type value{};
  Reader reader(json);
  auto ok = Codec::read(reader, value);
  if (!ok) return ok.error().text();
  return "ok";
}

TEST(Codec, HexAndBase64EncodeCanonically) {
  const crypto::Bytes bytes = {0x00, 0xAB, 0xFF};
  EXPECT_EQ(crypto::to_hex(bytes), "00abff");
  EXPECT_EQ(crypto::to_hex({}), "");
  // Two bytes are 16 bits: symbols 24, 22 and 8 (Y, W, I), the last one filled up with two zero
  // bits, then one padding sign.
  EXPECT_EQ(base64_encode(crypto::Bytes{0x61, 0x62}), "YWI=");
  EXPECT_EQ(base64_encode(crypto::Bytes{0x61}), "YQ==");
  EXPECT_EQ(base64_encode(crypto::Bytes{0x61, 0x62, 0x63}), "YWJj");
  EXPECT_EQ(base64_encode({}), "");
}

// RFC 4648's test strings in the URL-safe alphabet without padding, and the
// two symbols where it differs from the standard one.
TEST(Codec, Base64UrlRoundTripsWithoutPadding) {
  struct Case {
    std::string bytes, text;
  };
  // The last pair covers both special symbols: FB FF splits into 62, 63 and 60, written as -, _
  // and 8.
  const Case cases[] = {{"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
                        {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xFB\xFF", "-_8"}};
  for (const Case& c : cases) {
    EXPECT_EQ(base64url_encode(crypto::as_bytes(c.bytes)), c.text) << c.text;
    const auto decoded = base64url_decode(c.text);
    ASSERT_TRUE(decoded) << c.text;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), c.bytes) << c.text;
  }
}

TEST(Codec, Base64UrlDecodesCanonicalTextOnly) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Five symbols carry 30 bits, three bytes and six bits over, which no encoder produces. In "Zh"
  // the h is 33, so its low four bits are 0001 where "Zg" has zeros; accepting both would give one
  // byte two spellings. The NUL case passes its length because the literal would otherwise end at
  // the NUL.
  const Case cases[] = {
      {"padding", "Zg=="},
      {"standard alphabet's plus", "+_8"},
      {"standard alphabet's slash", "-/8"},
      {"one symbol over", "Zm9vY"},
      {"unused bits set", "Zh"},
      {"white space", "Zm9v Yg"},
      {"NUL", std::string("Zm\0v", 4)},
  };
  for (const Case& c : cases) EXPECT_FALSE(base64url_decode(c.text)) << c.name;
}

// Field codecs: the texts they accept and the failures of the rest. A codec's
// failure has no position of its own; its record gives it one.
TEST(Codec, FieldCodecsAcceptCanonicalFormsOnly) {
  const std::string lower(32, 'a');
  const std::string upper(32, 'A');
  const std::string hex_8192(8192, '0');
  // One digit over the limit is also an odd count, and the next text is not hex at all; both must
  // still report the size, which shows that the size is checked first.
  const std::string hex_8193(8193, '0');
  const std::string hex_8194(8194, 'z');
  const std::string b64_max(2'097'152, 'A');
  // This length leaves a remainder of 1 when divided by 4, which is impossible for base64, yet the
  // size is what must be reported.
  const std::string b64_over(2'097'153, 'A');
  struct Case {
    const char* name;
    std::string (*read)(const std::string&);
    std::string json;
    std::string result;
  };
  const auto q = [](const std::string& s) { return "\"" + s + "\""; };
  // For fixed-size hex an odd count is reported before a wrong length: 31 digits give the first
  // message, 30 the second. Symbols in base64 messages are byte codes with offsets from zero: in
  // "YWJ=" the J is code 74 at offset 2, and its value 9 leaves the two unused bits at 01. The
  // escaped case has 32 digits only after unescaping, so the length is that of the decoded string.
  const Case cases[] = {
      {"hex16 lower", read_field<Hex16>, q(lower), "ok"},
      {"hex16 upper", read_field<Hex16>, q(upper), "ok"},
      {"hex16 odd", read_field<Hex16>, q(std::string(31, 'a')), "odd number of digits"},
      {"hex16 short", read_field<Hex16>, q(std::string(30, 'a')), "invalid string length"},
      {"hex16 long", read_field<Hex16>, q(std::string(34, 'a')), "invalid string length"},
      {"hex16 bad digit", read_field<Hex16>, q(std::string(5, 'a') + "z" + std::string(26, 'a')),
       "invalid character 'z' at position 5"},
      {"hex16 number", read_field<Hex16>, "7", "invalid type: integer `7`, expected a string at line 1 column 1"},
      {"hex16 null", read_field<Hex16>, "null", "invalid type: null, expected a string at line 1 column 4"},
      {"hex32 64 digits", read_field<Hex32>, q(std::string(64, 'F')), "ok"},
      {"hex32 63 digits", read_field<Hex32>, q(std::string(63, 'f')), "odd number of digits"},
      {"hex32 66 digits", read_field<Hex32>, q(std::string(66, 'f')), "invalid string length"},
      {"hex bytes empty", read_field<HexBytes>, q(""), "ok"},
      {"hex bytes at limit", read_field<HexBytes>, q(hex_8192), "ok"},
      {"hex bytes over limit", read_field<HexBytes>, q(hex_8193), "hex value too large"},
      {"hex bytes over limit, not hex", read_field<HexBytes>, q(hex_8194), "hex value too large"},
      {"hex bytes odd", read_field<HexBytes>, q("abc"), "odd number of digits"},
      {"base64 two bytes", read_field<Base64Bytes>, q("YWI="), "ok"},
      {"base64 empty", read_field<Base64Bytes>, q(""), "ok"},
      {"base64 missing padding", read_field<Base64Bytes>, q("YWI"), "invalid padding"},
      {"base64 surplus padding", read_field<Base64Bytes>, q("YWJj===="), "invalid padding"},
      {"base64 stray bits", read_field<Base64Bytes>, q("YWJ="), "invalid last symbol 74, offset 2"},
      {"base64 stray bits, one byte", read_field<Base64Bytes>, q("YR=="), "invalid last symbol 82, offset 1"},
      {"base64 foreign symbol", read_field<Base64Bytes>, q("YW!="), "invalid symbol 33, offset 2"},
      {"base64 url alphabet", read_field<Base64Bytes>, q("YW-_"), "invalid symbol 45, offset 2"},
      {"base64 padding inside", read_field<Base64Bytes>, q("YQ==YQ=="), "invalid symbol 61, offset 2"},
      {"base64 impossible length", read_field<Base64Bytes>, q("YWJjY"), "invalid input length"},
      {"base64 at limit", read_field<Base64Bytes>, q(b64_max), "ok"},
      {"base64 over limit", read_field<Base64Bytes>, q(b64_over), "base64 value too large"},
      {"unix time max", read_field<UnixTime>, "9223372036854775807", "ok"},
      {"unix time negative", read_field<UnixTime>, "-1", "ok"},
      {"unix time above max", read_field<UnixTime>, "9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"unix time fraction", read_field<UnixTime>, "1.5",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 3"},
      {"unix time exponent", read_field<UnixTime>, "1e3",
       "invalid type: floating point `1000.0`, expected i64 at line 1 column 3"},
      {"escaped hex digits", read_field<Hex16>, q("\\u0061" + std::string(31, 'a')), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.json), c.result) << c.name;
}

TEST(Codec, DecodesWhatItEncodes) {
  crypto::Bytes all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  for (std::size_t n = 0; n <= 5; ++n) {
    // The lengths are 0, 51, 102, 153, 204 and 255, so the empty input is covered and the longest
    // part holds the bytes 0x00 to 0xFE.
    const crypto::Bytes part(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n * 50 + n));
    EXPECT_EQ(*base64_decode(base64_encode(part)), part);
    EXPECT_EQ(*hex_decode(crypto::to_hex(part)), part);
  }
  Bytes16 id{};
  // Setting only the first and last byte shows the byte order and that the zeros between them are
  // kept as digits.
  id[0] = 0xAB;
  id[15] = 0x01;
  Writer w;
  Hex16::write(w, id);
  EXPECT_EQ(w.text(), "\"ab000000000000000000000000000001\"");
  auto secret = base64_decode_secret("YWI=");
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->size(), 2U);
}

}  // namespace
}  // namespace tuq::json
