#pragma once

#include <array>
#include <expected>

#include "tuq/shell/platform.hpp"

namespace tuq::shell {

// The program holds released key shares, passwords and decrypted documents in
// memory; a crash must not write them to disk. Called first thing at start:
// no core file (a core limit of 0, also for the processes it starts) and the
// process marked not dumpable (which also covers core pipes such as
// systemd-coredump, and keeps other processes of the same user from attaching
// to it).
std::expected<void, ShellError> keep_memory_out_of_core_dumps();

// WebKitGTK opens its remote inspector on a TCP port whenever one of these
// names one, whatever the web view's settings say, and any user of the
// computer can attach to it, run script in the pages and call their commands.
inline constexpr std::array<const char*, 2> remote_inspector_variables = {"WEBKIT_INSPECTOR_SERVER",
                                                                          "WEBKIT_INSPECTOR_HTTP_SERVER"};

// Removes them from the environment, so that neither WebKit nor a process it
// starts sees them. Called before WebKit starts and before the process starts
// a thread of its own: the environment has no lock.
void forget_remote_inspector_servers() noexcept;

}  // namespace tuq::shell
