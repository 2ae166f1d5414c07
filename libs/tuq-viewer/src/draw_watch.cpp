#include "draw_watch.hpp"

#include <time.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace tuq::viewer {

void DrawStop::stop() noexcept {
  std::lock_guard lock(lock_);
  stopped_ = true;
  if (abort_ != nullptr) std::atomic_ref<int>(*abort_).store(1);
}

bool DrawStop::stopped() const noexcept {
  std::lock_guard lock(lock_);
  return stopped_;
}

void DrawStop::attach(int* abort) noexcept {
  std::lock_guard lock(lock_);
  abort_ = abort;
  if (abort_ != nullptr && stopped_) std::atomic_ref<int>(*abort_).store(1);
}

bool abort_set(int& abort) noexcept { return std::atomic_ref<int>(abort).load() != 0; }

std::chrono::nanoseconds processor_time(clockid_t clock) noexcept {
  timespec now{};
  if (::clock_gettime(clock, &now) != 0) return std::chrono::nanoseconds{0};
  return std::chrono::seconds{now.tv_sec} + std::chrono::nanoseconds{now.tv_nsec};
}

std::chrono::nanoseconds thread_processor_time() noexcept { return processor_time(CLOCK_THREAD_CPUTIME_ID); }

// One thread for the whole process ends every draw whose budget is spent:
// a thread started for each draw would cost more than a small page does to
// draw. A thread has the processor for no longer than the time that passes,
// so the watcher sleeps for the least budget still unspent, then reads each
// due draw's clock: one that had its time is ended, one that waited for the
// processor meanwhile is looked at again when its remainder could be spent.
class BudgetWatcher {
 public:
  static BudgetWatcher& instance() {
    // Never destroyed: draws may still end while the process exits.
    static BudgetWatcher* const watcher = new BudgetWatcher;
    return *watcher;
  }

  void watch(DrawWatch* draw) {
    {
      std::lock_guard lock(lock_);
      due_.emplace(std::chrono::steady_clock::now() + draw->budget_, draw);
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    changed_.notify_one();
  }

  // Once this returns, the watcher no longer touches `draw`, nor reads its
  // thread's clock (which goes with the thread).
  void forget(DrawWatch* draw) {
    std::lock_guard lock(lock_);
    for (auto at = due_.begin(); at != due_.end(); ++at) {
      if (at->second == draw) {
        due_.erase(at);
        return;
      }
    }
  }

 private:
  BudgetWatcher() = default;

  [[noreturn]] void run() {
    std::unique_lock lock(lock_);
    for (;;) {
      if (due_.empty()) {
        changed_.wait(lock);
        continue;
      }
      const auto first = due_.begin();
      const auto now = std::chrono::steady_clock::now();
      if (now < first->first) {
        changed_.wait_until(lock, first->first);
        continue;
      }
      DrawWatch* draw = first->second;
      due_.erase(first);
      const std::chrono::nanoseconds left = draw->budget_ - draw->used();
      if (left <= std::chrono::nanoseconds{0}) {
        draw->spend();
      } else {
        due_.emplace(now + left, draw);
      }
    }
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::multimap<std::chrono::steady_clock::time_point, DrawWatch*> due_;
  std::thread thread_;
};

DrawWatch::DrawWatch(int& abort, DrawStop* stop) : abort_(abort), stop_(stop) {
  if (stop_ != nullptr) stop_->attach(&abort_);
}

DrawWatch::~DrawWatch() {
  end_budget();
  if (stop_ != nullptr) stop_->attach(nullptr);
}

void DrawWatch::end_budget() {
  if (!watched_) return;
  BudgetWatcher::instance().forget(this);
  watched_ = false;
}

void DrawWatch::start_budget(std::chrono::milliseconds budget) {
  end_budget();
  budget_ = budget;
  // Without a clock of its own for this thread (which Linux always has), the
  // process's processor time stands in: it runs at least as fast.
  if (::pthread_getcpuclockid(::pthread_self(), &clock_) != 0) clock_ = CLOCK_PROCESS_CPUTIME_ID;
  processor_at_start_ = processor_time(clock_);
  watched_ = true;
  BudgetWatcher::instance().watch(this);
}

std::chrono::nanoseconds DrawWatch::used() const noexcept {
  return watched_ ? processor_time(clock_) - processor_at_start_ : std::chrono::nanoseconds{0};
}

void DrawWatch::spend() noexcept { std::atomic_ref<int>(abort_).store(1); }

bool DrawWatch::aborted() const noexcept { return abort_set(abort_); }

}  // namespace tuq::viewer
