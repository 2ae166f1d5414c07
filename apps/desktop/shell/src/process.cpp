#include "tuq/shell/process.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tuq::shell {

std::expected<void, ShellError> keep_memory_out_of_core_dumps() {
  // Lowering both limits needs no privilege, so this cannot be refused for
  // lack of rights.
  const rlimit none{.rlim_cur = 0, .rlim_max = 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0)
    return std::unexpected(ShellError{std::string("turning core dumps off: ") + std::strerror(errno)});
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    return std::unexpected(ShellError{std::string("marking the process not dumpable: ") + std::strerror(errno)});
  return {};
}

void forget_remote_inspector_servers() noexcept {
  for (const char* name : remote_inspector_variables) ::unsetenv(name);
}

}  // namespace tuq::shell
