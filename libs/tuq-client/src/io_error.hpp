#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "tuq/client/client_error.hpp"
#include "tuq/client/temporary_file.hpp"

namespace tuq::client::detail {

// A failed file operation, naming what was being done and the user's path.
inline ClientError io_error(std::string_view doing, const std::filesystem::path& path, std::error_code code) {
  return ClientError::io(code, std::string(doing) + " " + display_path(path) + ": " + code.message());
}

}  // namespace tuq::client::detail
