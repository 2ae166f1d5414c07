/*
 * Builds the catalogue of permissions that can be granted, one manifest for each key. Most entries
 * are made in pairs from a command name, one allowing it and one denying it, and a manifest's
 * default set then refers to entries by identifier. The core groups are held in one table, which
 * the access list reads as well, so a change there alters both what can be granted and what the
 * main window may call. The dialog and opener manifests are put together by hand because some of
 * their entries do not match one command each.
 */
#include <algorithm>

#include "tuq/shell/commands.hpp"
#include "tuq/shell/permissions.hpp"

namespace tuq::shell {

namespace {

// Replaces every underscore, so "reveal_item_in_dir" becomes "reveal-item-in-dir". Two commands
// that differ only in underscore against hyphen would end up with one identifier.
std::string kebab(std::string_view command) {
  std::string name(command);
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

// The identifier takes the hyphenated form while the command keeps its own spelling: "open_url"
// gives "allow-open-url" with "open_url" in commands_allowed. Both spellings matter, since default
// sets refer to the first and the rule itself holds the second.
PermissionEntry allow_entry(std::string_view command) {
  PermissionEntry e;
  e.identifier = allow_identifier(command);
  e.commands_allowed.emplace_back(command);
  return e;
}

// Mirror of allow_entry: the command goes into commands_denied and commands_allowed stays
// untouched.
PermissionEntry deny_entry(std::string_view command) {
  PermissionEntry e;
  e.identifier = deny_identifier(command);
  e.commands_denied.emplace_back(command);
  return e;
}

// Files an entry under its own identifier, so the identifier must be final before the call. A
// second entry with the same identifier replaces the first without notice.
void insert(std::map<std::string, PermissionEntry, std::less<>>& map, PermissionEntry entry) {
  // Copied out first because the entry, identifier included, is moved from in the next statement.
  std::string key = entry.identifier;
  map.insert_or_assign(std::move(key), std::move(entry));
}

// Allow entries of every command in order, then deny entries in the same order.
template <typename Names>
std::map<std::string, PermissionEntry, std::less<>> rule_permissions(const Names& commands) {
  // The map sorts by identifier, so the order of insertion does not show when it is walked. The
  // prefixes keep a command's two entries apart, and a name listed twice still yields one pair.
  std::map<std::string, PermissionEntry, std::less<>> map;
  for (std::string_view c : commands) insert(map, allow_entry(c));
  for (std::string_view c : commands) insert(map, deny_entry(c));
  return map;
}

// Copies the names as given and does not check that they exist. A misspelt member therefore goes
// unnoticed here; for the core groups it surfaces in build_access_list, which then returns
// nullopt.
PermissionSetEntry default_set(const std::vector<std::string_view>& members) {
  PermissionSetEntry set;
  set.identifier = "default";
  for (auto m : members) set.permissions.emplace_back(m);
  return set;
}

// Takes its names from app_commands, the same table build_access_list walks, so a command added
// there gets its allow and deny entries without a change here. No default set is given.
PermissionManifest app_manifest() {
  std::vector<std::string_view> names;
  for (const auto& c : app_commands) names.push_back(c.name);
  PermissionManifest m;
  m.permissions = rule_permissions(names);
  return m;
}

// Holds no permissions of its own, only a default set made of other default sets. Each member is a
// group's manifest_key followed by ":default", as "core:window:default" for "core:window". The
// list is written out separately from core_groups(), so a new group has to be added in both places
// to be part of the core default.
PermissionManifest core_manifest() {
  PermissionManifest m;
  m.default_set = default_set({"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
                               "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
                               "core:tray:default"});
  return m;
}

// "ask" and "confirm" are further names for the "message" command, not commands themselves.
// Granting "allow-ask" thus allows everything that "message" can do, and "deny-ask" denies
// "message" as a whole.
PermissionManifest dialog_manifest() {
  PermissionManifest m;
  auto ask = allow_entry("message");
  // Must be renamed before insert, which takes the key from the identifier. Left as built, the
  // ask, confirm and message entries would all be "allow-message" and collapse into one.
  ask.identifier = "allow-ask";
  auto confirm = allow_entry("message");
  confirm.identifier = "allow-confirm";
  auto deny_ask = deny_entry("message");
  deny_ask.identifier = "deny-ask";
  auto deny_confirm = deny_entry("message");
  deny_confirm.identifier = "deny-confirm";
  insert(m.permissions, std::move(ask));
  insert(m.permissions, std::move(confirm));
  insert(m.permissions, allow_entry("message"));
  insert(m.permissions, allow_entry("open"));
  insert(m.permissions, allow_entry("save"));
  insert(m.permissions, std::move(deny_ask));
  insert(m.permissions, std::move(deny_confirm));
  insert(m.permissions, deny_entry("message"));
  insert(m.permissions, deny_entry("open"));
  insert(m.permissions, deny_entry("save"));
  // The ask and confirm names can be left out, since "allow-message" already covers the command
  // they stand for.
  m.default_set = default_set({"allow-message", "allow-save", "allow-open"});
  return m;
}

// Besides the usual pairs, this manifest has an entry that carries a scope and no command.
// "allow-default-urls" says which addresses are meant but allows no call by itself, which is why
// the default set names it next to "allow-open-url".
PermissionManifest opener_manifest() {
  PermissionManifest m;
  PermissionEntry urls;
  urls.identifier = "allow-default-urls";
  // Given an empty list first, because the loop below appends through it.
  urls.scope_allow = std::vector<ScopeValue>{};
  // Each pattern becomes an object with one member, such as {"url": "mailto:*"}.
  for (const char* url : {"mailto:*", "tel:*", "http://*", "https://*"}) {
    json::Object value;
    value.push_back({"url", json::Value(url)});
    urls.scope_allow->push_back(json::Value(std::move(value)));
  }
  insert(m.permissions, std::move(urls));
  const std::vector<std::string_view> commands{"open_path", "open_url", "reveal_item_in_dir"};
  for (auto c : commands) insert(m.permissions, allow_entry(c));
  for (auto c : commands) insert(m.permissions, deny_entry(c));
  // "allow-open-path" is not a member: the entry exists above and can be granted by name, but the
  // default set does not bring it in.
  m.default_set = default_set({"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"});
  return m;
}

PermissionManifest updater_manifest() {
  PermissionManifest m;
  // Commands are listed with underscores and default members with hyphens, so
  // "download_and_install" here answers to "allow-download-and-install" below.
  m.permissions =
      rule_permissions(std::vector<std::string_view>{"check", "download", "download_and_install", "install"});
  // All four commands are in the default set, so taking the default grants the whole update
  // sequence, installing included.
  m.default_set = default_set({"allow-check", "allow-download", "allow-install", "allow-download-and-install"});
  return m;
}

}  // namespace

// The one place where allow identifiers are formed. The entries here and the lookup in
// build_access_list both go through it, while the default sets spell the result out as literals,
// so a change to the format has to be carried into those by hand.
std::string allow_identifier(std::string_view command) { return "allow-" + kebab(command); }
std::string deny_identifier(std::string_view command) { return "deny-" + kebab(command); }

// Each group lists its commands in their own spelling and its default_set as full allow
// identifiers. A default_set member must match a command of the same group; one that does not
// makes build_access_list fail for the entire program, not just for that group. Commands outside
// default_set still get allow and deny entries but no place in the access list.
const std::vector<CoreGroup>& core_groups() {
  // Built on the first call and kept until the program ends, so callers may hold on to the
  // reference. In the app group, shell_version_command has to convert to "allow-shell-version",
  // because the default set names it by that literal.
  static const std::vector<CoreGroup> groups{
      {.manifest_key = "core:app",
       .short_name = "app",
       .commands = {"app_hide", "app_show", "bundle_type", "default_window_icon", "exit",
                    "fetch_data_store_identifiers", "identifier", "name", "register_listener", "remove_data_store",
                    "remove_listener", "set_app_theme", "set_dock_visibility", shell_version_command,
                    "supports_multiple_windows", "version"},
       .default_set = {"allow-version", "allow-name", "allow-shell-version", "allow-identifier", "allow-bundle-type",
                       "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"}},
      {.manifest_key = "core:event",
       .short_name = "event",
       .commands = {"emit", "emit_to", "listen", "unlisten"},
       .default_set = {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
      {.manifest_key = "core:image",
       .short_name = "image",
       .commands = {"from_bytes", "from_path", "new", "rgba", "size"},
       .default_set = {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
      {.manifest_key = "core:menu",
       .short_name = "menu",
       .commands = {"append",
                    "create_default",
                    "get",
                    "insert",
                    "is_checked",
                    "is_enabled",
                    "items",
                    "new",
                    "popup",
                    "prepend",
                    "remove",
                    "remove_at",
                    "set_accelerator",
                    "set_as_app_menu",
                    "set_as_help_menu_for_nsapp",
                    "set_as_window_menu",
                    "set_as_windows_menu_for_nsapp",
                    "set_checked",
                    "set_enabled",
                    "set_icon",
                    "set_text",
                    "text"},
       .default_set = {"allow-new",
                       "allow-append",
                       "allow-prepend",
                       "allow-insert",
                       "allow-remove",
                       "allow-remove-at",
                       "allow-items",
                       "allow-get",
                       "allow-popup",
                       "allow-create-default",
                       "allow-set-as-app-menu",
                       "allow-set-as-window-menu",
                       "allow-text",
                       "allow-set-text",
                       "allow-is-enabled",
                       "allow-set-enabled",
                       "allow-set-accelerator",
                       "allow-set-as-windows-menu-for-nsapp",
                       "allow-set-as-help-menu-for-nsapp",
                       "allow-is-checked",
                       "allow-set-checked",
                       "allow-set-icon"}},
      {.manifest_key = "core:path",
       .short_name = "path",
       .commands = {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                    "resolve_directory"},
       .default_set = {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname",
                       "allow-extname", "allow-basename", "allow-is-absolute"}},
      {.manifest_key = "core:resources",
       .short_name = "resources",
       .commands = {"close"},
       .default_set = {"allow-close"}},
      {.manifest_key = "core:tray",
       .short_name = "tray",
       .commands = {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
                    "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                    "set_visible"},
       .default_set = {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
                       "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
                       "allow-set-icon-as-template", "allow-set-icon-with-as-template",
                       "allow-set-show-menu-on-left-click"}},
      {.manifest_key = "core:webview",
       .short_name = "webview",
       .commands = {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
                    "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
                    "set_webview_background_color", "set_webview_focus", "set_webview_position", "set_webview_size",
                    "set_webview_zoom", "webview_close", "webview_hide", "webview_position", "webview_show",
                    "webview_size"},
       .default_set = {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
                       "allow-internal-toggle-devtools"}},
      {.manifest_key = "core:window",
       .short_name = "window",
       .commands = {"activity_name",
                    "available_monitors",
                    "center",
                    "close",
                    "create",
                    "current_monitor",
                    "cursor_position",
                    "destroy",
                    "get_all_windows",
                    "hide",
                    "inner_position",
                    "inner_size",
                    "internal_toggle_maximize",
                    "is_always_on_top",
                    "is_closable",
                    "is_decorated",
                    "is_enabled",
                    "is_focused",
                    "is_fullscreen",
                    "is_maximizable",
                    "is_maximized",
                    "is_minimizable",
                    "is_minimized",
                    "is_resizable",
                    "is_visible",
                    "maximize",
                    "minimize",
                    "monitor_from_point",
                    "outer_position",
                    "outer_size",
                    "primary_monitor",
                    "request_user_attention",
                    "scale_factor",
                    "scene_identifier",
                    "set_always_on_bottom",
                    "set_always_on_top",
                    "set_background_color",
                    "set_badge_count",
                    "set_badge_label",
                    "set_closable",
                    "set_content_protected",
                    "set_cursor_grab",
                    "set_cursor_icon",
                    "set_cursor_position",
                    "set_cursor_visible",
                    "set_decorations",
                    "set_effects",
                    "set_enabled",
                    "set_focus",
                    "set_focusable",
                    "set_fullscreen",
                    "set_fullscreen_on_monitor",
                    "set_icon",
                    "set_ignore_cursor_events",
                    "set_max_size",
                    "set_maximizable",
                    "set_min_size",
                    "set_minimizable",
                    "set_overlay_icon",
                    "set_position",
                    "set_progress_bar",
                    "set_resizable",
                    "set_shadow",
                    "set_simple_fullscreen",
                    "set_size",
                    "set_size_constraints",
                    "set_skip_taskbar",
                    "set_theme",
                    "set_title",
                    "set_title_bar_style",
                    "set_visible_on_all_workspaces",
                    "show",
                    "start_dragging",
                    "start_resize_dragging",
                    "theme",
                    "title",
                    "toggle_maximize",
                    "unmaximize",
                    "unminimize"},
       .default_set = {"allow-get-all-windows",    "allow-scale-factor",
                       "allow-inner-position",     "allow-outer-position",
                       "allow-inner-size",         "allow-outer-size",
                       "allow-is-fullscreen",      "allow-is-minimized",
                       "allow-is-maximized",       "allow-is-focused",
                       "allow-is-decorated",       "allow-is-resizable",
                       "allow-is-maximizable",     "allow-is-minimizable",
                       "allow-is-closable",        "allow-is-visible",
                       "allow-is-enabled",         "allow-title",
                       "allow-current-monitor",    "allow-primary-monitor",
                       "allow-monitor-from-point", "allow-available-monitors",
                       "allow-cursor-position",    "allow-theme",
                       "allow-is-always-on-top",   "allow-activity-name",
                       "allow-scene-identifier",   "allow-internal-toggle-maximize"}},
  };
  return groups;
}

// The keys are what default sets use to refer to one another: "core:event:default" in the core
// manifest points at the entry stored under "core:event". A manifest_key changed in the table
// alone would leave that reference without a target.
PermissionCatalogue build_permission_catalogue() {
  PermissionCatalogue catalogue;
  catalogue.insert_or_assign("__app-acl__", app_manifest());
  catalogue.insert_or_assign("core", core_manifest());
  for (const auto& group : core_groups()) {
    PermissionManifest m;
    // Every command of the group gets its pair, whether or not it is a default. The webview
    // group's 18 commands give 36 entries here, while its default set names 4 of them.
    m.permissions = rule_permissions(group.commands);
    m.default_set = default_set(group.default_set);
    catalogue.insert_or_assign(std::string(group.manifest_key), std::move(m));
  }
  catalogue.insert_or_assign("dialog", dialog_manifest());
  catalogue.insert_or_assign("opener", opener_manifest());
  catalogue.insert_or_assign("updater", updater_manifest());
  return catalogue;
}

}  // namespace tuq::shell
