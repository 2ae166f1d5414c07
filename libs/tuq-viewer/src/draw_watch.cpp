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

bool lost_to_load(std::chrono::nanoseconds processor_time, std::chrono::milliseconds budget) noexcept {
  return processor_time < std::chrono::duration_cast<std::chrono::nanoseconds>(budget) / 2;
}

std::chrono::nanoseconds thread_processor_time() noexcept {
  timespec now{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return std::chrono::nanoseconds{0};
  return std::chrono::seconds{now.tv_sec} + std::chrono::nanoseconds{now.tv_nsec};
}

namespace {

// One thread for the whole process ends every draw whose budget is spent:
// a thread started for each draw would cost more than a small page does to
// draw. It sleeps until the earliest deadline of the draws it watches.
class BudgetWatcher {
 public:
  static BudgetWatcher& instance() {
    // Never destroyed: draws may still end while the process exits.
    static BudgetWatcher* const watcher = new BudgetWatcher;
    return *watcher;
  }

  void watch(DrawWatch* draw, std::chrono::steady_clock::time_point deadline) {
    {
      std::lock_guard lock(lock_);
      deadlines_.emplace(deadline, draw);
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    changed_.notify_one();
  }

  // Once this returns, the watcher no longer touches `draw`.
  void forget(DrawWatch* draw) {
    std::lock_guard lock(lock_);
    for (auto at = deadlines_.begin(); at != deadlines_.end(); ++at) {
      if (at->second == draw) {
        deadlines_.erase(at);
        return;
      }
    }
  }

 private:
  BudgetWatcher() = default;

  [[noreturn]] void run() {
    std::unique_lock lock(lock_);
    for (;;) {
      if (deadlines_.empty()) {
        changed_.wait(lock);
        continue;
      }
      const auto first = deadlines_.begin();
      if (std::chrono::steady_clock::now() < first->first) {
        changed_.wait_until(lock, first->first);
        continue;
      }
      first->second->spend();
      deadlines_.erase(first);
    }
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::multimap<std::chrono::steady_clock::time_point, DrawWatch*> deadlines_;
  std::thread thread_;
};

}  // namespace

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
  processor_at_start_ = thread_processor_time();
  spent_.store(false);
  watched_ = true;
  BudgetWatcher::instance().watch(this, std::chrono::steady_clock::now() + budget);
}

void DrawWatch::spend() noexcept {
  spent_.store(true);
  std::atomic_ref<int>(abort_).store(1);
}

bool DrawWatch::aborted() const noexcept { return abort_set(abort_); }

bool DrawWatch::lost_to_load() const {
  if (!spent_.load()) return false;
  if (stop_ != nullptr && stop_->stopped()) return false;
  return viewer::lost_to_load(thread_processor_time() - processor_at_start_, budget_);
}

}  // namespace tuq::viewer
