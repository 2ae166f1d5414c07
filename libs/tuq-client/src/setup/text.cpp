#include "text.hpp"

#include <algorithm>

#include "tuq/json/text.hpp"

namespace tuq::client::text {

bool is_blank(std::string_view text) noexcept { return json::trim_white_space(text).empty(); }

bool is_hex_digit(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool all_hex(std::string_view text) noexcept { return std::ranges::all_of(text, is_hex_digit); }

}  // namespace tuq::client::text
