#pragma once

// Whether anything opened or read a path, as the kernel saw it (inotify):
// a test that something was not read at all, whichever way it would be read
// (by this process, a library's own stdio or a helper program).

#include <gtest/gtest.h>

#include <array>
#include <filesystem>

#include <sys/inotify.h>
#include <unistd.h>

namespace tuq::client::testing {

class ReadWatch {
 public:
  // Watches the file, or the folder and what lies directly in it.
  explicit ReadWatch(const std::filesystem::path& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_ACCESS), 0) << path;
  }
  ~ReadWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadWatch(const ReadWatch&) = delete;
  ReadWatch& operator=(const ReadWatch&) = delete;

  // Whether an open or a read happened since the watch began; the events
  // of a call that returned are queued by then.
  [[nodiscard]] bool touched() const {
    alignas(inotify_event) std::array<char, 4096> events{};
    return ::read(fd_, events.data(), events.size()) > 0;
  }

 private:
  int fd_;
};

}  // namespace tuq::client::testing
