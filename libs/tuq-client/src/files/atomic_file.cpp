#include "tuq/client/files/atomic_file.hpp"

#include <array>
#include <cerrno>
#include <climits>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "file_io.hpp"
#include "folder_disk.hpp"
#include "tuq/client/files/temporary_file.hpp"

namespace tuq::client {
namespace fs = std::filesystem;

std::expected<void, ClientError> create_private_folders(const fs::path& folder) {
  // A folder that can't be made below a read-only one is that folder's
  // refusal: the window names the folder that is read-only.
  const auto failed = [](const fs::path& path, std::error_code code) {
    const fs::path where = code == std::errc::read_only_file_system ? path.parent_path() : path;
    return std::unexpected(ClientError::io_at(code, "creating " + path.string() + ": " + code.message(), where));
  };
  fs::path prefix;
  for (const fs::path& part : folder) {
    prefix /= part;
    if (part == prefix.root_path() || part.empty()) continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) return failed(prefix, detail::last_error());
    struct stat info{};
    if (::stat(prefix.c_str(), &info) != 0) return failed(prefix, detail::last_error());
    if (!S_ISDIR(info.st_mode)) return failed(prefix, std::make_error_code(std::errc::not_a_directory));
  }
  return check_private_folder(folder.has_filename() ? folder : folder.parent_path(), FolderLink::refused);
}

namespace {

class SharedFolderCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tuq.shared-folder"; }
  std::string message(int) const override { return "other users can reach this folder"; }
};

class OpenDiskCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tuq.open-disk"; }
  std::string message(int) const override { return "this disk keeps no permissions"; }
};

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

std::error_code shared_folder_refusal() {
  static const SharedFolderCategory category;
  return {1, category};
}

std::error_code disk_without_permissions_refusal() {
  static const OpenDiskCategory category;
  return {1, category};
}

std::string disk_without_permissions_text(std::string_view disk) {
  return "This disk (" + std::string(disk) +
         ") doesn't keep files private to you: anyone who uses this computer could read what is saved there. "
         "Choose a folder on this computer's own disk.";
}

std::expected<void, ClientError> check_private_folder(const fs::path& folder, FolderLink link) {
  // However the folder came to be there: a link in its place could lead the
  // files anywhere, and another user who owns or can write to it could swap
  // or read what is written there.
  auto held = HeldFolder::open_private(folder, link);
  if (!held) return std::unexpected(std::move(held.error()));
  return {};
}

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

namespace {

std::expected<TemporaryFile, ClientError> create_temp_file_with_mode(const fs::path& folder, mode_t mode,
                                                                     crypto::RandomSource& random) {
  auto created = format::create_temporary_file(folder, mode, random);
  if (created) return std::move(*created);
  return std::unexpected(detail::temporary_file_failure(folder, created.error()));
}

ClientError writing_failure(const fs::path& target, std::error_code code) {
  if (is_work_notes_failure(code)) return work_notes_error(code);
  return ClientError::io(code, "writing " + display_path(target) + ": " + code.message());
}

}  // namespace

std::expected<TemporaryFile, ClientError> create_replacement_file(const fs::path& target,
                                                                  crypto::RandomSource& random) {
  // 0666 lets the kernel apply the umask and the folder's default ACL, as for
  // any file the user saves there.
  auto temp = create_temp_file_with_mode(target_folder(target), 0666, random);
  if (!temp) return temp;
  struct stat existing{};
  if (::stat(target.c_str(), &existing) != 0 || !S_ISREG(existing.st_mode)) return temp;
  // Whoever could read the file there before still can; set-id bits are not
  // carried over to a file this program wrote.
  if (::fchmod(temp->fd(), existing.st_mode & 0777) != 0)
    return std::unexpected(writing_failure(target, detail::last_error()));
  // The group too, where this user belongs to it.
  if (::fchown(temp->fd(), static_cast<uid_t>(-1), existing.st_gid) != 0) {
    // Not one of this user's groups: the folder's rule stands.
  }
  return temp;
}

std::expected<void, ClientError> move_into_place(TemporaryFile temp, const fs::path& target, ReplaceExisting replace) {
  // A file the person asked for is not reported as saved until its name is
  // known to last.
  auto placed = format::place_temporary_file(temp, target, replace, format::FolderFlush::required);
  if (placed) return {};
  const std::error_code code = placed.error().code;
  if (replace == ReplaceExisting::no && placed.error().step == format::PlaceFailure::Step::move &&
      code == std::errc::file_exists)
    return std::unexpected(ClientError::already_exists(target));
  // The passing name of a file put over another, or the claim of a new
  // name, is noted first: a note that failed is the settings disk's.
  if (is_work_notes_failure(code)) return std::unexpected(work_notes_error(code));
  // A full or read-only disk is the folder's: named so that the window can say so.
  return std::unexpected(
      ClientError::io_at(code, "writing " + display_path(target) + ": " + code.message(), target_folder(target)));
}

std::expected<void, AtomicWriteFailure> write_file_atomically(const fs::path& target, crypto::ByteView content,
                                                              ReplaceExisting replace, crypto::RandomSource& random) {
  using Step = AtomicWriteFailure::Step;
  const auto failed = [](Step step, ClientError error) {
    return std::unexpected(AtomicWriteFailure{.step = step, .error = std::move(error)});
  };
  const fs::path folder = target_folder(target);
  if (auto made = create_private_folders(folder); !made) return failed(Step::folder, std::move(made.error()));
  // A state file whose new name did not last leaves the one before it, whole,
  // which is what the program read until now: the flush is tried, and its
  // failure does not undo a save that has taken place.
  const format::WholeFile how{
      .mode = 0600, .umask = format::Umask::applies, .replace = replace, .flush = format::FolderFlush::best_effort};
  auto written = format::write_whole_file(target, content, how, random);
  if (written) return {};
  const std::error_code code = written.error().code;
  switch (written.error().step) {
    case format::WholeFileFailure::Step::temp_file:
      return failed(Step::temp_file, detail::temporary_file_failure(folder, code));
    case format::WholeFileFailure::Step::write: return failed(Step::write, writing_failure(target, code));
    case format::WholeFileFailure::Step::move:
    case format::WholeFileFailure::Step::folder_flush: break;
  }
  if (is_work_notes_failure(code)) return failed(Step::rename, work_notes_error(code));
  return failed(Step::rename, ClientError::io(code, "replacing " + display_path(target) + ": " + code.message()));
}

}  // namespace tuq::client
