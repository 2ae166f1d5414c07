#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tuq/shell/permissions.hpp"

namespace tuq::shell {

// A wildcard pattern over a whole label: "*" is any run of characters (the
// empty one too), "?" one character, "\" makes the next character literal;
// everything else, letter case included, stands for itself.
class LabelPattern {
 public:
  static std::optional<LabelPattern> compile(std::string_view text);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }
  friend bool operator==(const LabelPattern& a, const LabelPattern& b) { return a.text_ == b.text_; }

 private:
  struct Token {
    enum class Kind : std::uint8_t { literal, any_one, any_run } kind;
    char ch;
  };
  std::string text_;
  std::vector<Token> tokens_;
};

struct LocalContext {
  friend bool operator==(const LocalContext&, const LocalContext&) = default;
};
struct RemoteContext {
  LabelPattern url;
  friend bool operator==(const RemoteContext&, const RemoteContext&) = default;
};
using GrantContext = std::variant<LocalContext, RemoteContext>;

struct LocalOrigin {};
struct RemoteOrigin {
  std::string url;
};
using CallOrigin = std::variant<LocalOrigin, RemoteOrigin>;

struct CommandGrant {
  GrantContext context;
  std::vector<LabelPattern> window_labels;
  std::vector<LabelPattern> webview_labels;
  std::optional<std::uint64_t> scope_id;
  friend bool operator==(const CommandGrant&, const CommandGrant&) = default;
};

using GrantMap = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct AccessList {
  GrantMap allowed;
  GrantMap denied;
  std::map<std::uint64_t, std::vector<ScopeValue>> command_scopes;
  std::map<std::string, std::vector<ScopeValue>, std::less<>> global_scopes;
  bool app_manifest = false;
};

// The resolved list: the 72 application commands and the 92 built-in commands
// of the core default sets. nullopt only if a built-in pattern fails to parse.
std::optional<AccessList> build_access_list();

// The grants under `key` that let this call through, in list order; empty
// when the call is refused.
std::vector<CommandGrant> find_call_grants(const AccessList& list, std::string_view key, std::string_view window_label,
                                           std::string_view webview_label, const CallOrigin& origin);

// "Command " + key + " not allowed by ACL".
std::string acl_refusal_text(std::string_view key);

// The checker the shell runs on every command call from a page.
class AccessAuthority {
 public:
  AccessAuthority(PermissionCatalogue catalogue, AccessList list);

  // The collected grants, or the refusal text.
  std::expected<std::vector<CommandGrant>, std::string> check(std::string_view key, std::string_view window_label,
                                                              std::string_view webview_label,
                                                              const CallOrigin& origin) const;

  const PermissionCatalogue& catalogue() const { return catalogue_; }
  const AccessList& list() const { return list_; }

 private:
  PermissionCatalogue catalogue_;
  AccessList list_;
  mutable std::mutex mutex_;
};

}  // namespace tuq::shell
