#pragma once

#include <optional>
#include <string_view>

namespace tuq::client {

// The one rule every name inside an archive of a protected file keeps, so that
// a name written on one computer can be created, and stays inside its folder,
// on every other. Gives nothing for an acceptable name, else the reason. The
// name is UTF-8 with "/" between components; callers refuse other bytes first.
std::optional<std::string_view> check_entry_name(std::string_view name) noexcept;

}  // namespace tuq::client
