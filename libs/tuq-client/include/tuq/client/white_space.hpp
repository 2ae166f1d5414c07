#pragma once

#include <string_view>

namespace tuq::client {

// The text without Unicode white space (the White_Space property) at either end.
std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace tuq::client
