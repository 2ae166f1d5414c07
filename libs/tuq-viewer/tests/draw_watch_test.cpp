#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "draw_watch.hpp"

namespace tuq::viewer {
namespace {

using std::chrono::milliseconds;

// Keeps the processor busy until `done` holds or a deadline far beyond any
// slow machine's passes.
template <typename Done>
bool spin_until(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  volatile unsigned sink = 0;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    for (int i = 0; i < 10'000; ++i) sink = sink + static_cast<unsigned>(i);
  }
  return true;
}

// The budget is the drawing thread's processor time: a draw asleep for five
// times its budget (as one kept from the processor by other work is) has
// spent none of it, and one that then works is ended once it has worked
// for the whole budget, not before.
TEST(DrawBudget, CountsTheDrawingThreadsProcessorTime) {
  constexpr milliseconds budget(200);
  int abort = 0;
  DrawWatch watch(abort, nullptr);
  watch.start_budget(budget);
  std::this_thread::sleep_for(budget * 5);
  EXPECT_FALSE(watch.aborted());
  EXPECT_LT(watch.used(), budget);
  ASSERT_TRUE(spin_until([&] { return watch.aborted(); }));
  EXPECT_GE(watch.used(), budget);
}

// Draws at once, each on its own thread, are each held to their own
// thread's time: one that waits (without the processor) throughout keeps its
// budget while another with a longer one works through its own.
TEST(DrawBudget, EachDrawHasItsOwnThreadsTime) {
  std::promise<void> started;
  std::promise<void> finish;
  std::shared_future<void> finished = finish.get_future().share();
  bool waiter_aborted = true;
  std::thread waiting([&] {
    int abort = 0;
    DrawWatch watch(abort, nullptr);
    watch.start_budget(milliseconds(100));
    started.set_value();
    finished.wait();
    waiter_aborted = watch.aborted();
  });
  started.get_future().wait();
  int abort = 0;
  DrawWatch working(abort, nullptr);
  working.start_budget(milliseconds(300));
  const bool ended = spin_until([&] { return working.aborted(); });
  finish.set_value();
  waiting.join();
  ASSERT_TRUE(ended);
  EXPECT_GE(working.used(), milliseconds(300));
  EXPECT_FALSE(waiter_aborted);
}

TEST(DrawBudget, NothingEndsADrawBeforeItsBudgetStarts) {
  int waiting = 0;
  DrawWatch before_start(waiting, nullptr);
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(before_start.aborted());
  EXPECT_EQ(before_start.used(), std::chrono::nanoseconds{0});

  // A stop made before the draw ends it at once, whatever its budget.
  DrawStop stop;
  int stopped = 0;
  DrawWatch watch(stopped, &stop);
  stop.stop();
  EXPECT_TRUE(watch.aborted());
  watch.start_budget(std::chrono::hours(1));
  EXPECT_TRUE(watch.aborted());
}

}  // namespace
}  // namespace tuq::viewer
