/*
 * Works out where the configuration, its session file and the output folder live, reading
 * variables only through the lookup passed in. A path named by the caller wins, then the variable
 * under env_config, then the per-user folder, and the session file is placed beside whichever was
 * chosen. No path is checked for existence.
 */
#include "tuq/client/setup/locations.hpp"

namespace tuq::client {
namespace {

namespace fs = std::filesystem;

// An absolute path from a variable, or nothing.
std::optional<fs::path> absolute_folder(const Environment& env, std::string_view name) {
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  fs::path path(*value);
  // A relative value would depend on the working directory, so it counts as unset:
  // XDG_CONFIG_HOME=conf falls through to HOME.
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace

fs::path sibling_file(const fs::path& config, std::string_view name) {
  // With "conf/" there is no last name to replace, and "a/.." names a folder, so both get the name
  // appended: a/../name, not a/name.
  if (!config.has_filename() || config.filename() == "..") return config / name;
  fs::path sibling = config;
  sibling.replace_filename(name);
  return sibling;
}

std::expected<fs::path, ClientError> config_folder(const Environment& env) {
  if (auto xdg = absolute_folder(env, "XDG_CONFIG_HOME")) return *xdg / config_folder_name;
  if (auto home = absolute_folder(env, "HOME")) return *home / ".config" / config_folder_name;
  return std::unexpected(ClientError::config("cannot determine config directory"));
}

std::expected<ConfigPaths, ClientError> resolve_config_paths(const std::optional<fs::path>& named,
                                                             const Environment& env) {
  fs::path config;
  if (named) {
    config = *named;
  } else if (auto from_env = env(env_config)) {
    config = fs::path(*from_env);
  } else {
    auto folder = config_folder(env);
    if (!folder) return std::unexpected(std::move(folder.error()));
    config = *folder / config_file_name;
  }
  fs::path session = sibling_file(config, session_file_name);
  return ConfigPaths{.config = std::move(config), .session = std::move(session)};
}

std::expected<fs::path, ClientError> home_output_folder(const Environment& env) {
  if (auto home = absolute_folder(env, "HOME")) return *home / output_folder_name;
  return std::unexpected(ClientError::config("cannot determine home directory"));
}

}  // namespace tuq::client
