#pragma once

// The few Unicode facts the input checks and the registry's e-mail comparison
// need: code points of UTF-8 text, case and letter classes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tuq::protocol::unicode {

// The code points of the text; a byte that does not begin a well-formed
// sequence counts as one code point of its own (U+FFFD), so that counts and
// scans never stop early on bad input.
std::vector<char32_t> decode(std::string_view text);
// False when any byte is not part of a well-formed sequence.
bool is_well_formed(std::string_view text);
std::string encode(const std::vector<char32_t>& code_points);

// Simple lower-case mapping and the Alphabetic-or-Numeric class, by the C
// library's Unicode tables.
char32_t to_lower(char32_t c) noexcept;
bool is_alphanumeric(char32_t c) noexcept;

}  // namespace tuq::protocol::unicode
