#pragma once

// The time budget and the stop of one page's draw, for PDF pages and
// pictures alike.

#include <atomic>
#include <chrono>

#include "tuq/viewer/draw_stop.hpp"

namespace tuq::viewer {

// Whether an abort flag, which a stop or the budget's watcher may set from
// another thread, is set.
bool abort_set(int& abort) noexcept;

// Whether a draw whose budget ran out lost it to other work on the computer
// rather than to its own page: its thread had the processor for less than
// half of the budget.
bool lost_to_load(std::chrono::nanoseconds processor_time, std::chrono::milliseconds budget) noexcept;

// Ties a draw's abort flag (MuPDF's cookie, or a picture's own) to a stop
// for as long as the draw runs, and, from `start_budget` on, to its time
// budget: the process's budget watcher sets the flag when the budget is
// spent. Made, started and asked on the drawing thread, whose processor
// time it counts.
class DrawWatch {
 public:
  DrawWatch(int& abort, DrawStop* stop);
  DrawWatch(const DrawWatch&) = delete;
  DrawWatch& operator=(const DrawWatch&) = delete;
  ~DrawWatch();

  // The budget counts from now: the page's drawing starts.
  void start_budget(std::chrono::milliseconds budget);
  [[nodiscard]] bool aborted() const noexcept;
  // The draw ran out of its budget while its thread was mostly kept from the
  // processor, and was not stopped: trying it again is fair.
  [[nodiscard]] bool lost_to_load() const;
  // Called by the budget watcher alone, once the budget is spent.
  void spend() noexcept;

 private:
  void end_budget();

  int& abort_;
  DrawStop* stop_;
  std::chrono::milliseconds budget_{0};
  std::chrono::nanoseconds processor_at_start_{0};
  bool watched_ = false;
  std::atomic<bool> spent_{false};
};

// The drawing thread's own processor time so far.
std::chrono::nanoseconds thread_processor_time() noexcept;

}  // namespace tuq::viewer
