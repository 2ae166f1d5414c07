#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tuq::json {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept;

// Length of the well-formed UTF-8 sequence at the start of `rest`, with its code
// point; 0 when the bytes there are not one (or `rest` is empty).
std::size_t next_utf8_character(std::string_view rest, char32_t& code_point) noexcept;

// The text with U+FFFD in place of each byte that does not start a
// well-formed sequence: bytes from outside (a path, a URL) shown as text.
std::string with_replacement_characters(std::string_view text);

}  // namespace tuq::json
