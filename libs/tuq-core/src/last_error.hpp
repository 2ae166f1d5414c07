#pragma once

#include <cerrno>
#include <system_error>

namespace tuq::core::detail {

// The error of the system call that just failed.
inline std::error_code last_error() noexcept { return {errno, std::generic_category()}; }

}  // namespace tuq::core::detail
