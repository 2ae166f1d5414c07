#pragma once

// The application's own state files ("desktop.json", "history.json"): read
// whole, rewritten whole by atomic replace, and kept aside when damaged.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tuq/client/client_error.hpp"

namespace tuq::app::state_file {

// The file's bytes; nothing when it is missing or cannot be read.
std::optional<std::string> read_text(const std::filesystem::path& path);

// A file that cannot be read as its record is renamed to its damaged-copy
// name (replacing an older copy) and reported on standard error; a failure
// to rename is reported too and changes nothing.
void set_damaged_file_aside(const std::filesystem::path& path, std::string_view reason);

std::expected<void, client::ClientError> replace(const std::filesystem::path& path, std::string_view text);

}  // namespace tuq::app::state_file
