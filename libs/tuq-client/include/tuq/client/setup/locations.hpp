#pragma once

// Where the client keeps its state: the configuration folder with
// "config.toml" and, beside it, "session.json" (and the application's
// "desktop.json" and "history.json"); and the default folder for opened files.
//
// On Linux the configuration folder is "tuq" under $XDG_CONFIG_HOME (when it
// is an absolute path) or under ~/.config; opened files go to ~/TUQ.

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "tuq/client/client_error.hpp"
#include "tuq/client/setup/environment.hpp"

namespace tuq::client {

struct ConfigPaths {
  std::filesystem::path config;
  std::filesystem::path session;  // "session.json" beside `config`
  friend bool operator==(const ConfigPaths&, const ConfigPaths&) = default;
};

inline constexpr std::string_view config_file_name = "config.toml";
inline constexpr std::string_view session_file_name = "session.json";
inline constexpr std::string_view prefs_file_name = "desktop.json";
inline constexpr std::string_view local_names_file_name = "history.json";
inline constexpr std::string_view work_notes_file_name = "unfinished-work";
inline constexpr std::string_view config_folder_name = "tuq";
inline constexpr std::string_view output_folder_name = "TUQ";

// The caller's path, else TUQ_CONFIG (any value, the empty one included),
// else "config.toml" in the per-user configuration folder. Nothing on disk is
// looked at.
std::expected<ConfigPaths, ClientError> resolve_config_paths(const std::optional<std::filesystem::path>& named,
                                                             const Environment& env = process_environment());

// The file beside `config` with the given name: its last component replaced,
// or the name appended when there is no file-name component.
std::filesystem::path sibling_file(const std::filesystem::path& config, std::string_view name);

// The per-user configuration folder; Config "cannot determine config directory"
// without an absolute $XDG_CONFIG_HOME or $HOME.
std::expected<std::filesystem::path, ClientError> config_folder(const Environment& env = process_environment());

// "TUQ" in the home folder, neither created nor checked; Config "cannot
// determine home directory" without an absolute $HOME.
std::expected<std::filesystem::path, ClientError> home_output_folder(const Environment& env = process_environment());

}  // namespace tuq::client
