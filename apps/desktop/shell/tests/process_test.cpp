// Start-up: a crash of the program writes none of its memory to disk.

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tuq/shell/process.hpp"

namespace tuq::shell {
namespace {

// What a process reads back about itself after the start-up code.
enum ChildReport : int {
  all_off = 0,
  start_up_failed = 1,
  still_dumpable = 2,
  core_soft_limit_left = 3,
  core_hard_limit_left = 4,
  child_of_child_may_dump = 5,
};

int read_back_after_start_up() {
  // Start from what `ulimit -c unlimited` gives: a core file as large as allowed.
  rlimit generous{};
  ::getrlimit(RLIMIT_CORE, &generous);
  generous.rlim_cur = generous.rlim_max;
  ::setrlimit(RLIMIT_CORE, &generous);
  ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);

  if (!keep_memory_out_of_core_dumps()) return start_up_failed;
  if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) return still_dumpable;
  rlimit core{};
  ::getrlimit(RLIMIT_CORE, &core);
  if (core.rlim_cur != 0) return core_soft_limit_left;
  if (core.rlim_max != 0) return core_hard_limit_left;

  // The processes the program starts (the web view's) inherit the limit.
  const pid_t grandchild = ::fork();
  if (grandchild == 0) {
    rlimit inherited{};
    ::getrlimit(RLIMIT_CORE, &inherited);
    ::_exit(inherited.rlim_cur == 0 && inherited.rlim_max == 0 ? 0 : 1);
  }
  int status = 0;
  if (grandchild < 0 || ::waitpid(grandchild, &status, 0) != grandchild) return child_of_child_may_dump;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return child_of_child_may_dump;
  return all_off;
}

TEST(StartUp, TurnsCoreDumpsOff) {
  // In a child, so that the test program itself stays as it was.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(read_back_after_start_up());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child did not exit: " << status;
  EXPECT_EQ(WEXITSTATUS(status), all_off);
}

}  // namespace
}  // namespace tuq::shell
