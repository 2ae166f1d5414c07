#pragma once

#include <optional>
#include <string>

namespace tuq::client {

// A form's optional text, trimmed of Unicode white space; blank counts as not given.
std::optional<std::string> nonblank_text(std::optional<std::string> text);

}  // namespace tuq::client
