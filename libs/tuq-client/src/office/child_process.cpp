#include "child_process.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

// Forks, and in the child leaves the network before the program starts. What
// goes wrong in the child before the program runs comes back as an errno
// through a pipe that the program's start closes.
std::expected<pid_t, std::error_code> start_without_network(const char* program, char* const* argv, char* const* envp) {
  // Everything the child needs is made here: after the fork only calls that
  // are safe in the child of a process with threads are made.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  const bool as_root = uid == 0;
  const std::string uid_map = std::to_string(uid) + " " + std::to_string(uid) + " 1\n";
  const std::string gid_map = std::to_string(gid) + " " + std::to_string(gid) + " 1\n";
  constexpr std::string_view deny = "deny";
  int report[2] = {-1, -1};
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno_code(errno));
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(errno_code(error));
  }
  if (pid == 0) {
    const auto fail = [&](int error, bool namespace_refused = false) {
      const ChildFailure failure{.namespace_refused = namespace_refused, .error = error};
      [[maybe_unused]] ssize_t ignored = ::write(report[1], &failure, sizeof failure);
      ::_exit(127);
    };
    if (::setsid() < 0) fail(errno);
    const int input = ::open("/dev/null", O_RDONLY);
    const int output = ::open("/dev/null", O_WRONLY);
    if (input < 0 || output < 0) fail(errno);
    if (::dup2(input, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0 || ::dup2(output, STDERR_FILENO) < 0)
      fail(errno);
    if (::unshare(CLONE_NEWNET | (as_root ? 0 : CLONE_NEWUSER)) != 0) fail(errno, true);
    if (!as_root) {
      // The child keeps its own user and group ids inside its namespace.
      if (int error = write_whole("/proc/self/setgroups", deny.data(), deny.size())) fail(error, true);
      if (int error = write_whole("/proc/self/uid_map", uid_map.data(), uid_map.size())) fail(error, true);
      if (int error = write_whole("/proc/self/gid_map", gid_map.data(), gid_map.size())) fail(error, true);
    }
    ::execve(program, argv, envp);
    fail(errno);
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
