/*
 * Checks the access rules from three sides: which window may call which command, how label
 * patterns match, and what the built-in access list and permission catalogue contain. Most gate
 * tests ask a shared, unchanged AccessAuthority; tests that need other rules alter their own list.
 * The counts and neighbouring names are fixed on purpose, so a grant or permission that is added,
 * lost or moved shows up as a failure.
 */
#include "tuq/shell/access.hpp"

#include <gtest/gtest.h>

#include "tuq/shell/commands.hpp"
#include "tuq/shell/permissions.hpp"

namespace tuq::shell {
namespace {

// Built once, on first use, and const, so no test can change the rules another one sees. The list
// is dereferenced without a check, so a list that can't be built breaks the tests that use it.
const AccessAuthority& authority() {
  static const AccessAuthority a(build_permission_catalogue(), *build_access_list());
  return a;
}

// Reduces each grant to its first window pattern. at(0) throws for a grant with no window label,
// which fails the test rather than hiding the grant.
std::vector<std::string> patterns_of(const std::vector<CommandGrant>& grants) {
  std::vector<std::string> out;
  for (const auto& g : grants) out.push_back(g.window_labels.at(0).text());
  return out;
}

// The gate, command by window: the pattern of the grant that lets the call
// through, or "" for a refusal.
TEST(AccessGate, CommandByWindowLabel) {
  // The window column covers the edges of "view-*": the star also matches nothing, so "view-"
  // passes, but "viewer-1" lacks the hyphen and "View-1" differs in case. A trailing space makes
  // "main " another label too. Command keys are just as exact, so "State" is refused.
  const struct {
    const char* key;
    const char* window;
    const char* grant;
  } cases[] = {
      {"state", "main", "main"},
      {"state", "view-1", ""},
      {"account", "main", "main"},
      {"view_check", "main", "main"},
      {"view_open", "main", "main"},
      {"view_check", "view-3", ""},
      {"view_open", "view-3", ""},
      {"pick", "view-3", ""},
      {"send", "view-3", ""},
      {"reveal", "main", "main"},
      {"reveal", "view-12", "view-*"},
      {"view_page", "main", ""},
      {"view_page", "view-1", "view-*"},
      {"view_info", "view-18446744073709551615", "view-*"},
      {"view_close", "view-", "view-*"},
      {"view_save", "view-2", "view-*"},
      {"view_share", "view-2", "view-*"},
      {"view_share", "main", ""},
      {"view_info", "viewer-1", ""},
      {"view_info", "View-1", ""},
      {"state", "Main", ""},
      {"state", "main ", ""},
      {"State", "main", ""},
      {"no_such_command", "main", ""},
      {"", "main", ""},
      {"plugin:event|listen", "main", "main"},
      {"plugin:event|listen", "view-1", ""},
      {"plugin:app|version", "main", "main"},
      {"plugin:app|shell_version", "main", "main"},
      {"plugin:app|exit", "main", ""},
      {"plugin:window|title", "main", "main"},
      {"plugin:window|set_title", "main", ""},
      {"plugin:window|toggle_maximize", "main", ""},
      {"plugin:window|internal_toggle_maximize", "main", "main"},
      {"plugin:webview|create_webview_window", "main", ""},
      {"plugin:opener|open_url", "main", ""},
      {"plugin:opener|reveal_item_in_dir", "main", ""},
      {"plugin:dialog|open", "main", ""},
      {"plugin:updater|check", "main", ""},
      {"plugin:updater|check", "view-1", ""},
  };
  for (const auto& c : cases) {
    // The same label serves as window and webview label. The built-in grants name no webview
    // labels, so the window label decides.
    const auto result = authority().check(c.key, c.window, c.window, LocalOrigin{});
    if (*c.grant == '\0') {
      ASSERT_FALSE(result) << c.key << " from " << c.window;
      EXPECT_EQ(result.error(), std::string("Command ") + c.key + " not allowed by ACL");
    } else {
      ASSERT_TRUE(result) << c.key << " from " << c.window;
      // The whole list is compared, so exactly one grant must come back. "reveal" has two grants,
      // for main and for "view-*", and each window gets just the one that matches it.
      EXPECT_EQ(patterns_of(*result), std::vector<std::string>{c.grant}) << c.key;
    }
  }
}

// Tries each command that has a grant, so a new grant that reaches viewer windows lengthens the
// list and fails here. Names are collected in the order the allowed list keeps them.
TEST(AccessGate, ViewerWindowsReachExactlySixCommands) {
  std::vector<std::string> reachable;
  for (const auto& [key, grants] : authority().list().allowed) {
    if (authority().check(key, "view-4", "view-4", LocalOrigin{})) reachable.push_back(key);
  }
  EXPECT_EQ(reachable,
            (std::vector<std::string>{"reveal", "view_close", "view_info", "view_page", "view_save", "view_share"}));
  std::size_t main_reachable = 0;
  for (const auto& [key, grants] : authority().list().allowed) {
    if (authority().check(key, "main", "main", LocalOrigin{})) ++main_reachable;
  }
  // Together with the six above this accounts for the whole list: 163 + 6 - 1 = 168 keys, as
  // "reveal" is open to both kinds of window.
  EXPECT_EQ(main_reachable, 163u);
}

// The built-in grants are all for local pages, so a remote origin finds none even with the label
// "main". The refusal reads the same as for a command that doesn't exist.
TEST(AccessGate, RemotePagesFindNoGrant) {
  const auto result = authority().check("state", "main", "main", RemoteOrigin{"https://example.com/"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Command state not allowed by ACL");
}

TEST(AccessGate, ADenialRefusesFromEveryWindow) {
  auto list = *build_access_list();
  // The denial names a window called "nobody", yet it refuses the call from main: for a denial the
  // origin counts and the label doesn't. "whoami" has no denial at this point and still passes.
  list.denied["state"].push_back(CommandGrant{LocalContext{}, {*LabelPattern::compile("nobody")}, {}, {}});
  EXPECT_TRUE(find_call_grants(list, "state", "main", "main", LocalOrigin{}).empty());
  EXPECT_FALSE(find_call_grants(list, "whoami", "main", "main", LocalOrigin{}).empty());
  // A remote-only denial leaves local calls alone.
  list.denied["whoami"].push_back(CommandGrant{RemoteContext{*LabelPattern::compile("https://*")}, {}, {}, {}});
  EXPECT_FALSE(find_call_grants(list, "whoami", "main", "main", LocalOrigin{}).empty());
}

// One grant names the window "main" and the webview "side". A match on either label is enough to
// find it, and a call that matches neither finds nothing.
TEST(AccessGate, WebviewLabelsAreTriedBeforeWindowLabels) {
  AccessList list;
  list.allowed["x"].push_back(
      CommandGrant{LocalContext{}, {*LabelPattern::compile("main")}, {*LabelPattern::compile("side")}, {}});
  EXPECT_EQ(find_call_grants(list, "x", "other", "side", LocalOrigin{}).size(), 1u);
  EXPECT_EQ(find_call_grants(list, "x", "main", "other", LocalOrigin{}).size(), 1u);
  EXPECT_TRUE(find_call_grants(list, "x", "other", "other", LocalOrigin{}).empty());
}

// view_page is refused for main under the normal list and passes here once the flag is off. The
// two other calls show the limits: plugin commands still need a grant, and remote pages are still
// refused.
TEST(AccessGate, WithoutTheAppManifestFlagLocalAppCommandsPass) {
  auto list = *build_access_list();
  list.app_manifest = false;
  const AccessAuthority open(build_permission_catalogue(), std::move(list));
  EXPECT_TRUE(open.check("view_page", "main", "main", LocalOrigin{}));
  EXPECT_FALSE(open.check("plugin:window|set_title", "main", "main", LocalOrigin{}));
  EXPECT_FALSE(open.check("view_page", "main", "main", RemoteOrigin{"https://x/"}));
}

TEST(LabelPattern, Matching) {
  // Patterns must cover the whole label, so "main" matches neither "main2" nor "mai". "?" stands
  // for exactly one character, so "a?c" fails on "ac". The C++ text "a\\*" is the pattern a\*, in
  // which the backslash makes the star an ordinary character.
  const struct {
    const char* pattern;
    const char* label;
    bool matches;
  } cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main2", false},
      {"main", "mai", false},
      {"view-*", "view-", true},
      {"view-*", "view-7", true},
      {"view-*", "view-+7", true},
      {"view-*", "VIEW-7", false},
      {"view-*", "viewer", false},
      {"view-*", "viewer-1", false},
      {"*", "", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "abcb", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a\\*", "a*", true},
      {"a\\*", "ab", false},
      {"**x", "yyx", true},
  };
  for (const auto& c : cases) {
    const auto p = LabelPattern::compile(c.pattern);
    ASSERT_TRUE(p) << c.pattern;
    EXPECT_EQ(p->matches(c.label), c.matches) << c.pattern << " vs " << c.label;
  }
  // These don't compile at all: an empty pattern, a backslash with nothing after it, and bracket
  // or brace groups.
  for (const char* refused : {"", "a\\", "[ab]", "{a,b}"}) EXPECT_FALSE(LabelPattern::compile(refused)) << refused;
}

TEST(AccessList, ShapeAndOrder) {
  const auto& allowed = authority().list().allowed;
  EXPECT_EQ(allowed.size(), 168u);
  std::size_t grants = 0;
  for (const auto& [key, list] : allowed) {
    grants += list.size();
    for (const auto& g : list) {
      // The other tests lean on this shape: patterns_of reads the first window label, and the
      // remote test needs each grant to be local.
      EXPECT_TRUE(std::holds_alternative<LocalContext>(g.context));
      EXPECT_EQ(g.window_labels.size(), 1u);
      EXPECT_TRUE(g.webview_labels.empty());
      EXPECT_FALSE(g.scope_id);
    }
  }
  // One more than the 168 keys, because "reveal" holds two grants, listed in the next check.
  EXPECT_EQ(grants, 169u);
  EXPECT_EQ(patterns_of(allowed.at("reveal")), (std::vector<std::string>{"main", "view-*"}));
  EXPECT_TRUE(authority().list().denied.empty());
  EXPECT_TRUE(authority().list().app_manifest);

  std::vector<std::string> keys;
  for (const auto& [key, list] : allowed) keys.push_back(key);
  // Gives the key that follows in list order, or an empty string after the last one. The key asked
  // for must be in the list.
  const auto next_of = [&](const std::string& key) {
    const auto it = std::find(keys.begin(), keys.end(), key);
    return it + 1 == keys.end() ? std::string() : *(it + 1);
  };
  // The pairs sit where byte order is easy to get wrong. A shorter name comes before a longer one
  // that starts with it, as with "open" and "open_document", and "_" sorts before lower-case
  // letters, so "set_presence" precedes "setup_save".
  EXPECT_EQ(next_of("pick"), "plugin:app|bundle_type");
  EXPECT_EQ(next_of("plugin:window|title"), "policies");
  EXPECT_EQ(next_of("open"), "open_document");
  EXPECT_EQ(next_of("set_presence"), "setup_save");
  EXPECT_EQ(next_of("plugin:menu|set_as_window_menu"), "plugin:menu|set_as_windows_menu_for_nsapp");
  EXPECT_EQ(keys.back(), "work_shown");
  // This leaves 168 - 92 = 76 commands of the application itself, which agrees with the 152
  // entries, an allow and a deny for each, in the "__app-acl__" manifest.
  EXPECT_EQ(std::count_if(keys.begin(), keys.end(), [](const auto& k) { return k.starts_with("plugin:"); }), 92);
}

// Fixes the manifest names and their order, then the size of each manifest and of its default set.
TEST(PermissionCatalogue, ManifestsInOrder) {
  const auto catalogue = build_permission_catalogue();
  std::vector<std::string> keys;
  for (const auto& [key, m] : catalogue) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"__app-acl__", "core", "core:app", "core:event", "core:image", "core:menu",
                                            "core:path", "core:resources", "core:tray", "core:webview", "core:window",
                                            "dialog", "opener", "updater"}));
  // Most manifests have an even count, from allow and deny pairs. "opener" has 7 because
  // "allow-default-urls" has no deny partner.
  const struct {
    const char* key;
    std::size_t permissions;
    std::size_t default_members;  // SIZE_MAX: no default set
  } sizes[] = {
      {"__app-acl__", 152, SIZE_MAX},
      {"core", 0, 9},
      {"core:app", 32, 8},
      {"core:event", 8, 4},
      {"core:image", 10, 5},
      {"core:menu", 44, 22},
      {"core:path", 16, 8},
      {"core:resources", 2, 1},
      {"core:tray", 24, 12},
      {"core:webview", 36, 4},
      {"core:window", 158, 28},
      {"dialog", 10, 3},
      {"opener", 7, 3},
      {"updater", 8, 4},
  };
  for (const auto& s : sizes) {
    const auto& m = catalogue.at(s.key);
    EXPECT_EQ(m.permissions.size(), s.permissions) << s.key;
    if (s.default_members == SIZE_MAX) {
      EXPECT_FALSE(m.default_set) << s.key;
    } else {
      ASSERT_TRUE(m.default_set) << s.key;
      EXPECT_EQ(m.default_set->identifier, "default");
      EXPECT_EQ(m.default_set->description, "");
      EXPECT_EQ(m.default_set->permissions.size(), s.default_members) << s.key;
      for (const auto& member : m.default_set->permissions) {
        // "core" has no permissions of its own; its default set has members such as
        // "core:path:default" that name the sets of other manifests, so they can't be looked up
        // here.
        if (std::string_view(s.key) != "core") {
          EXPECT_TRUE(m.permissions.contains(member)) << member;
        }
      }
    }
    EXPECT_TRUE(m.permission_sets.empty());
    EXPECT_FALSE(m.global_scope_schema);
  }
}

TEST(PermissionCatalogue, EntriesFollowTheAllowDenyRule) {
  const auto catalogue = build_permission_catalogue();
  const auto& app = catalogue.at("__app-acl__").permissions;
  EXPECT_EQ(app.begin()->first, "allow-account");
  EXPECT_EQ(app.rbegin()->first, "deny-work-shown");
  // Signed, because it is used as an iterator offset. Identifiers are sorted, so all the allow
  // entries come before the deny entries: with 76 commands, index 75 is the last allow and index
  // 76 the first deny.
  const auto commands = static_cast<std::ptrdiff_t>(app_commands.size());
  EXPECT_EQ(app.size(), 2 * app_commands.size());
  EXPECT_EQ(std::next(app.begin(), commands - 1)->first, "allow-work-shown");
  EXPECT_EQ(std::next(app.begin(), commands)->first, "deny-account");
  // Identifiers use hyphens where command names use underscores. The dialog rows show that an
  // identifier needn't name its command: "allow-ask" and "allow-confirm" both allow "message".
  // "allow-default-urls" allows no command and carries just a scope.
  const struct {
    const char* manifest;
    const char* id;
    std::vector<std::string> allowed;
    std::vector<std::string> denied;
  } cases[] = {
      {"__app-acl__", "allow-set-check-updates", {"set_check_updates"}, {}},
      {"__app-acl__", "deny-whoami", {}, {"whoami"}},
      {"__app-acl__", "allow-open", {"open"}, {}},
      {"__app-acl__", "allow-open-document", {"open_document"}, {}},
      {"__app-acl__", "deny-discard-pending-encryption-key", {}, {"discard_pending_encryption_key"}},
      {"core:event", "allow-emit-to", {"emit_to"}, {}},
      {"core:event", "deny-emit-to", {}, {"emit_to"}},
      {"core:resources", "deny-close", {}, {"close"}},
      {"core:window", "allow-set-visible-on-all-workspaces", {"set_visible_on_all_workspaces"}, {}},
      {"dialog", "allow-ask", {"message"}, {}},
      {"dialog", "allow-confirm", {"message"}, {}},
      {"dialog", "deny-confirm", {}, {"message"}},
      {"opener", "allow-default-urls", {}, {}},
  };
  for (const auto& c : cases) {
    const auto& entry = catalogue.at(c.manifest).permissions.at(c.id);
    EXPECT_EQ(entry.identifier, c.id);
    EXPECT_EQ(entry.commands_allowed, c.allowed) << c.id;
    EXPECT_EQ(entry.commands_denied, c.denied) << c.id;
    EXPECT_FALSE(entry.version || entry.description || entry.scope_deny || entry.platforms) << c.id;
  }
  // An identifier that keeps the command's underscore must not exist.
  EXPECT_FALSE(catalogue.at("__app-acl__").permissions.contains("allow-account_name"));
  EXPECT_FALSE(catalogue.at("opener").permissions.contains("deny-default-urls"));
  for (const auto& [key, manifest] : catalogue) {
    for (const auto& [id, entry] : manifest.permissions) {
      if (id != "allow-default-urls") {
        EXPECT_FALSE(entry.scope_allow) << key << " " << id;
      }
    }
  }
}

TEST(PermissionCatalogue, DefaultSetsKeepTheirOwnOrder) {
  const auto catalogue = build_permission_catalogue();
  // Returns a copy, so the list stays usable apart from the catalogue. The manifest must have a
  // default set, which "__app-acl__" doesn't.
  const auto members = [&](const char* key) { return catalogue.at(key).default_set->permissions; };
  EXPECT_EQ(members("core").front(), "core:path:default");
  EXPECT_EQ(members("core").back(), "core:tray:default");
  // The default set starts with "allow-new" although the sorted permissions start with
  // "allow-append", so sorting the default sets would break this test.
  EXPECT_EQ(members("core:menu").front(), "allow-new");
  EXPECT_EQ(members("core:menu").back(), "allow-set-icon");
  EXPECT_EQ(catalogue.at("core:menu").permissions.begin()->first, "allow-append");
  EXPECT_EQ(catalogue.at("core:app").permissions.begin()->first, "allow-app-hide");
  EXPECT_EQ(catalogue.at("core:tray").permissions.begin()->first, "allow-get-by-id");
  EXPECT_EQ(catalogue.at("core:tray").permissions.rbegin()->first, "deny-set-visible");
  EXPECT_EQ(members("core:app")[2], "allow-shell-version");
  EXPECT_EQ(members("dialog"), (std::vector<std::string>{"allow-message", "allow-save", "allow-open"}));
  EXPECT_EQ(members("updater").back(), "allow-download-and-install");
  EXPECT_EQ(catalogue.at("opener").permissions.begin()->first, "allow-default-urls");
  const auto& urls = *catalogue.at("opener").permissions.at("allow-default-urls").scope_allow;
  // Fatal on purpose: the loop below indexes four entries.
  ASSERT_EQ(urls.size(), 4u);
  const char* expected[] = {"mailto:*", "tel:*", "http://*", "https://*"};
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_EQ(json::to_json(urls[i]), "{\"url\":\"" + std::string(expected[i]) + "\"}");
}

}  // namespace
}  // namespace tuq::shell
