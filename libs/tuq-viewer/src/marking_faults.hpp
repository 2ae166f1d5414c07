#pragma once

// What a page's watermark meets that no input brings about at will: a helper
// that no thread runs, and a marking call that runs out of memory. A test
// sets them, to hold that every row of a page is still marked then, whichever
// bands the helper took; nothing else does, and unset, every helper is
// started as ever and no call fails.

#include <cstddef>
#include <functional>

#include "tuq/threads/pool.hpp"

namespace tuq::viewer {

struct MarkingFaults {
  // Starts a helper of the marking in place of threads::Helpers::start(1,
  // task); one it hands back empty never runs, as one no kept thread could
  // be had for.
  threads::Helpers (*start_helper)(std::function<void(std::size_t)> task) = nullptr;
  // Whether the call that marks rows of a page, about to run on this thread,
  // runs out of memory at its start.
  bool (*out_of_memory)() = nullptr;
};
void set_marking_faults(MarkingFaults faults) noexcept;

// One helper of the marking, as threads::Helpers::start(1, task) starts it.
threads::Helpers start_marking_helper(std::function<void(std::size_t)> task);
// At the start of each call that marks rows of a page: throws std::bad_alloc
// where a test says this one runs out of memory.
void before_marking_rows();

}  // namespace tuq::viewer
