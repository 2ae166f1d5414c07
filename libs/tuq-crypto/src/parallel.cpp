#include "tuq/crypto/parallel.hpp"

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace tuq::crypto {

std::size_t worker_count() noexcept {
#if defined(__linux__)
  // The processors this process may run on, not the machine's: one pinned to
  // two cores (taskset, a container's CPU set) gains nothing from eight
  // threads and loses to their switching.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    if (const int count = CPU_COUNT(&allowed); count > 0) return static_cast<std::size_t>(count);
  }
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

void run_parallel(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& task) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < count;
         i = next.fetch_add(1, std::memory_order_relaxed)) {
      task(i);
    }
  };
  const std::size_t helpers = std::min(threads, count) > 1 ? std::min(threads, count) - 1 : 0;
  std::vector<std::jthread> started;
  try {
    started.reserve(helpers);
    for (std::size_t i = 0; i < helpers; ++i) started.emplace_back(work);
  } catch (const std::exception&) {
    // Fewer threads only make it slower; the caller's thread finishes the rest.
  }
  work();
}

}  // namespace tuq::crypto
