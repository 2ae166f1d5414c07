#pragma once

// "config.toml": the text form of ClientConfig. The reader maps the root table
// onto the record without validating it (validate_config does that); the
// writer lays the file out in one fixed form.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tuq/client/setup/config.hpp"

namespace tuq::client {

// A failure of the TOML reader or writer.
struct TomlError {
  struct Location {
    std::size_t line = 0;    // from 1
    std::size_t column = 0;  // from 1
  };
  // "missing field `org_id`", "duplicate key", "invalid type: integer `1`, expected a boolean", ...
  std::string reason;
  std::optional<Location> location;
  // "TOML parse error at line L, column C", the line with a marker, then the
  // reason; the reason alone when the reader knows no place.
  std::string text;
};

std::expected<ClientConfig, TomlError> read_client_config_toml(std::string_view text);
// Fails only for a default_output_dir that is not UTF-8.
std::expected<std::string, TomlError> write_client_config_toml(const ClientConfig& config);

}  // namespace tuq::client
