#include "tuq/shell/dispatcher.hpp"

namespace tuq::shell {

bool Dispatcher::bind(std::string_view name, CommandHandler handler) {
  const auto index = find_app_command(name);
  if (!index) return false;
  handlers_[*index] = std::move(handler);
  return true;
}

bool Dispatcher::invoke(CommandCall& call) const {
  const auto index = find_app_command(call.name);
  if (!index || !handlers_[*index]) return false;
  handlers_[*index](std::move(call));
  return true;
}

std::string not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

CommandRouter::CommandRouter(const AccessAuthority& authority, const Dispatcher& dispatcher,
                             ShellCommands shell_commands)
    : authority_(authority), dispatcher_(dispatcher), shell_commands_(std::move(shell_commands)) {}

void CommandRouter::route(CommandCall call) const {
  auto grants = authority_.check(call.name, call.window_label, call.webview_label, call.origin);
  if (!grants) {
    call.responder.error_text(grants.error());
    return;
  }
  call.grants = std::move(*grants);
  if (call.name.starts_with("plugin:")) {
    if (const auto it = shell_commands_.find(call.name); it != shell_commands_.end()) {
      it->second(std::move(call));
      return;
    }
  } else if (dispatcher_.invoke(call)) {
    return;
  }
  call.responder.error_text(not_found_text(call.name));
}

}  // namespace tuq::shell
