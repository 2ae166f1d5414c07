/*
 * Starts a program as leader of its own process group and stops that group as a whole. `start`
 * hands the pid to the object that then owns it; `poll` looks without blocking and, once the
 * program has ended, finishes through `kill_and_wait`, as the destructor does. A `pid_` of -1
 * means there is nothing left to stop.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace tuq::client {
namespace {

std::error_code errno_code(int value) { return {value, std::generic_category()}; }

struct SpawnSettings {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  SpawnSettings() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSettings() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;
};

}  // namespace

std::expected<ChildProcessGroup, std::error_code> ChildProcessGroup::start(const std::filesystem::path& program,
                                                                           const std::vector<std::string>& arguments) {
  SpawnSettings settings;
  for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    int flags = stream == STDIN_FILENO ? O_RDONLY : O_WRONLY;
    if (int failed = posix_spawn_file_actions_addopen(&settings.actions, stream, "/dev/null", flags, 0)) {
      return std::unexpected(errno_code(failed));
    }
  }
  // Process group 0: the child leads a new group whose id is its own pid.
  if (int failed = posix_spawnattr_setpgroup(&settings.attributes, 0)) return std::unexpected(errno_code(failed));
  if (int failed = posix_spawnattr_setflags(&settings.attributes, POSIX_SPAWN_SETPGROUP)) {
    return std::unexpected(errno_code(failed));
  }
  std::string program_text = program.string();
  std::vector<char*> argv;
  argv.push_back(program_text.data());
  // argv takes writable pointers, hence the copies. `copies` must not change once the loop below
  // has run, or the pointers would dangle before the spawn reads them.
  std::vector<std::string> copies = arguments;
  for (std::string& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (int failed =
          posix_spawn(&pid, program_text.c_str(), &settings.actions, &settings.attributes, argv.data(), environ)) {
    return std::unexpected(errno_code(failed));
  }
  return ChildProcessGroup(pid);
}

// The source gives up the pid, or its destructor would kill the group that now belongs to the new
// object.
ChildProcessGroup::ChildProcessGroup(ChildProcessGroup&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

ChildProcessGroup::~ChildProcessGroup() { kill_and_wait(); }

// A negative id addresses the group. Callers must rule out a `pid_` of -1 first: negated it is 1,
// an unrelated process.
void ChildProcessGroup::kill_group() const noexcept { ::kill(-pid_, SIGKILL); }

std::expected<std::optional<int>, std::error_code> ChildProcessGroup::poll() {
  // Also the answer to a `poll` made after the end was reported, since that earlier call cleared
  // `pid_`.
  if (pid_ < 0) return std::unexpected(errno_code(ECHILD));
  siginfo_t info{};
  // WNOWAIT leaves the ended program unreaped, so its pid, and with it the
  // group id, cannot be reused before the rest of the group is stopped.
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return std::unexpected(errno_code(errno));
  }
  // With WNOHANG, waitid succeeds for a running program too; only `si_pid`, zeroed beforehand,
  // tells the two apart.
  if (info.si_pid == 0) return std::optional<int>();
  int status = info.si_code == CLD_EXITED ? info.si_status : -1;
  kill_and_wait();
  return std::optional<int>(status);
}

void ChildProcessGroup::kill_and_wait() noexcept {
  if (pid_ < 0) return;
  // Whatever the program left running in its group goes with it.
  kill_group();
  int status = 0;
  // A signal can interrupt the wait; giving up then would leave the program unreaped.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
  pid_ = -1;
}

}  // namespace tuq::client
