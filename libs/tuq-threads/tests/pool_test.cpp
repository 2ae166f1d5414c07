// Threads for work that splits into parts: as many as the processors this
// thread may run on, and every part run once whatever the count.

#include <gtest/gtest.h>

#if defined(__linux__)
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tuq/threads/pool.hpp"

namespace tuq::threads {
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

TEST(RunParallel, WorkInsideAPartMaySplitAgain) {
  std::vector<std::atomic<int>> runs(8 * 8);
  run_parallel(8, 8, [&](std::size_t outer) {
    run_parallel(8, 8, [&](std::size_t inner) { runs[outer * 8 + inner].fetch_add(1); });
  });
  for (const auto& count : runs) EXPECT_EQ(count.load(), 1);
}

TEST(KeptHelpers, EachRunsAtMostOnceAndNoneAfterTheWait) {
  std::vector<std::atomic<int>> runs(6);
  std::atomic<bool> waited{false};
  std::atomic<int> after_wait{0};
  Helpers helpers = Helpers::start(runs.size(), [&](std::size_t i) {
    if (waited.load()) after_wait.fetch_add(1);
    runs[i].fetch_add(1);
  });
  helpers.wait();
  waited.store(true);
  helpers.wait();
  for (const auto& count : runs) EXPECT_LE(count.load(), 1);
  EXPECT_EQ(after_wait.load(), 0);
}

#if defined(__linux__)
// A long-running process that splits work again and again keeps the threads
// of the first time: new ones each time would each get a malloc arena and
// the process would grow by their free memory.
TEST(RunParallel, LaterCallsReuseTheThreadsOfEarlierOnes) {
  constexpr std::size_t threads = 16;
  std::mutex lock;
  std::set<pid_t> workers;
  for (int round = 0; round < 50; ++round) {
    run_parallel(200, threads, [&](std::size_t) {
      const std::lock_guard guard(lock);
      workers.insert(gettid());
    });
  }
  // Every thread that worked is alive still, kept for the next call; counted
  // against the process's threads, since earlier cases of this program may
  // have left more kept than this one asks.
  std::set<pid_t> alive;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    alive.insert(static_cast<pid_t>(std::stoi(task.path().filename().string())));
  for (const pid_t worker : workers) EXPECT_TRUE(alive.contains(worker)) << "thread " << worker << " was not kept";
}

std::size_t threads_in_process() {
  std::size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    static_cast<void>(task);
    ++count;
  }
  return count;
}

// A thread is made only for a helper that no kept thread is there for,
// counting the threads made that have not yet begun to wait, and helpers a
// caller took back before they started are no longer asked for: however
// often work is split and taken back at once, the process holds no more of
// the pool's threads than were ever asked for at one time.
TEST(KeptHelpers, NoMoreThreadsAreMadeThanHelpersAskedForAtOnce) {
  constexpr std::size_t asked = 16;
  // A runtime that starts a thread of its own with the process's second one
  // (ThreadSanitizer's) has done so before the count.
  std::thread([] {}).join();
  const std::size_t before = threads_in_process();
  for (int round = 0; round < 1000; ++round) Helpers::start(asked, [](std::size_t) {}).wait();
  EXPECT_LE(threads_in_process(), before + asked);
}

// A process forked after the threads were made (a test's second user, a
// helper program) has none of them: its work must get threads of its own,
// not wait for ones it only has the count of.
TEST(KeptHelpers, AForkedChildGetsThreadsOfItsOwn) {
  run_parallel(64, 4, [](std::size_t) {});
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::atomic<bool> ran{false};
    Helpers helper = Helpers::start(1, [&](std::size_t) { ran.store(true); });
    // A helper starts when a thread is free for it: generous, since only a
    // child that never makes one waits all of it.
    for (int waited_ms = 0; !ran.load() && waited_ms < 120000; ++waited_ms) ::usleep(1000);
    helper.wait();
    ::_exit(ran.load() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's helper never ran";
}
#endif

}  // namespace
}  // namespace tuq::threads
