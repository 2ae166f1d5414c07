#pragma once

#include <array>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "tuq/shell/bridge.hpp"
#include "tuq/shell/commands.hpp"
#include "tuq/shell/running_work.hpp"

namespace tuq::shell {

struct CommandEnv;
class WorkerPool;

// A command handler of its own: it owns the call and answers through its
// responder, at once or later from another thread.
using CommandHandler = std::function<void(CommandCall call)>;

// The program's command handler. Once attached to the state and services, a
// command runs the body its row names: synchronous ones at once on the
// calling (main) thread, the others as a task on the worker pool, which
// answers when the body ends. A handler bound by name replaces the row's body
// (the shell's own probes in tests). The asynchronous commands that write the
// person's files are counted while they are queued or run, for quitting.
class Dispatcher {
 public:
  void attach(CommandEnv& env, WorkerPool& pool);

  // Gives `name` a handler of its own; false when it is none of the 72 commands.
  bool bind(std::string_view name, CommandHandler handler);

  // Runs the command named exactly `call.name`. False, with `call`
  // untouched, when no command of that name has a body.
  bool invoke(CommandCall& call) const;

  [[nodiscard]] const RunningWork& running_work() const noexcept { return running_; }

 private:
  std::array<CommandHandler, app_commands.size()> handlers_;
  // Counted from invoke, which the gate calls on a const dispatcher.
  mutable RunningWork running_;
  CommandEnv* env_ = nullptr;
  WorkerPool* pool_ = nullptr;
};

// The shell's own commands ("plugin:group|name") that a page may reach
// once the gate admits them.
using ShellCommands = std::map<std::string, CommandHandler, std::less<>>;

// "Command " + name + " not found".
std::string not_found_text(std::string_view name);

// Runs the gate and hands admitted calls on: application commands to the
// dispatcher, "plugin:" commands to the shell's own.
class CommandRouter {
 public:
  CommandRouter(const AccessAuthority& authority, const Dispatcher& dispatcher, ShellCommands shell_commands);

  void route(CommandCall call) const;

 private:
  const AccessAuthority& authority_;
  const Dispatcher& dispatcher_;
  ShellCommands shell_commands_;
};

}  // namespace tuq::shell
