#pragma once

#include <atomic>
#include <chrono>

#include "tuq/client/keys/boot_clock.hpp"

namespace tuq::client::testing {

// A clock that moves only when told; starts well after boot so that
// subtracting an interval never goes below zero.
class FakeClock final : public Clock {
 public:
  [[nodiscard]] BootInstant now() const noexcept override {
    return BootInstant(std::chrono::nanoseconds(nanoseconds_.load()));
  }
  void advance(std::chrono::nanoseconds by) noexcept { nanoseconds_ += by.count(); }

 private:
  std::atomic<std::int64_t> nanoseconds_{std::chrono::nanoseconds(std::chrono::hours(24)).count()};
};

}  // namespace tuq::client::testing
