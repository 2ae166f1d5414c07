#pragma once

// A value reachable only under its own lock, for one short step at a time.
// The step must not wait for the network, the user or a slow disk (a state
// file's save is the one allowed write). A step that fails half way would
// leave the value half changed: that ends the process rather than letting
// another thread go on from there.

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace tuq::app {

namespace detail {
[[noreturn]] inline void fail_under_lock(const char* what) noexcept {
  std::fprintf(stderr, "fatal: the %s lock was poisoned by a failure while held\n", what);
  std::abort();
}
}  // namespace detail

template <class T>
class Guarded {
 public:
  explicit Guarded(const char* what, T value = T{}) : what_(what), value_(std::move(value)) {}

  template <class Step>
  decltype(auto) with(Step&& step) noexcept {
    try {
      std::lock_guard guard(mutex_);
      return std::forward<Step>(step)(value_);
    } catch (...) {
      detail::fail_under_lock(what_);
    }
  }

 private:
  const char* what_;
  std::mutex mutex_;
  T value_;
};

// Many readers or one writer.
template <class T>
class SharedGuarded {
 public:
  explicit SharedGuarded(const char* what, T value = T{}) : what_(what), value_(std::move(value)) {}

  template <class Step>
  decltype(auto) read(Step&& step) const noexcept {
    try {
      std::shared_lock guard(mutex_);
      return std::forward<Step>(step)(std::as_const(value_));
    } catch (...) {
      detail::fail_under_lock(what_);
    }
  }

  template <class Step>
  decltype(auto) write(Step&& step) noexcept {
    try {
      std::unique_lock guard(mutex_);
      return std::forward<Step>(step)(value_);
    } catch (...) {
      detail::fail_under_lock(what_);
    }
  }

 private:
  const char* what_;
  mutable std::shared_mutex mutex_;
  T value_;
};

}  // namespace tuq::app
