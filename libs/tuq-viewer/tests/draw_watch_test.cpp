#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "draw_watch.hpp"

namespace tuq::viewer {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(DrawBudget, LostToLoadWhenTheProcessorWentElsewhere) {
  struct Case {
    const char* what;
    std::chrono::nanoseconds processor_time;
    bool lost;
  };
  const Case cases[] = {
      {"kept from the processor throughout", seconds(0), true},
      {"had it for less than half", milliseconds(9'999), true},
      {"had it for half", seconds(10), false},
      {"had it throughout: the page itself is slow", seconds(20), false},
  };
  for (const Case& c : cases) EXPECT_EQ(lost_to_load(c.processor_time, seconds(20)), c.lost) << c.what;
}

// The drawing thread here sleeps through its budget, as one kept from the
// processor would: the watcher ends the draw, and a second try is fair.
TEST(DrawBudget, ASpentBudgetOfASleepingDrawWasLostToLoad) {
  int abort = 0;
  DrawWatch watch(abort, nullptr);
  watch.start_budget(milliseconds(200));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!watch.aborted() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_TRUE(watch.aborted());
  EXPECT_TRUE(watch.lost_to_load());
}

TEST(DrawBudget, NoSecondTryWithoutASpentBudget) {
  // Until its page has started drawing, a draw has no budget to lose.
  int waiting = 0;
  DrawWatch before_start(waiting, nullptr);
  EXPECT_FALSE(before_start.aborted());
  EXPECT_FALSE(before_start.lost_to_load());

  int running = 0;
  DrawWatch unspent(running, nullptr);
  unspent.start_budget(std::chrono::hours(1));
  EXPECT_FALSE(unspent.lost_to_load());

  // A stopped draw was not wanted any more, however its time went.
  DrawStop stop;
  int stopped = 0;
  DrawWatch watch(stopped, &stop);
  stop.stop();
  EXPECT_TRUE(watch.aborted());
  watch.start_budget(milliseconds(1));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_FALSE(watch.lost_to_load());
}

}  // namespace
}  // namespace tuq::viewer
