#pragma once

#include "tuq/shell/context.hpp"
#include "tuq/shell/dispatcher.hpp"

namespace tuq::shell {

// The shell's own commands that the interface uses: the program's identity
// ("plugin:app|name", "version", "identifier", "shell_version",
// "supports_multiple_windows") and event subscription ("plugin:event|listen",
// "unlisten"; the page's bridge keeps the listeners once the gate has let the
// subscription through). Every other built-in key that passes the gate is
// answered as not found.
ShellCommands builtin_shell_commands(const ShellContext& context);

}  // namespace tuq::shell
