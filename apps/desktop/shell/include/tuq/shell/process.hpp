#pragma once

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

}  // namespace tuq::shell
