#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tuq/shell/access.hpp"
#include "tuq/shell/assets.hpp"
#include "tuq/shell/config.hpp"

namespace tuq::shell {

struct RgbaImage {
  std::vector<std::uint8_t> pixels;  // 4 bytes a pixel, row by row
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Loads the program's icon at a size; the platform supplies it.
using IconLoader = std::function<std::expected<RgbaImage, std::string>(std::uint32_t width, std::uint32_t height)>;

// Everything the shell starts from, built once before the first window.
struct ShellContext {
  BuiltInConfig config;
  PackageIdentity package;
  std::optional<std::vector<std::uint8_t>> app_icon;
  std::optional<RgbaImage> default_window_icon;
  std::unique_ptr<AccessAuthority> authority;
  AssetTable assets;
  std::optional<std::vector<std::string>> plugin_global_scripts;
  bool isolation_pattern = false;
};

// Fills the context from the built-in constants. nullopt when a constant that
// must parse does not; the icon's failure only logs a warning.
// `icon_size` is the platform's icon size; zero or less means 32.
std::optional<ShellContext> build_shell_context(AssetTable assets, const IconLoader& load_icon, std::int32_t icon_size);

enum class ContextThreadError { thread_not_started, builder_failed };

// Runs the builder on a thread of its own with an 8 MiB stack and waits.
std::expected<ShellContext, ContextThreadError> build_shell_context_on_thread(AssetTable assets, IconLoader load_icon,
                                                                              std::int32_t icon_size,
                                                                              std::string* system_reason);

}  // namespace tuq::shell
