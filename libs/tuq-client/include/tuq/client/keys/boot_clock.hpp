#pragma once

#include <chrono>
#include <cstdint>

namespace tuq::client {

// Time since the machine started, including time spent suspended. A clock that
// stopped during suspend would let a machine asleep for hours wake up with a
// presence confirmation it still counts as recent.
struct BootClock {
  using rep = std::int64_t;
  using period = std::nano;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept;
};

using BootInstant = BootClock::time_point;

// Where the presence lock and the keychain read the time, so that tests can move it.
class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual BootInstant now() const noexcept = 0;
};

// The machine's boot-time clock; lives for the whole process.
const Clock& system_boot_clock() noexcept;

}  // namespace tuq::client
