#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace tuq::testing {

// A pipe whose two ends close with it: a test holds another thread or a
// process at a step on it (the shim's stall, a child's signal) and lets it go.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0); }
  ~Pipe() {
    for (const int end : ends)
      if (end >= 0) ::close(end);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  [[nodiscard]] int read_end() const { return ends[0]; }
  [[nodiscard]] int write_end() const { return ends[1]; }
  int ends[2] = {-1, -1};
};

}  // namespace tuq::testing
