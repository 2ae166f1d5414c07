#pragma once

#include <cstdint>

namespace tuq::client {

// Wall-clock Unix seconds, 0 before 1970.
std::int64_t unix_now() noexcept;

}  // namespace tuq::client
