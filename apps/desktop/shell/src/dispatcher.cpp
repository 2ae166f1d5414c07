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
    call.responder.answer(command_answer(command, *env_, call, &running_));
  } else {
    // The whole call moves into the task; nobody waits for it but quitting,
    // which waits for the ones that write files until their body returns.
    struct Task {
      CommandCall call;
      RunningWork::Held held;
    };
    WorkLabel label = has_rows(command.writes) ? work_label(call.payload) : WorkLabel{};
    auto task =
        std::make_shared<Task>(Task{.call = std::move(call), .held = running_.begin(command.writes, std::move(label))});
    pool_->submit([&command, env = env_, &running = running_, task] {
      RunningWork::Held held = std::move(task->held);
      CommandCall queued = std::move(task->call);
      Answer answer = command_answer(command, *env, queued, &running);
      // A page loaded since the work began has no call to answer: it learns
      // the outcome from the event, or from the rows when it asks. The work
      // is no longer counted once its end is told.
      if (const auto ended = running.finish(std::move(held), answer))
        env->events.emit(work_ended_event, write_work_row(*ended));
      queued.responder.answer(std::move(answer));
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
