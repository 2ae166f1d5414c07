/*
 * Pins down the ASCII case helpers and the Unicode white-space helpers for UTF-8 text. The case
 * functions work on bytes and must leave anything outside A to Z and a to z alone, while trimming
 * has to recognise whole multi-byte sequences from both ends and leave malformed bytes in place.
 * The last test checks the white-space property itself, one code point at a time.
 */
#include <gtest/gtest.h>

#include <string>

#include "tuq/json/text.hpp"

namespace tuq::json {
namespace {

TEST(Text, LowerCaseTouchesOnlyAsciiLetters) {
  EXPECT_EQ(to_lower_ascii("Report.PDF"), "report.pdf");
  // These characters sit directly beside the letter ranges, so a range check that is off by one
  // would change them.
  EXPECT_EQ(to_lower_ascii("@[`{09"), "@[`{09");
  // UTF-8 bytes of "Ä" and a lone continuation byte stay as they are.
  EXPECT_EQ(to_lower_ascii("\xC3\x84Z\x80"), "\xC3\x84z\x80");
  EXPECT_EQ(to_lower_ascii(""), "");
}

TEST(Text, CaseInsensitiveEqualityIsAsciiOnly) {
  struct Case {
    const char* name;
    std::string a, b;
    bool equal;
  };
  // "@" and "`", "[" and "{", and the last bytes 0x84 and 0xA4 differ by exactly 0x20, as an
  // upper-case letter does from its lower-case one. Ignoring that bit without a letter check would
  // call them equal.
  const Case cases[] = {
      {"same letters", "Alice@Example.ORG", "alice@example.org", true},
      {"empty", "", "", true},
      {"different length", "abc", "abcd", false},
      {"neighbours of the letter range", "@[", "`{", false},
      {"non-ASCII bytes exact", "\xC3\x84", "\xC3\xA4", false},
      {"different letter", "abc", "abd", false},
  };
  for (const Case& c : cases) EXPECT_EQ(equal_ignoring_ascii_case(c.a, c.b), c.equal) << c.name;
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    const char* name;
    std::string text, trimmed;
  };
  // In the last case the final three bytes form U+2000 and go, while the lone 0xE2 before them
  // stays. Scanning from the end must therefore not merge a stray lead byte with the space after
  // it.
  const Case cases[] = {
      {"ASCII space and controls", " \t\r\n\v\fname \n", "name"},
      {"next line and no-break space", "\xC2\x85\xC2\xA0name\xC2\xA0", "name"},
      {"ogham, en quad, hair space", "\xE1\x9A\x80\xE2\x80\x80name\xE2\x80\x8A", "name"},
      {"line and paragraph separators", "\xE2\x80\xA8name\xE2\x80\xA9", "name"},
      {"narrow, mathematical and ideographic spaces", "\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80name\xE3\x80\x80", "name"},
      {"space inside kept", "  first  last  ", "first  last"},
      {"zero-width space is not white space", "\xE2\x80\x8Bname", "\xE2\x80\x8Bname"},
      {"byte-order mark is not white space", "\xEF\xBB\xBFname", "\xEF\xBB\xBFname"},
      {"all white space", " \xE3\x80\x80\t", ""},
      {"empty", "", ""},
      {"malformed byte kept", " \xFF ", "\xFF"},
      {"truncated sequence kept", "name \xE2\x80", "name \xE2\x80"},
      {"space after a malformed lead trimmed", "\xE2\xE2\x80\x80", "\xE2"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.name;
}

TEST(Text, WhiteSpaceIsTheUnicodeProperty) {
  // Code points are printed as numbers on failure, since most of them would be invisible.
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000', U'\u200A',
                     U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'})
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  // Several of these are direct neighbours of real white space: U+0008 precedes tab, U+000E
  // follows carriage return, U+0084 precedes U+0085 and U+200B follows U+200A.
  for (char32_t c : {U'\u0008', U'\u000E', U'\u001F', U'a', U'\u180E', U'\u200B', U'\u2060', U'\uFEFF', U'\u0084'})
    EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
}

}  // namespace
}  // namespace tuq::json
