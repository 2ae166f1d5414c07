/*
 * Lets one thread stop another that is blocked in poll. The shared State pairs a flag with an
 * eventfd: cancel sets the flag and then writes to the descriptor, which wait_for polls beside the
 * caller's own. Nothing here reads the eventfd back, so a raised signal also ends later waits.
 */
#include "tuq/client/service/cancel.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace tuq::client {

struct CancelSignal::State {
  int fd = -1;
  std::atomic<bool> raised{false};
  State() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Without its descriptor the flag could not interrupt a wait; running on
    // with a sign-in that cannot be stopped is worse than stopping here.
    if (fd < 0) std::abort();
  }
  ~State() { ::close(fd); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
};

CancelSignal::CancelSignal() : state_(std::make_shared<State>()) {}

void CancelSignal::cancel() const noexcept {
  // The first caller alone writes; repeated calls change nothing.
  if (state_->raised.exchange(true)) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(state_->fd, &one, sizeof one);
}

bool CancelSignal::is_cancelled() const noexcept { return state_->raised.load(); }

int CancelSignal::fd() const noexcept { return state_->fd; }

WaitEnd wait_for(int fd, short events, const StopCondition& stop) {
  for (;;) {
    if (stop.cancel != nullptr && stop.cancel->is_cancelled()) return WaitEnd::cancelled;
    int timeout_ms = -1;
    if (stop.deadline) {
      // Rounded up, so 0.4 ms left waits 1 ms instead of counting as timed out early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*stop.deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return WaitEnd::timed_out;
      // poll takes an int; a longer wait is cut to its maximum and the loop then works out the
      // rest.
      timeout_ms = left.count() > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                                  : static_cast<int>(left.count());
    }
    // poll skips a negative descriptor, so -1 stands for no cancel signal.
    pollfd fds[2] = {{.fd = fd, .events = events, .revents = 0},
                     {.fd = stop.cancel != nullptr ? stop.cancel->fd() : -1, .events = POLLIN, .revents = 0}};
    const int ready = ::poll(fds, 2, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return WaitEnd::ready;
    }
    // Tested first, so cancelling wins when both are ready.
    if (fds[1].revents != 0) return WaitEnd::cancelled;
    if (fds[0].revents != 0) return WaitEnd::ready;
  }
}

}  // namespace tuq::client
