#include "draw_watch.hpp"

#include <time.h>

#include <atomic>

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

DrawWatch::DrawWatch(int& abort, DrawStop* stop) : abort_(abort), stop_(stop) {
  if (stop_ != nullptr) stop_->attach(&abort_);
}

DrawWatch::~DrawWatch() {
  end_watcher();
  if (stop_ != nullptr) stop_->attach(nullptr);
}

void DrawWatch::end_watcher() {
  if (!watcher_.joinable()) return;
  {
    std::lock_guard lock(lock_);
    finished_ = true;
  }
  woken_.notify_all();
  watcher_.join();
}

void DrawWatch::start_budget(std::chrono::milliseconds budget) {
  end_watcher();
  budget_ = budget;
  processor_at_start_ = thread_processor_time();
  finished_ = false;
  spent_ = false;
  watcher_ = std::thread([this, budget] {
    std::unique_lock lock(lock_);
    if (!woken_.wait_for(lock, budget, [this] { return finished_; })) {
      spent_ = true;
      std::atomic_ref<int>(abort_).store(1);
    }
  });
}

bool DrawWatch::aborted() const noexcept { return abort_set(abort_); }

bool DrawWatch::lost_to_load() const {
  {
    std::lock_guard lock(lock_);
    if (!spent_) return false;
  }
  if (stop_ != nullptr && stop_->stopped()) return false;
  return viewer::lost_to_load(thread_processor_time() - processor_at_start_, budget_);
}

}  // namespace tuq::viewer
