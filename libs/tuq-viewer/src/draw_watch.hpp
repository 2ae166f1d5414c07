#pragma once

// The processor-time budget and the stop of one page's draw, for PDF pages
// and pictures alike.

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>

#include "tuq/viewer/draw_stop.hpp"

namespace tuq::viewer {

// Whether an abort flag, which a stop or the budget's watcher may set from
// another thread, is set.
bool abort_set(int& abort) noexcept;

// Ties a draw's abort flag (MuPDF's cookie, or a picture's own) to a stop
// for as long as the draw runs, and, from `start_budget` on, to its budget
// of processor time: the process's budget watcher sets the flag once the
// drawing thread has had the processor for that long. Time the thread spends
// waiting for a processor that other work holds does not count, so a busy
// computer draws what an idle one draws. Made, started and ended on the
// drawing thread.
class DrawWatch {
 public:
  DrawWatch(int& abort, DrawStop* stop);
  DrawWatch(const DrawWatch&) = delete;
  DrawWatch& operator=(const DrawWatch&) = delete;
  ~DrawWatch();

  // The budget counts from now: the page's drawing starts.
  void start_budget(std::chrono::milliseconds budget);
  [[nodiscard]] bool aborted() const noexcept;
  // The processor time the drawing thread has had since its budget started.
  [[nodiscard]] std::chrono::nanoseconds used() const noexcept;
  // Called by the budget watcher alone, once the budget is spent.
  void spend() noexcept;

 private:
  friend class BudgetWatcher;
  void end_budget();

  int& abort_;
  DrawStop* stop_;
  std::chrono::nanoseconds budget_{0};
  clockid_t clock_ = CLOCK_THREAD_CPUTIME_ID;
  std::chrono::nanoseconds processor_at_start_{0};
  bool watched_ = false;
};

// The processor time a clock of `clockid_t` says its thread has had.
std::chrono::nanoseconds processor_time(clockid_t clock) noexcept;

// The calling thread's own processor time so far.
std::chrono::nanoseconds thread_processor_time() noexcept;

}  // namespace tuq::viewer
