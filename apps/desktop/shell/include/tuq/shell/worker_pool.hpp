#pragma once

// The threads asynchronous commands run on, never the GTK main loop. As many
// workers as the machine has cores are kept; a command that arrives while
// every one of them is busy gets a thread of its own (up to a ceiling), since
// a busy worker may be waiting minutes for the user, the browser or the
// sender's approval and must not hold back a quick command behind it. Those
// extra threads end after a short idle time.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tuq::shell {

class WorkerPool {
 public:
  // 0 workers: one per core (at least two).
  explicit WorkerPool(std::size_t core_workers = 0, std::size_t most_workers = 64,
                      std::chrono::milliseconds idle_end = std::chrono::seconds(10));
  ~WorkerPool();  // finishes the queued tasks and waits for every worker
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> task);

  [[nodiscard]] std::size_t core_workers() const noexcept { return core_; }
  [[nodiscard]] std::size_t threads() const;

 private:
  void start_worker(bool core);
  void work(bool core);

  const std::size_t core_;
  const std::size_t most_;
  const std::chrono::milliseconds idle_end_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> queue_;
  std::size_t live_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace tuq::shell
