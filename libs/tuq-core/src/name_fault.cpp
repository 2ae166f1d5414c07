/*
 * Words the faults of file names for a person to read, so that a character nobody can see still
 * shows in the message. A character is described by its kind, its code point and, where the table
 * has one, its name; its place is given by the text before it. That text goes through shown_name,
 * which writes unseen characters as code points.
 */
#include <array>
#include <cstdio>

#include "tuq/core/name_characters.hpp"
#include "tuq/json/utf8.hpp"

namespace tuq::core {
namespace {

struct CharacterName {
  char32_t c;
  std::string_view name;
};

// Names of the characters a copied title most often brings, by code point.
constexpr std::array<CharacterName, 38> character_names{{
    {.c = 0x00A0, .name = "no-break space"},
    {.c = 0x061C, .name = "Arabic letter mark"},
    {.c = 0x1680, .name = "Ogham space mark"},
    {.c = 0x2000, .name = "en quad"},
    {.c = 0x2001, .name = "em quad"},
    {.c = 0x2002, .name = "en space"},
    {.c = 0x2003, .name = "em space"},
    {.c = 0x2004, .name = "three-per-em space"},
    {.c = 0x2005, .name = "four-per-em space"},
    {.c = 0x2006, .name = "six-per-em space"},
    {.c = 0x2007, .name = "figure space"},
    {.c = 0x2008, .name = "punctuation space"},
    {.c = 0x2009, .name = "thin space"},
    {.c = 0x200A, .name = "hair space"},
    {.c = 0x200B, .name = "zero-width space"},
    {.c = 0x200E, .name = "left-to-right mark"},
    {.c = 0x200F, .name = "right-to-left mark"},
    {.c = 0x2028, .name = "line separator"},
    {.c = 0x2029, .name = "paragraph separator"},
    {.c = 0x202A, .name = "left-to-right embedding"},
    {.c = 0x202B, .name = "right-to-left embedding"},
    {.c = 0x202C, .name = "pop directional formatting"},
    {.c = 0x202D, .name = "left-to-right override"},
    {.c = 0x202E, .name = "right-to-left override"},
    {.c = 0x202F, .name = "narrow no-break space"},
    {.c = 0x205F, .name = "medium mathematical space"},
    {.c = 0x2060, .name = "word joiner"},
    {.c = 0x2061, .name = "function application"},
    {.c = 0x2062, .name = "invisible times"},
    {.c = 0x2063, .name = "invisible separator"},
    {.c = 0x2064, .name = "invisible plus"},
    {.c = 0x2066, .name = "left-to-right isolate"},
    {.c = 0x2067, .name = "right-to-left isolate"},
    {.c = 0x2068, .name = "first strong isolate"},
    {.c = 0x2069, .name = "pop directional isolate"},
    {.c = 0x3000, .name = "ideographic space"},
    {.c = 0xFEFF, .name = "zero-width no-break space"},
    {.c = 0xE0001, .name = "language tag"},
}};

// Pads to four hex digits and grows beyond that: U+00A0, but U+E0001.
std::string code_point(char32_t c) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(c));
  return buffer;
}

}  // namespace

std::string describe_name_character(char32_t c) {
  std::string named = code_point(c);
  for (const CharacterName& row : character_names) {
    // Each code point stands in the table once, so at most one name is added.
    if (row.c == c) named += ", " + std::string(row.name);
  }
  // The order of these tests matters. Controls must go before the ASCII case, which would print
  // them raw, and tag characters before the hiding ones, which include them. A slash gives: the
  // character "/" (U+002F).
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return "a control character (" + named + ")";
  if (c >= 0xE0020 && c <= 0xE007F) return "an invisible tag character (" + named + ")";
  if (is_hiding_character(c) || is_space_character(c)) return "an invisible character (" + named + ")";
  if (c < 0x80) return "the character \"" + std::string(1, static_cast<char>(c)) + "\" (" + named + ")";
  return "the character " + named;
}

// `at` must be the byte where a character starts, or the quoted text ends in a broken sequence.
// For "ab/c" and 2 the result is: after "ab".
std::string where_in_name(std::string_view name, std::size_t at) {
  if (at == 0) return "at its start";
  return "after \"" + shown_name(name.substr(0, at)) + "\"";
}

// Spaces such as U+00A0 are not included, so shown_name leaves them as they are.
bool is_unseen_character(char32_t c) noexcept {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || is_hiding_character(c);
}

// For display only: a name that spells out "<U+200B>" looks the same as one holding that
// character.
std::string shown_name(std::string_view name) {
  std::string shown;
  shown.reserve(name.size());
  for (std::string_view rest = name; !rest.empty();) {
    char32_t c = 0;
    const std::size_t length = json::next_utf8_character(rest, c);
    if (length == 0) {
      shown += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not UTF-8
      // Drops a single byte, so each undecodable byte gets its own replacement character.
      rest.remove_prefix(1);
      continue;
    }
    if (is_unseen_character(c)) {
      shown += "<" + code_point(c) + ">";
    } else {
      shown += rest.substr(0, length);
    }
    rest.remove_prefix(length);
  }
  return shown;
}

}  // namespace tuq::core
