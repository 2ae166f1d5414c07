#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tuq/json/value.hpp"

namespace tuq::shell {

// A scope value, such as {"url": "https://*"}.
using ScopeValue = json::Value;

struct PermissionEntry {
  std::optional<std::uint64_t> version;
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
  std::optional<std::vector<ScopeValue>> scope_allow;
  std::optional<std::vector<ScopeValue>> scope_deny;
  std::optional<std::vector<std::uint8_t>> platforms;
  friend bool operator==(const PermissionEntry&, const PermissionEntry&) = default;
};

struct PermissionSetEntry {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;
  friend bool operator==(const PermissionSetEntry&, const PermissionSetEntry&) = default;
};

// std::string compares through char_traits<char>, which orders bytes as
// unsigned values with a prefix first: the order these maps must keep.
struct PermissionManifest {
  std::optional<PermissionSetEntry> default_set;
  std::map<std::string, PermissionEntry, std::less<>> permissions;
  std::map<std::string, PermissionSetEntry, std::less<>> permission_sets;
  std::optional<std::string> global_scope_schema;
};

using PermissionCatalogue = std::map<std::string, PermissionManifest, std::less<>>;

// "allow-"/"deny-" + the command name with "_" turned into "-".
std::string allow_identifier(std::string_view command);
std::string deny_identifier(std::string_view command);

// One command group of the shell: its manifest key ("core:window"), the short
// name pages use ("window"), its commands in byte order and its default set.
struct CoreGroup {
  std::string_view manifest_key;
  std::string_view short_name;
  std::vector<std::string_view> commands;
  std::vector<std::string_view> default_set;  // allow identifiers, stored order
};

// The nine built-in groups in catalogue order.
const std::vector<CoreGroup>& core_groups();

// The name of the shell-version command of "core:app".
inline constexpr std::string_view shell_version_command = "shell_version";

// The fourteen manifests: "__app-acl__", "core", the nine groups, "dialog",
// "opener" and "updater".
PermissionCatalogue build_permission_catalogue();

}  // namespace tuq::shell
