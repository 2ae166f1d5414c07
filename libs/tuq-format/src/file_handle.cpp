#include "tuq/format/file_handle.hpp"

#include <unistd.h>

#include <cerrno>

namespace tuq::format {

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

void FileHandle::close() noexcept {
  if (fd_ >= 0) ::close(release());
}

std::error_code FileHandle::close_checked() noexcept {
  if (fd_ < 0) return {};
  // The descriptor is gone whatever close says; EINTR is not retried for that reason.
  if (::close(release()) == 0) return {};
  return {errno, std::system_category()};
}

}  // namespace tuq::format
