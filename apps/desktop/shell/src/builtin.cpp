/*
 * Builds the table of shell commands whose answers are settled when the table is made: a name maps
 * to a handler that replies with one ready JSON text.
 */
#include "tuq/shell/builtin.hpp"

namespace tuq::shell {

namespace {

CommandHandler answer(std::string json) {
  // The handler may run many times, so it hands over a copy of json and keeps its own.
  return [json = std::move(json)](CommandCall call) { call.responder.value(json); };
}

}  // namespace

ShellCommands builtin_shell_commands(const ShellContext& context) {
  ShellCommands commands;
  commands["plugin:app|name"] = answer(json_quote(context.package.name));
  commands["plugin:app|version"] = answer(json_quote(context.config.version));
  commands["plugin:app|identifier"] = answer(json_quote(context.config.identifier));
  // The shell is built with the program, so it carries the program's version.
  commands["plugin:app|" + std::string(shell_version_command)] = answer(json_quote(context.config.version));
  commands["plugin:app|supports_multiple_windows"] = answer("true");
  commands["plugin:event|listen"] = answer("null");
  commands["plugin:event|unlisten"] = answer("null");
  return commands;
}

}  // namespace tuq::shell
