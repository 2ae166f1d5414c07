#pragma once

// A converter started as a child process in a session (and so a process
// group) of its own, so that it can be stopped together with everything it
// started, and it has no controlling terminal to type into.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace tuq::client {

struct ChildSettings {
  // "NAME=value" entries, the whole environment of the child; nothing: the
  // inherited one.
  std::optional<std::vector<std::string>> environment;
  // A network namespace of its own (inside a user namespace of its own when
  // not run as root): the child then reaches no address, not even loopback.
  // When the system refuses one, the program is not started and `start`
  // gives the system's error in `no_network_namespace_category`. The child is
  // then also the first process of a pid namespace of its own, killed when
  // the thread that started it ends, so that nothing it started outlives this
  // program (a child started without this, bubblewrap, sees to its own).
  bool own_network = false;
};

// The errors of a child that could not be given a network namespace: their
// values are errno values.
const std::error_category& no_network_namespace_category() noexcept;

class ChildProcessGroup {
 public:
  // Runs the program with these arguments (no shell) and all three standard
  // streams on /dev/null.
  static std::expected<ChildProcessGroup, std::error_code> start(const std::filesystem::path& program,
                                                                 const std::vector<std::string>& arguments,
                                                                 const ChildSettings& settings = {});
  ChildProcessGroup(ChildProcessGroup&& other) noexcept;
  ChildProcessGroup& operator=(ChildProcessGroup&&) = delete;
  ~ChildProcessGroup();

  // The exit status once the program has ended (-1 for a signal), nothing while it runs.
  std::expected<std::optional<int>, std::error_code> poll();
  // Kills the whole group and waits for the program.
  void kill_and_wait() noexcept;

 private:
  explicit ChildProcessGroup(pid_t pid) noexcept : pid_(pid) {}
  void kill_group() const noexcept;

  pid_t pid_ = -1;
};

}  // namespace tuq::client
