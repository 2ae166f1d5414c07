/*
 * Builds the list of commands that windows may call, keyed by command name. Application commands
 * are granted to the windows their table entry names, while the default commands of the core
 * groups go to "main" alone. A pattern that does not compile or an identifier without a command
 * makes the whole build return nullopt, so no partial list gets out.
 */
#include "tuq/shell/access.hpp"
#include "tuq/shell/commands.hpp"

namespace tuq::shell {

namespace {

std::optional<std::vector<CommandGrant>> local_grants(std::initializer_list<std::string_view> patterns) {
  std::vector<CommandGrant> grants;
  for (auto text : patterns) {
    auto pattern = LabelPattern::compile(text);
    if (!pattern) return std::nullopt;
    grants.push_back(CommandGrant{.context = LocalContext{},
                                  .window_labels = {std::move(*pattern)},
                                  .webview_labels = {},
                                  .scope_id = std::nullopt});
  }
  return grants;
}

std::optional<std::vector<CommandGrant>> grants_for(CommandWindows windows) {
  switch (windows) {
    case CommandWindows::main: return local_grants({"main"});
    case CommandWindows::viewer: return local_grants({"view-*"});
    case CommandWindows::main_and_viewer: return local_grants({"main", "view-*"});
  }
  // Reached only by a value outside the enumerators.
  return std::nullopt;
}

// The command a group's allow identifier stands for.
std::optional<std::string_view> command_of(const CoreGroup& group, std::string_view allow_id) {
  // Compares in the forward direction because hyphens cannot be turned back reliably:
  // "allow-emit-to" is found by converting "emit_to".
  for (auto c : group.commands) {
    if (allow_identifier(c) == allow_id) return c;
  }
  return std::nullopt;
}

}  // namespace

std::optional<AccessList> build_access_list() {
  AccessList list;
  for (const auto& command : app_commands) {
    auto grants = grants_for(command.windows);
    if (!grants) return std::nullopt;
    list.allowed.insert_or_assign(std::string(command.name), std::move(*grants));
  }
  for (const auto& group : core_groups()) {
    for (auto member : group.default_set) {
      const auto command = command_of(group, member);
      auto grants = local_grants({"main"});
      if (!command || !grants) return std::nullopt;
      // For the event group and "allow-emit-to" the key is "plugin:event|emit_to", with the
      // command's underscores kept.
      std::string key = "plugin:" + std::string(group.short_name) + "|" + std::string(*command);
      list.allowed.insert_or_assign(std::move(key), std::move(*grants));
    }
  }
  list.app_manifest = true;
  return list;
}

}  // namespace tuq::shell
