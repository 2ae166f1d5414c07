#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tuq/json/value.hpp"

namespace tuq::shell {

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// One window as the shell creates it. Optional members left empty mean the
// shell's own behaviour applies.
struct WindowSettings {
  std::string label;
  bool create_at_start = true;
  std::string page;  // an application page served from the asset table
  std::string title;
  Size inner_size;
  std::optional<Size> min_inner_size;
  std::optional<Size> max_inner_size;
  std::optional<std::int32_t> x;
  std::optional<std::int32_t> y;
  bool centred = false;
  std::optional<bool> prevent_overflow;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool focused = true;
  bool focusable = true;
  bool transparent = false;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool always_on_bottom = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool shadow = true;
  bool incognito = false;
  bool zoom_hotkeys = false;
  bool browser_extensions = false;
  bool secure_page_scheme = false;
  bool page_scripts_disabled = false;
  bool link_preview = true;
  bool shell_drag_and_drop = true;
  bool autofill = true;
  std::optional<std::string> user_agent;
  std::optional<std::string> data_folder;
};

struct SecuritySettings {
  std::string content_security_policy;
  std::optional<std::string> development_content_security_policy;
  bool freeze_prototype = true;
  bool forbid_policy_modification = false;
  bool asset_protocol = false;
  std::vector<std::string> asset_protocol_paths;
  bool isolation_pattern = false;
};

struct BuildSettings {
  std::string development_server;  // absolute URL, parsed while the context is built
  std::string front_end_folder;
};

struct BundleSettings {
  bool active = true;
  std::string targets;
  std::vector<std::string> icons;
};

// Plugin name to its settings as JSON; only "updater" has any: {"pubkey":
// the release-signing minisign public key file in base64, "requireSignedVersion": true}.
struct PluginSettings {
  std::map<std::string, json::Value> by_plugin;
};

struct BuiltInConfig {
  std::string product_name;
  std::string main_program_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSettings> windows;
  SecuritySettings security;
  bool tray_icon = false;
  bool global_script_object = false;
  BuildSettings build;
  BundleSettings bundle;
  PluginSettings plugins;
};

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build_metadata;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]" with no leading zeros; nullopt otherwise.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct PackageIdentity {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// The content-security-policy text every page starts from.
std::string configured_content_security_policy();

// The built-in configuration, assembled from constants.
BuiltInConfig built_in_config();

// The release-signing public key the build was configured with.
std::string updater_public_key();

}  // namespace tuq::shell
