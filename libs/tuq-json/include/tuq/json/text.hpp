#pragma once

// Text rules every layer shares: the case of ASCII letters (names, hosts,
// extensions and hex compared the way their formats compare them, whatever
// the process's locale) and Unicode white space around typed text.

#include <string>
#include <string_view>

namespace tuq::json {

// A-Z to a-z; every other byte as it is.
constexpr char to_lower_ascii(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string to_lower_ascii(std::string_view text);
// a-z to A-Z; every other byte as it is.
constexpr char to_upper_ascii(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Equal apart from the case of A-Z; every other byte compared exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept;

// The White_Space property.
bool is_white_space(char32_t c) noexcept;
// The text without white space at either end. A byte that does not begin a
// well-formed UTF-8 sequence is not white space.
std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace tuq::json
