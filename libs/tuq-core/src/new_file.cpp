#include "tuq/core/new_file.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "tuq/json/codec.hpp"
#include "last_error.hpp"

namespace tuq::core {
namespace {

namespace fs = std::filesystem;

constexpr int temp_name_attempts = 64;

// A temporary file of this call, removed when dropped unless it was moved into place.
class TempFile {
 public:
  TempFile(int fd, fs::path path) noexcept : fd_(fd), path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    close();
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  [[nodiscard]] int fd() const noexcept { return fd_; }
  [[nodiscard]] const fs::path& path() const noexcept { return path_; }
  int close() noexcept { return fd_ >= 0 ? ::close(std::exchange(fd_, -1)) : 0; }
  void moved() noexcept { path_.clear(); }

 private:
  int fd_;
  fs::path path_;
};

CoreResult<TempFile> create_temp_file(const fs::path& folder, NewFileAccess access, crypto::RandomSource& random) {
  const mode_t mode = access == NewFileAccess::owner_only ? 0600 : 0644;
  for (int attempt = 0; attempt < temp_name_attempts; ++attempt) {
    fs::path path = folder / (".tmp" + json::hex_encode(random.bytes(8)));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) return CoreResult<TempFile>(std::in_place, fd, std::move(path));
    if (errno != EEXIST) return std::unexpected(CoreError(detail::last_error()));
  }
  return std::unexpected(CoreError(std::make_error_code(std::errc::file_exists)));
}

CoreResult<void> write_all_and_sync(int fd, crypto::ByteView bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(CoreError(detail::last_error()));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  if (::fsync(fd) != 0) return std::unexpected(CoreError(detail::last_error()));
  return {};
}

// The test for an entry at the target and the move are one step.
int move_without_replacing(const fs::path& from, const fs::path& to) noexcept {
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the flag: a hard link is just as exclusive.
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) return -1;
  ::unlink(from.c_str());
  return 0;
}

int sync_folder(const fs::path& folder) noexcept {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int synced = ::fsync(fd);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return synced;
}

}  // namespace

CoreResult<void> write_new_file(const fs::path& target, crypto::ByteView content, NewFileAccess access,
                                crypto::RandomSource& random) {
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  auto temp = create_temp_file(folder, access, random);
  if (!temp) return std::unexpected(std::move(temp.error()));
  if (auto written = write_all_and_sync(temp->fd(), content); !written) return written;
  if (temp->close() != 0) return std::unexpected(CoreError(detail::last_error()));
  if (move_without_replacing(temp->path(), target) != 0) return std::unexpected(CoreError(detail::last_error()));
  temp->moved();
  // Until the folder is on the disk the new name may vanish in a crash: a
  // file that is not known to last is not reported as written.
  if (sync_folder(folder) != 0) {
    const std::error_code code = detail::last_error();
    ::unlink(target.c_str());
    return std::unexpected(CoreError(code));
  }
  return {};
}

}  // namespace tuq::core
