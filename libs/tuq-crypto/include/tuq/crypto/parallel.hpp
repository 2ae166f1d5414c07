#pragma once

#include <cstddef>
#include <functional>

namespace tuq::crypto {

// How many threads work that splits into independent parts may use: one per
// processor the calling thread may run on (on Linux its affinity mask, else
// the machine's hardware threads), and one when the count is unknown.
std::size_t worker_count() noexcept;

// Runs task(i) for every i below `count` on up to `threads` threads, the
// caller's among them, and returns once every task is done. Free threads take
// the next index in order, so the largest tasks should come first. A thread
// that cannot be started leaves its share to the others. Tasks must not throw.
void run_parallel(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& task);

}  // namespace tuq::crypto
