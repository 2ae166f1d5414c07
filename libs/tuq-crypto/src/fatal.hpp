#pragma once

// The end of the process for a failure that leaves no safe way on, such as
// OpenSSL refusing an operation on a key it built. Private to the library.

#include <cstdio>
#include <cstdlib>

namespace tuq::crypto {

[[noreturn]] inline void fatal(const char* what) noexcept {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}

}  // namespace tuq::crypto
