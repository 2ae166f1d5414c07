#pragma once

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace tuq::client::detail {

// A failure while a lock is held would leave the guarded state half changed;
// carrying on from there is worse than stopping, so it ends the process.
[[noreturn]] inline void fail_under_lock(const char* what) noexcept {
  std::fprintf(stderr, "fatal: %s poisoned by a failure while held\n", what);
  std::abort();
}

// Runs `body` holding `mutex`; `what` names the lock if the body fails.
template <typename Body>
auto under_lock(std::mutex& mutex, const char* what, Body&& body) noexcept -> decltype(body()) {
  try {
    std::lock_guard guard(mutex);
    return std::forward<Body>(body)();
  } catch (...) {
    fail_under_lock(what);
  }
}

}  // namespace tuq::client::detail
