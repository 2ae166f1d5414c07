/*
 * Answers two questions about a text with the help of the JSON and crypto helpers; an empty text
 * counts as blank and as all hex.
 */
#include "text.hpp"

#include <algorithm>

#include "tuq/crypto/bytes.hpp"
#include "tuq/json/text.hpp"

namespace tuq::client::text {

bool is_blank(std::string_view text) noexcept { return json::trim_white_space(text).empty(); }

bool all_hex(std::string_view text) noexcept { return std::ranges::all_of(text, crypto::is_hex_digit); }

}  // namespace tuq::client::text
