#include "tuq/client/keys/boot_clock.hpp"

#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace tuq::client {
namespace {

class SystemBootClock final : public Clock {
 public:
  [[nodiscard]] BootInstant now() const noexcept override { return BootClock::now(); }
};

}  // namespace

BootClock::time_point BootClock::now() noexcept {
  timespec now{};
  if (clock_gettime(CLOCK_BOOTTIME, &now) != 0) {
    // Every kernel this runs on has the boot-time clock; guessing a time would
    // unlock or lock the presence lock at random.
    std::fputs("fatal: CLOCK_BOOTTIME is not available\n", stderr);
    std::abort();
  }
  return time_point(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
}

const Clock& system_boot_clock() noexcept {
  static const SystemBootClock clock;
  return clock;
}

}  // namespace tuq::client
