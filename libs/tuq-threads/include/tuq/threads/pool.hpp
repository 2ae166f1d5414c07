#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace tuq::threads {

// How many threads work that splits into independent parts may use: one per
// processor the calling thread may run on (on Linux its affinity mask, else
// the machine's hardware threads), and one when the count is unknown.
std::size_t worker_count() noexcept;

// Helpers borrowed from the threads this process keeps for such work, for as
// long as the value lives. Threads are made only when none is free and are
// kept while work comes: a thread made afresh for every call gets a malloc
// arena of its own while others are alive, and a long-running process then
// grows by each arena's free memory. One that has had nothing to run for ten
// seconds leaves, with the stack and malloc caches it came to hold.
//
// Every helper runs task(i) once, for its own i below `count`, as soon as a
// kept thread is free for it; the caller's thread goes on meanwhile and must
// not wait for a helper to start: one that never could start (no thread to
// be had) or that had not started by `wait()` is never run. Work split this
// way therefore needs the caller's thread alone to finish, the helpers only
// making it quicker. Tasks must not throw.
class Helpers {
 public:
  static Helpers start(std::size_t count, std::function<void(std::size_t)> task);

  Helpers() = default;
  Helpers(Helpers&&) noexcept = default;
  Helpers& operator=(Helpers&& other) noexcept;
  Helpers(const Helpers&) = delete;
  Helpers& operator=(const Helpers&) = delete;
  ~Helpers();

  // Runs none of the helpers that have not started, and returns once those
  // that did have returned. The destructor waits the same way.
  void wait() noexcept;

  struct Job;

 private:
  explicit Helpers(std::shared_ptr<Job> job) : job_(std::move(job)) {}
  std::shared_ptr<Job> job_;
};

// Tells the processor that this thread looks again at once for something
// another thread is about to change (a lock given back, work handed over),
// so that it spends less on the wait and leaves more to the other thread.
inline void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Runs task(i) for every i below `count` on up to `threads` threads, the
// caller's among them, and returns once every task is done. Free threads take
// the next index in order, so the largest tasks should come first. A thread
// that cannot be had leaves its share to the others. Tasks must not throw.
void run_parallel(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& task);

}  // namespace tuq::threads
