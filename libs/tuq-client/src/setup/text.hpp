#pragma once

// Small text rules shared by the configuration, setup and helper code.

#include <string_view>

namespace tuq::client::text {

// Empty once Unicode white space is trimmed.
bool is_blank(std::string_view text) noexcept;
// True when every byte is a hex digit (of either case).
bool all_hex(std::string_view text) noexcept;

}  // namespace tuq::client::text
