// Threads for work that splits into parts: as many as the processors this
// thread may run on, and every part run once whatever the count.

#include <gtest/gtest.h>

#if defined(__linux__)
#include <sched.h>
#endif

#include <atomic>
#include <thread>
#include <vector>

#include "tuq/crypto/parallel.hpp"

namespace tuq::crypto {
namespace {

#if defined(__linux__)
// A thread confined to fewer processors (as `taskset -c 0,1` confines a
// process) is told that many, not the machine's count.
TEST(WorkerCount, FollowsTheProcessorsThisThreadMayRunOn) {
  cpu_set_t before;
  CPU_ZERO(&before);
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(worker_count(), static_cast<std::size_t>(CPU_COUNT(&before)));

  int first = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE && first < 0; ++cpu)
    if (CPU_ISSET(cpu, &before)) first = cpu;
  ASSERT_GE(first, 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const std::size_t confined = worker_count();
  ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(confined, 1U);
}
#endif

TEST(RunParallel, EveryPartRunsOnceOnAnyNumberOfThreads) {
  for (const std::size_t threads : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
    SCOPED_TRACE(threads);
    std::vector<std::atomic<int>> runs(40);
    run_parallel(runs.size(), threads, [&](std::size_t i) { runs[i].fetch_add(1); });
    for (const auto& count : runs) EXPECT_EQ(count.load(), 1);
  }
}

}  // namespace
}  // namespace tuq::crypto
