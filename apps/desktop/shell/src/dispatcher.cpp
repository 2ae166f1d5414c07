#include "tuq/shell/dispatcher.hpp"

#include "tuq/shell/frame.hpp"
#include "tuq/shell/worker_pool.hpp"

namespace tuq::shell {

void Dispatcher::attach(CommandEnv& env, WorkerPool& pool) {
  env_ = &env;
  pool_ = &pool;
}

bool Dispatcher::bind(std::string_view name, CommandHandler handler) {
  const auto index = find_app_command(name);
  if (!index) return false;
  handlers_[*index] = std::move(handler);
  return true;
}

bool Dispatcher::invoke(CommandCall& call) const {
  const auto index = find_app_command(call.name);
  if (!index) return false;
  if (handlers_[*index]) {
    handlers_[*index](std::move(call));
    return true;
  }
  const AppCommand& command = app_commands[*index];
  if (command.body == nullptr || env_ == nullptr) return false;
  if (command.kind == CommandKind::sync) {
    run_command(command, *env_, std::move(call));
  } else {
    // The whole call moves into the task; nobody waits for it but quitting,
    // which waits for the ones that write files until their body returns.
    struct Task {
      CommandCall call;
      RunningWork::Held held;
    };
    auto task = std::make_shared<Task>(Task{.call = std::move(call), .held = running_.begin(command.writes)});
    pool_->submit([&command, env = env_, task] {
      const RunningWork::Held held = std::move(task->held);
      run_command(command, *env, std::move(task->call));
    });
  }
  return true;
}

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

CommandRouter::CommandRouter(const AccessAuthority& authority, const Dispatcher& dispatcher,
                             ShellCommands shell_commands)
    : authority_(authority), dispatcher_(dispatcher), shell_commands_(std::move(shell_commands)) {}

void CommandRouter::route(CommandCall call) const {
  // A name that is none of the program's commands is no question of access.
  if (!call.name.starts_with("plugin:") && !find_app_command(call.name)) {
    call.responder.error_text(not_found_text(call.name));
    return;
  }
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
