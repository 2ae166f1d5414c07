#include "tuq/client/files/held_folder.hpp"

#include <array>
#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "file_io.hpp"
#include "folder_disk.hpp"
#include "tuq/client/files/atomic_file.hpp"
#include "tuq/client/files/temporary_file.hpp"

namespace tuq::client {
namespace fs = std::filesystem;

namespace {

// What was opened as the folder: a folder of this user that nobody else can
// write to (or, on a disk without permissions, reach at all).
std::expected<void, ClientError> check_held_folder(int fd, const fs::path& folder) {
  const auto refused = [&folder](std::string_view why) {
    return std::unexpected(
        ClientError::io_at(shared_folder_refusal(), folder.string() + " " + std::string(why), folder));
  };
  struct stat info{};
  if (::fstat(fd, &info) != 0) return std::unexpected(detail::io_error("opening", folder, detail::last_error()));
  if (!S_ISDIR(info.st_mode))
    return std::unexpected(detail::io_error("opening", folder, std::make_error_code(std::errc::not_a_directory)));
  // Nothing can be saved there, whoever else could: that is what the person is told.
  struct statvfs disk{};
  if (::fstatvfs(fd, &disk) == 0 && (disk.f_flag & ST_RDONLY) != 0) {
    const std::error_code read_only = std::make_error_code(std::errc::read_only_file_system);
    return std::unexpected(
        ClientError::io_at(read_only, "saving in " + display_path(folder) + ": " + read_only.message(), folder));
  }
  if (const std::optional<std::string> open_disk = detail::disk_without_permissions(fd)) {
    // The modes are the mount's: only a mount that is this user's alone keeps others out.
    if (info.st_uid == ::geteuid() && (info.st_mode & (S_IRWXG | S_IRWXO)) == 0) return {};
    return std::unexpected(
        ClientError::io_at(disk_without_permissions_refusal(), disk_without_permissions_text(*open_disk), folder));
  }
  if (info.st_uid != ::geteuid()) return refused(unsafe_folder_owner_text);
  if ((info.st_mode & S_IWOTH) != 0) return refused(unsafe_folder_mode_text);
  if ((info.st_mode & S_IWGRP) != 0 && !detail::group_of_this_user_alone(info.st_gid))
    return refused(unsafe_folder_mode_text);
  return {};
}

// The folder itself, open: a link in its place only where `link` lets one of
// this user's be followed. The lstat says what stood there when asked; the
// open, never following a link unless one was allowed, is what is checked.
std::expected<FileHandle, ClientError> open_folder_itself(const fs::path& folder, FolderLink link) {
  const auto refused = [&folder](std::string_view why) {
    return std::unexpected(
        ClientError::io_at(shared_folder_refusal(), folder.string() + " " + std::string(why), folder));
  };
  struct stat info{};
  if (::lstat(folder.c_str(), &info) != 0)
    return std::unexpected(detail::io_error("opening", folder, detail::last_error()));
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
  if (S_ISLNK(info.st_mode)) {
    if (link == FolderLink::refused) return refused(unsafe_folder_link_text);
    if (info.st_uid != ::geteuid()) return refused(unsafe_folder_owner_text);
    flags &= ~O_NOFOLLOW;
  }
  FileHandle held(::open(folder.c_str(), flags));
  if (held.is_open()) return held;
  // A link put in the folder's place since it was looked at.
  if (errno == ELOOP) return refused(unsafe_folder_link_text);
  return std::unexpected(detail::io_error("opening", folder, detail::last_error()));
}

}  // namespace

std::expected<HeldFolder, ClientError> HeldFolder::open_private(const fs::path& folder, FolderLink link) {
  auto held = open_folder_itself(folder, link);
  if (!held) return std::unexpected(std::move(held.error()));
  if (auto checked = check_held_folder(held->fd(), folder); !checked)
    return std::unexpected(std::move(checked.error()));
  return HeldFolder(std::move(*held), folder);
}

std::expected<HeldFolder, ClientError> HeldFolder::open_or_make_private(const fs::path& folder, FolderLink link) {
  struct stat info{};
  if (::lstat(folder.c_str(), &info) != 0 && errno == ENOENT) {
    if (auto made = create_private_folders(folder); !made) return std::unexpected(std::move(made.error()));
  }
  return open_private(folder, link);
}

std::expected<HeldFolder, ClientError> HeldFolder::open(const fs::path& folder) {
  FileHandle held(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!held.is_open()) return std::unexpected(detail::io_error("opening", folder, detail::last_error()));
  return HeldFolder(std::move(held), folder);
}

fs::path HeldFolder::where_now() const {
  struct stat held{};
  struct stat named{};
  if (::fstat(fd(), &held) != 0) return path_;
  if (::stat(path_.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) return path_;
  std::array<char, PATH_MAX> now{};
  const std::string link = "/proc/self/fd/" + std::to_string(fd());
  const ssize_t length = ::readlink(link.c_str(), now.data(), now.size() - 1);
  if (length <= 0 || now[0] != '/') return path_;
  const std::string folder(now.data(), static_cast<std::size_t>(length));
  // A folder removed with everything in it has no name left to show.
  if (folder.ends_with(" (deleted)")) return path_;
  return folder;
}

std::expected<HeldFolder, std::error_code> HeldFolder::copy() const {
  FileHandle again(::fcntl(fd(), F_DUPFD_CLOEXEC, 0));
  if (!again.is_open()) return std::unexpected(detail::last_error());
  return HeldFolder(std::move(again), path_);
}

}  // namespace tuq::client
