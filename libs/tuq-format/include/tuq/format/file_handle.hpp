#pragma once

#include <system_error>
#include <utility>

namespace tuq::format {

// An open file descriptor, closed when dropped.
class FileHandle {
 public:
  FileHandle() noexcept = default;
  explicit FileHandle(int fd) noexcept : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { close(); }

  [[nodiscard]] int fd() const noexcept { return fd_; }
  [[nodiscard]] bool is_open() const noexcept { return fd_ >= 0; }
  // The descriptor is the caller's from now on.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
  void close() noexcept;
  // Closes and says what the system said: a written file's late write error shows here.
  [[nodiscard]] std::error_code close_checked() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace tuq::format
