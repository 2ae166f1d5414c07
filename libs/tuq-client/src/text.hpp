#pragma once

// Small text rules shared by the configuration, setup and helper code.

#include <string_view>

namespace tuq::client::text {

// Without leading and trailing Unicode white space (the White_Space property).
std::string_view trim(std::string_view text) noexcept;
bool is_blank(std::string_view text) noexcept;
bool is_hex_digit(char c) noexcept;
// True when every byte is a hex digit (of either case).
bool all_hex(std::string_view text) noexcept;
// A-Z as a-z; every other byte as it is.
constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace tuq::client::text
