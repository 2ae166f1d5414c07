#pragma once

// The end-to-end test's other processes: the development service, the
// program instances and their WebDriver servers, each started with argument
// lists (no shell) and ended with the test.

#include <glib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "webdriver.hpp"

namespace tuq::e2e {

// A free loopback port at the time of asking.
int free_port();
// True once something accepts connections on the loopback port.
bool listening(int port);

struct Child {
  GPid pid = 0;
  int in = -1;   // its standard input, when asked for
  int out = -1;  // its standard output, when asked for
};

struct SpawnOptions {
  // Set in (or, with no value, taken out of) the environment it inherits.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment{};
  bool pipe_in = false;
  bool pipe_out = false;
  // Where it runs (a core dump lands there); this process's folder if none.
  std::optional<std::string> cwd{};
};

// Starts `args` (the program first). The child ends when this process does:
// a test that dies would otherwise leave servers holding the runner's output.
Result<Child> spawn(const std::vector<std::string>& args, const SpawnOptions& options = {});
// SIGTERM, a few seconds to end, then SIGKILL; how it ended (a wait status),
// or nothing when it was not running.
std::optional<int> stop(Child& child);

// The lines a child writes, read on a thread of their own as they come.
class ChildLines {
 public:
  explicit ChildLines(int fd);
  ChildLines(const ChildLines&) = delete;
  ChildLines& operator=(const ChildLines&) = delete;
  ~ChildLines();

  // The first line from `from` on (an index into every line so far) that
  // `match` takes, with its index; waits up to `limit` for it.
  Result<std::pair<std::size_t, std::string>> wait_for_line(const std::function<bool(const std::string&)>& match,
                                                            std::size_t from, std::chrono::seconds limit,
                                                            std::string_view what);
  [[nodiscard]] std::size_t count() const;
  // Every line from `from` on, as far as they have come.
  [[nodiscard]] std::vector<std::string> since(std::size_t from) const;

 private:
  void read_all();

  int fd_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  std::thread reader_;
};

}  // namespace tuq::e2e
