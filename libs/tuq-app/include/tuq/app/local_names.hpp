#pragma once

// The names under which this computer knows protected files: artifact id (32
// lower-case hex digits) to file name, "history.json" beside "config.toml".
// The service knows files by id only.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tuq/json/record.hpp"

namespace tuq::app {

inline constexpr std::size_t max_local_names = 5000;

struct LocalNames {
  std::map<std::string, std::string> names;  // in the byte order of the ids
  friend bool operator==(const LocalNames&, const LocalNames&) = default;
};

json::RecordDescriptor<LocalNames> describe(json::Tag<LocalNames>);

// "history.json" beside the configuration file.
std::filesystem::path history_path(const std::filesystem::path& config);

json::Result<LocalNames> parse_local_names_json(std::string_view text);

// Never fails: a missing or unreadable file gives the empty map; a damaged one
// too, after it was moved aside to "history.json.damaged".
LocalNames load_local_names(const std::filesystem::path& path);

// Records the pair (with 5,000 names or more, the smallest id goes first) and
// rewrites the file; a failed write is dropped and the map stays ahead of it.
void put_local_name(LocalNames& names, const std::filesystem::path& path, std::string_view artifact_id,
                    std::string_view file_name);

// Exact lookup: the same id in upper case finds nothing.
std::optional<std::string> local_name_for(const LocalNames& names, std::string_view artifact_id);

}  // namespace tuq::app
