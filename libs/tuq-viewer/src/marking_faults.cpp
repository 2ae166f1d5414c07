/*
 * Holds two process-wide hooks, read afresh on each call, that replace the start of a marking
 * helper or make a marking call throw; null leaves the ordinary path.
 */
#include "marking_faults.hpp"

#include <atomic>
#include <new>
#include <utility>

namespace tuq::viewer {
namespace {

std::atomic<threads::Helpers (*)(std::function<void(std::size_t)>)> start_helper{nullptr};
std::atomic<bool (*)()> out_of_memory{nullptr};

}  // namespace

void set_marking_faults(MarkingFaults faults) noexcept {
  // Default-constructed faults clear both hooks; the two stores are separate, so another thread
  // may see one changed before the other.
  start_helper.store(faults.start_helper);
  out_of_memory.store(faults.out_of_memory);
}

threads::Helpers start_marking_helper(std::function<void(std::size_t)> task) {
  // Loaded once, so the pointer tested is the one called even if the hook changes meanwhile.
  if (auto* const start = start_helper.load(std::memory_order_relaxed); start != nullptr) return start(std::move(task));
  return threads::Helpers::start(1, std::move(task));
}

void before_marking_rows() {
  if (auto* const fails = out_of_memory.load(std::memory_order_relaxed); fails != nullptr && fails()) {
    throw std::bad_alloc();
  }
}

}  // namespace tuq::viewer
