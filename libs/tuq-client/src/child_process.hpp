#pragma once

// A converter started as a child process in a process group of its own, so
// that it can be stopped together with everything it started.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace tuq::client {

class ChildProcessGroup {
 public:
  // Runs the program with these arguments (no shell), the inherited
  // environment, and all three standard streams on /dev/null.
  static std::expected<ChildProcessGroup, std::error_code> start(const std::filesystem::path& program,
                                                                 const std::vector<std::string>& arguments);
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
