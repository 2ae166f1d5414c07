#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

extern char** environ;

namespace tuq::client {
namespace {

std::error_code errno_code(int value) { return {value, std::generic_category()}; }

class NoNetworkNamespaceCategory final : public std::error_category {
 public:
  [[nodiscard]] const char* name() const noexcept override { return "no network namespace"; }
  [[nodiscard]] std::string message(int value) const override {
    return "this system doesn't let it run cut off from the network (" + std::generic_category().message(value) + ")";
  }
};

// What the child reports through its pipe when it fails before the program runs.
struct ChildFailure {
  bool namespace_refused = false;
  int error = 0;
};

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

// Writes the whole text to the file, or gives the error; safe between fork and exec.
int write_whole(const char* path, const char* text, std::size_t length) noexcept {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const ssize_t written = ::write(fd, text, length);
  const int error = written < 0 ? errno : static_cast<std::size_t>(written) != length ? EIO : 0;
  ::close(fd);
  return error;
}

// What the child of `start_without_network` needs, all of it made before the
// clone: the child of a process with threads makes only calls that are safe
// there.
struct IsolatedStart {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // The pipe's ends: the child reports through the first and closes the other.
  int report = -1;
  int parent_end = -1;
  bool as_root = false;
  std::string_view uid_map;
  std::string_view gid_map;
};

[[noreturn]] void fail_before_program(int report, int error, bool namespace_refused = false) noexcept {
  const ChildFailure failure{.namespace_refused = namespace_refused, .error = error};
  [[maybe_unused]] ssize_t ignored = ::write(report, &failure, sizeof failure);
  ::_exit(127);
}

// The child, first of its own pid namespace: when it ends, the kernel ends
// everything in that namespace, whatever the program started and however it
// detached it. It is killed when the thread that started it ends, and that
// thread waits for it; so a program killed mid-conversion leaves nothing of
// the converter running.
int run_isolated(void* data) noexcept {
  const auto& start = *static_cast<const IsolatedStart*>(data);
  ::close(start.parent_end);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_before_program(start.report, errno);
  // Where the parent died before that, nobody is left to read the pipe. The
  // parent is outside this pid namespace, so getppid() cannot tell.
  pollfd reader_gone{.fd = start.report, .events = 0, .revents = 0};
  if (::poll(&reader_gone, 1, 0) == 1 && (reader_gone.revents & POLLERR) != 0) ::_exit(127);
  if (::setsid() < 0) fail_before_program(start.report, errno);
  const int input = ::open("/dev/null", O_RDONLY);
  const int output = ::open("/dev/null", O_WRONLY);
  if (input < 0 || output < 0) fail_before_program(start.report, errno);
  if (::dup2(input, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0 || ::dup2(output, STDERR_FILENO) < 0)
    fail_before_program(start.report, errno);
  if (!start.as_root) {
    // The child keeps its own user and group ids inside its namespace.
    constexpr std::string_view deny = "deny";
    if (int error = write_whole("/proc/self/setgroups", deny.data(), deny.size()))
      fail_before_program(start.report, error, true);
    if (int error = write_whole("/proc/self/uid_map", start.uid_map.data(), start.uid_map.size()))
      fail_before_program(start.report, error, true);
    if (int error = write_whole("/proc/self/gid_map", start.gid_map.data(), start.gid_map.size()))
      fail_before_program(start.report, error, true);
  }
  ::execve(start.program, start.argv, start.envp);
  fail_before_program(start.report, errno);
}

// Starts the program cut off from the network, in namespaces of its own (a
// user namespace too when not run as root). What goes wrong in the child
// before the program runs comes back as an errno through a pipe that the
// program's start closes.
std::expected<pid_t, std::error_code> start_without_network(const char* program, char* const* argv, char* const* envp) {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  const bool as_root = uid == 0;
  const std::string uid_map = std::to_string(uid) + " " + std::to_string(uid) + " 1\n";
  const std::string gid_map = std::to_string(gid) + " " + std::to_string(gid) + " 1\n";
  int report[2] = {-1, -1};
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno_code(errno));
  IsolatedStart start{.program = program,
                      .argv = argv,
                      .envp = envp,
                      .report = report[1],
                      .parent_end = report[0],
                      .as_root = as_root,
                      .uid_map = uid_map,
                      .gid_map = gid_map};
  // The child runs on a stack of its own until the program replaces it; the
  // parent's copy of it is freed at the end of this call.
  constexpr std::size_t stack_size = 256 * 1024;
  std::vector<std::byte> stack(stack_size);
  const int flags = CLONE_NEWPID | CLONE_NEWNET | (as_root ? 0 : CLONE_NEWUSER) | SIGCHLD;
  const pid_t pid = ::clone(run_isolated, stack.data() + stack.size(), flags, &start);
  if (pid < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    // Short of memory or of processes the start failed; else the namespaces
    // were refused.
    if (error == EAGAIN || error == ENOMEM) return std::unexpected(errno_code(error));
    return std::unexpected(std::error_code(error, no_network_namespace_category()));
  }
  ::close(report[1]);
  ChildFailure failure;
  ssize_t got = 0;
  while ((got = ::read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {}
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (failure.namespace_refused)
      return std::unexpected(std::error_code(failure.error, no_network_namespace_category()));
    return std::unexpected(errno_code(failure.error));
  }
  return pid;
}

}  // namespace

const std::error_category& no_network_namespace_category() noexcept {
  static const NoNetworkNamespaceCategory category;
  return category;
}

std::expected<ChildProcessGroup, std::error_code> ChildProcessGroup::start(const std::filesystem::path& program,
                                                                           const std::vector<std::string>& arguments,
                                                                           const ChildSettings& child) {
  std::string program_text = program.string();
  std::vector<char*> argv;
  argv.push_back(program_text.data());
  std::vector<std::string> copies = arguments;
  for (std::string& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> variables = child.environment.value_or(std::vector<std::string>{});
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  char* const* environment = child.environment ? envp.data() : environ;

  if (child.own_network) {
    auto pid = start_without_network(program_text.c_str(), argv.data(), environment);
    if (!pid) return std::unexpected(pid.error());
    return ChildProcessGroup(*pid);
  }
  SpawnSettings settings;
  for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    int flags = stream == STDIN_FILENO ? O_RDONLY : O_WRONLY;
    if (int failed = posix_spawn_file_actions_addopen(&settings.actions, stream, "/dev/null", flags, 0)) {
      return std::unexpected(errno_code(failed));
    }
  }
  // A new session: the child leads a new group whose id is its own pid.
  if (int failed = posix_spawnattr_setflags(&settings.attributes, POSIX_SPAWN_SETSID)) {
    return std::unexpected(errno_code(failed));
  }
  pid_t pid = -1;
  if (int failed =
          posix_spawn(&pid, program_text.c_str(), &settings.actions, &settings.attributes, argv.data(), environment)) {
    return std::unexpected(errno_code(failed));
  }
  return ChildProcessGroup(pid);
}

ChildProcessGroup::ChildProcessGroup(ChildProcessGroup&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

ChildProcessGroup::~ChildProcessGroup() { kill_and_wait(); }

void ChildProcessGroup::kill_group() const noexcept { ::kill(-pid_, SIGKILL); }

std::expected<std::optional<int>, std::error_code> ChildProcessGroup::poll() {
  if (pid_ < 0) return std::unexpected(errno_code(ECHILD));
  siginfo_t info{};
  // WNOWAIT leaves the ended program unreaped, so its pid, and with it the
  // group id, cannot be reused before the rest of the group is stopped.
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return std::unexpected(errno_code(errno));
  }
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
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
  pid_ = -1;
}

}  // namespace tuq::client
