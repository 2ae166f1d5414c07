#pragma once

// Paths in records: read from a JSON string unchanged, written as their text.
// A path that is not UTF-8 has no JSON form and fails the whole record.

#include <filesystem>
#include <string_view>

#include "tuq/json/record.hpp"

namespace tuq::app {

inline constexpr std::string_view path_not_utf8 = "path contains invalid UTF-8 characters";

struct PathText {
  using value_type = std::filesystem::path;
  static json::Result<void> read(json::Reader& reader, std::filesystem::path& out);
  static void write(json::Writer& writer, const std::filesystem::path& value);
};

using OptionalPath = json::Optional<PathText>;

}  // namespace tuq::app
