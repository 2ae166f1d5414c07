#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tuq::client {

// The text without Unicode white space (the White_Space property) at either end.
std::string_view trim_white_space(std::string_view text) noexcept;

// A form's optional text, trimmed of Unicode white space; blank counts as not given.
std::optional<std::string> nonblank_text(std::optional<std::string> text);

}  // namespace tuq::client
