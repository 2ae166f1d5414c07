#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace tuq::client {

// A flag one thread raises to stop a sign-in or an open that another thread
// runs. It is backed by a file descriptor so that a wait on a socket or a pause
// wakes up the moment it is raised, in the middle of a read included. Copies
// share the one flag; it is raised at most once and never lowered.
class CancelSignal {
 public:
  CancelSignal();

  void cancel() const noexcept;
  [[nodiscard]] bool is_cancelled() const noexcept;
  // Readable once cancelled; for poll().
  [[nodiscard]] int fd() const noexcept;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// When a wait gives up: the caller's cancellation, or a deadline.
struct StopCondition {
  const CancelSignal* cancel = nullptr;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

enum class WaitEnd : std::uint8_t { ready, cancelled, timed_out };

// Waits until `fd` has the poll events `events`, the signal is raised or the
// deadline passes. A poll failure other than an interruption counts as ready,
// so that the caller's next call reports it. With `fd` negative it is a pause
// that only the signal or the deadline ends.
WaitEnd wait_for(int fd, short events, const StopCondition& stop);

}  // namespace tuq::client
