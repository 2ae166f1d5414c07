#include "tuq/format/files.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <mutex>

namespace tuq::format {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view random_name_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t random_characters = 6;

std::error_code last_error() noexcept { return {errno, std::system_category()}; }

}  // namespace

std::string random_name(std::string_view prefix, crypto::RandomSource& random) {
  std::string name(prefix);
  const std::size_t length = prefix.size() + random_characters;
  while (name.size() < length) {
    std::array<std::uint8_t, 8> bytes{};
    random.fill(bytes);
    // 248 = 4 x 62: bytes above it are drawn again so that no character is likelier.
    for (const std::uint8_t byte : bytes) {
      if (byte >= 248 || name.size() == length) continue;
      name += random_name_alphabet[byte % random_name_alphabet.size()];
    }
  }
  return name;
}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  if (this != &other) {
    discard();
    file_ = std::move(other.file_);
    folder_ = std::move(other.folder_);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

FileHandle TemporaryFile::keep() noexcept {
  path_.clear();
  return std::move(file_);
}

void TemporaryFile::discard() noexcept {
  file_.close();
  if (!path_.empty()) {
    if (folder_.is_open()) {
      ::unlinkat(folder_.fd(), path_.filename().c_str(), 0);
    } else {
      ::unlink(path_.c_str());
    }
  }
  path_.clear();
}

bool refuses_unnamed_files(int error) noexcept { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

namespace {

std::mutex name_noter_mutex;
NameNoter& name_noter() {
  static NameNoter* const noter = new NameNoter;
  return *noter;
}

// The name `name` in the folder open as `folder` (AT_FDCWD for the current
// one), noted where a noter is set: nothing, or the noter's lock on the notes.
std::expected<FileHandle, std::error_code> note_name(NotedName::Kind kind, int folder, const char* name,
                                                     std::string partial) noexcept {
  try {
    NameNoter noter;
    {
      const std::scoped_lock lock(name_noter_mutex);
      noter = name_noter();
    }
    if (!noter) return FileHandle();
    fs::path path(name);
    if (!path.is_absolute()) {
      std::array<char, 4096> where{};
      const std::string link = folder == AT_FDCWD ? "/proc/self/cwd" : "/proc/self/fd/" + std::to_string(folder);
      const ssize_t length = ::readlink(link.c_str(), where.data(), where.size() - 1);
      if (length <= 0) return std::unexpected(last_error());
      path = fs::path(std::string(where.data(), static_cast<std::size_t>(length))) / path;
    }
    return noter(NotedName{.kind = kind, .path = path.lexically_normal(), .partial = std::move(partial)});
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
}

// A named temporary file, noted before it is made and locked once it is, so
// that a sweep never finds the note without the file, nor takes it while it
// is in use.
std::expected<TemporaryFile, std::error_code> create_named_temporary_file(FileHandle held, const fs::path& folder,
                                                                          mode_t mode, crypto::RandomSource& random) {
  for (std::size_t attempt = 0; attempt < temp_name_attempts; ++attempt) {
    const std::string name = random_name(temporary_prefix, random);
    auto noted = note_name(NotedName::Kind::temporary_file, held.fd(), name.c_str(), {});
    if (!noted) return std::unexpected(noted.error());
    FileHandle file(::openat(held.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file.is_open()) {
      if (errno == EEXIST) continue;
      return std::unexpected(last_error());
    }
    // A file system without locks leaves it unlocked: its sweep cannot lock either.
    (void)::flock(file.fd(), LOCK_EX | LOCK_NB);
    return TemporaryFile(std::move(file), folder / name, std::move(held));
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

}  // namespace

std::expected<TemporaryFile, std::error_code> create_temporary_file(const fs::path& folder, mode_t mode,
                                                                    crypto::RandomSource& random, TemporaryName name) {
  // The folder is opened once: the file is made, named and removed in the
  // folder opened, whatever a rename above it does meanwhile.
  FileHandle held(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!held.is_open()) return std::unexpected(last_error());
  if (name == TemporaryName::unnamed_where_possible) {
    FileHandle file(::openat(held.fd(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (file.is_open()) return TemporaryFile(std::move(file), {}, std::move(held));
    if (!refuses_unnamed_files(errno)) return std::unexpected(last_error());
  }
  return create_named_temporary_file(std::move(held), folder, mode, random);
}

std::expected<std::size_t, std::error_code> write_gathered(int fd, std::span<const crypto::ByteView> parts) noexcept {
  constexpr std::size_t most_parts = 64;
  std::array<iovec, most_parts> vectors{};
  const std::size_t count = std::min(parts.size(), most_parts);
  for (std::size_t i = 0; i < count; ++i) {
    // The const_cast only satisfies iovec's type: writev reads the buffers.
    vectors[i] = {.iov_base = const_cast<std::uint8_t*>(parts[i].data()), .iov_len = parts[i].size()};
  }
  const ssize_t n = ::writev(fd, vectors.data(), static_cast<int>(count));
  if (n < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return static_cast<std::size_t>(n);
}

std::expected<void, std::error_code> write_all_and_sync(int fd, crypto::ByteView bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  if (::fsync(fd) != 0) return std::unexpected(last_error());
  return {};
}

namespace {

// A file system without the no-replace rename says so with EINVAL (FUSE,
// NFS, or an old kernel's ENOSYS); a hard link where it has none, with one of
// these.
bool refuses_flag(int error) noexcept { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }
bool refuses_links(int error) noexcept {
  return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EMLINK;
}

// What a rename onto our own claim says when the claim was taken meanwhile:
// another folder with entries in it, or something of another kind.
bool claim_was_taken(int error) noexcept {
  return error == EEXIST || error == ENOTEMPTY || error == ENOTDIR || error == EISDIR;
}

bool same_entry(const struct stat& a, const struct stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The name of `from` when it lies in the same folder as `to`: what a claim
// at `to` waits for, beside it. Empty otherwise.
std::string partial_beside(int from_folder, const char* from, int to_folder, const char* to) noexcept {
  try {
    const fs::path from_path(from);
    const fs::path to_path(to);
    const auto folder_of = [](int at, const fs::path& path, struct stat& info) {
      const fs::path parent = path.parent_path();
      return ::fstatat(at, parent.empty() ? "." : parent.c_str(), &info, 0) == 0;
    };
    struct stat from_info{};
    struct stat to_info{};
    if (!folder_of(from_folder, from_path, from_info) || !folder_of(to_folder, to_path, to_info) ||
        !same_entry(from_info, to_info))
      return {};
    return from_path.filename().native();
  } catch (const std::bad_alloc&) {
    return {};
  }
}

// The move where the file system has only a plain rename, which replaces:
// the target's name is claimed with a new empty entry of the moved thing's
// kind, created exclusively (anything there, even a dangling link, refuses
// the claim), and the rename then replaces that claim alone. It is still
// ours just before the rename; in the moment between that check and the
// rename only another process that removes the claim and puts its own empty
// folder, or for a file its own file, in its place could be replaced. A
// crash between the claim and the rename leaves the empty claim, which the
// claim's note lets a later start remove.
std::expected<void, std::error_code> rename_over_claim(int from_folder, const char* from, int to_folder, const char* to,
                                                       bool folder) noexcept {
  {
    // Noted before it is made, so that a crash before the rename leaves
    // nothing that is not found again.
    auto noted = note_name(NotedName::Kind::claim, to_folder, to, partial_beside(from_folder, from, to_folder, to));
    if (!noted) return std::unexpected(noted.error());
    if (folder) {
      if (::mkdirat(to_folder, to, claim_mode) != 0) return std::unexpected(last_error());
    } else {
      const FileHandle claim(::openat(to_folder, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, claim_mode));
      if (!claim.is_open()) return std::unexpected(last_error());
    }
  }
  const auto release_claim = [&](const struct stat& claimed) {
    struct stat now{};
    if (::fstatat(to_folder, to, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_entry(now, claimed))
      ::unlinkat(to_folder, to, folder ? AT_REMOVEDIR : 0);
  };
  struct stat claimed{};
  if (::fstatat(to_folder, to, &claimed, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(std::make_error_code(std::errc::file_exists));
  if (folder != S_ISDIR(claimed.st_mode) || (!folder && claimed.st_size != 0))
    return std::unexpected(std::make_error_code(std::errc::file_exists));
  if (::renameat(from_folder, from, to_folder, to) == 0) return {};
  const int refused = errno;
  release_claim(claimed);
  if (claim_was_taken(refused)) return std::unexpected(std::make_error_code(std::errc::file_exists));
  return std::unexpected(std::error_code(refused, std::system_category()));
}

}  // namespace

std::expected<void, std::error_code> rename_no_replace_at(int from_folder, const fs::path& from, int to_folder,
                                                          const fs::path& to) noexcept {
  if (::syscall(SYS_renameat2, from_folder, from.c_str(), to_folder, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (!refuses_flag(errno)) return std::unexpected(last_error());
  struct stat moved{};
  if (::fstatat(from_folder, from.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(last_error());
  const bool folder = S_ISDIR(moved.st_mode);
  if (!folder) {
    // A hard link is just as exclusive; folders cannot take one.
    if (::linkat(from_folder, from.c_str(), to_folder, to.c_str(), 0) == 0) {
      ::unlinkat(from_folder, from.c_str(), 0);
      return {};
    }
    if (errno == EEXIST) return std::unexpected(std::make_error_code(std::errc::file_exists));
    if (!refuses_links(errno)) return std::unexpected(last_error());
  }
  return rename_over_claim(from_folder, from.c_str(), to_folder, to.c_str(), folder);
}

void note_names_with(NameNoter noter) noexcept {
  const std::scoped_lock lock(name_noter_mutex);
  name_noter() = std::move(noter);
}

std::expected<void, std::error_code> sync_folder(const fs::path& folder) noexcept {
  const FileHandle opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened.is_open()) return std::unexpected(last_error());
  if (::fsync(opened.fd()) != 0) return std::unexpected(last_error());
  return {};
}

// ---- the whole-file step ----

fs::path target_folder(const fs::path& target) {
  fs::path parent = target.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

std::expected<void, std::error_code> settle_new_name(const fs::path& target, ReplaceExisting replace,
                                                     FolderFlush flush) {
  auto synced = sync_folder(target_folder(target));
  if (synced || flush == FolderFlush::best_effort) return {};
  if (replace == ReplaceExisting::no) ::unlink(target.c_str());
  return synced;
}

std::expected<void, std::error_code> finish_temporary_file(TemporaryFile& temp, crypto::ByteView content) noexcept {
  if (auto written = write_all_and_sync(temp.fd(), content); !written) return written;
  // An unnamed file lives only while it is open: a copy of its descriptor is
  // closed instead, which says what closing the file would.
  FileHandle copy;
  FileHandle& closing = temp.path().empty() ? copy : temp.file();
  if (temp.path().empty()) {
    copy = FileHandle(::fcntl(temp.fd(), F_DUPFD_CLOEXEC, 0));
    if (!copy.is_open()) return std::unexpected(last_error());
  }
  if (const std::error_code closed = closing.close_checked()) return std::unexpected(closed);
  return {};
}

namespace {

// Gives an unnamed file the name `name` in the folder open as `folder`; a
// link never replaces anything.
std::expected<void, std::error_code> link_unnamed(int fd, int folder, const fs::path& name) noexcept {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
  const std::error_code first = last_error();
  // Without /proc, through the descriptor itself (which needs CAP_DAC_READ_SEARCH).
  if (first == std::errc::no_such_file_or_directory && ::linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH) == 0)
    return {};
  return std::unexpected(first);
}

// An unnamed file over whatever is at `target` in the folder open as
// `folder`: the file takes a passing name beside it, noted and locked like
// any named temporary file, for the moment until the rename puts it in the
// target's place.
std::expected<void, std::error_code> replace_with_unnamed(int fd, int folder, const fs::path& target) {
  const fs::path beside = folder == AT_FDCWD ? target_folder(target) : fs::path();
  (void)::flock(fd, LOCK_EX | LOCK_NB);
  for (std::size_t attempt = 0; attempt < temp_name_attempts; ++attempt) {
    const fs::path passing = beside / random_name(temporary_prefix, crypto::system_random());
    {
      auto noted = note_name(NotedName::Kind::temporary_file, folder, passing.c_str(), {});
      if (!noted) return std::unexpected(noted.error());
      if (auto linked = link_unnamed(fd, folder, passing); !linked) {
        if (linked.error() == std::errc::file_exists) continue;
        return linked;
      }
    }
    if (::renameat(folder, passing.c_str(), folder, target.c_str()) == 0) return {};
    const std::error_code code = last_error();
    ::unlinkat(folder, passing.c_str(), 0);
    return std::unexpected(code);
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

}  // namespace

std::expected<void, std::error_code> name_unnamed_file(int fd, int folder, const fs::path& name,
                                                       ReplaceExisting replace) {
  if (replace == ReplaceExisting::yes) return replace_with_unnamed(fd, folder, name);
  return link_unnamed(fd, folder, name);
}

namespace {

// The target as the held folder names it: its last part alone.
fs::path in_folder(const TemporaryFile& temp, const fs::path& path) {
  return temp.folder_fd() == AT_FDCWD ? path : path.filename();
}

std::expected<void, std::error_code> name_temporary_file(const TemporaryFile& temp, const fs::path& target,
                                                         ReplaceExisting replace) {
  const int folder = temp.folder_fd();
  const fs::path name = in_folder(temp, target);
  if (temp.path().empty()) return name_unnamed_file(temp.fd(), folder, name, replace);
  const fs::path from = in_folder(temp, temp.path());
  if (replace == ReplaceExisting::no) return rename_no_replace_at(folder, from, folder, name);
  if (::renameat(folder, from.c_str(), folder, name.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

// The new name flushed in the folder held, as settle_new_name does by the path.
std::expected<void, std::error_code> settle_in_folder(const TemporaryFile& temp, const fs::path& target,
                                                      ReplaceExisting replace, FolderFlush flush) {
  const int folder = temp.folder_fd();
  if (folder == AT_FDCWD) return settle_new_name(target, replace, flush);
  if (::fsync(folder) == 0 || flush == FolderFlush::best_effort) return {};
  const std::error_code code = last_error();
  if (replace == ReplaceExisting::no) ::unlinkat(folder, target.filename().c_str(), 0);
  return std::unexpected(code);
}

}  // namespace

std::expected<FileHandle, PlaceFailure> place_temporary_file(TemporaryFile& temp, const fs::path& target,
                                                             ReplaceExisting replace, FolderFlush flush) {
  if (auto named = name_temporary_file(temp, target, replace); !named)
    return std::unexpected(PlaceFailure{.step = PlaceFailure::Step::move, .code = named.error()});
  auto settled = settle_in_folder(temp, target, replace, flush);
  FileHandle kept = temp.keep();  // it is the target now
  if (!settled) return std::unexpected(PlaceFailure{.step = PlaceFailure::Step::folder_flush, .code = settled.error()});
  return kept;
}

std::expected<void, WholeFileFailure> write_whole_file(const fs::path& target, crypto::ByteView content,
                                                       const WholeFile& how, crypto::RandomSource& random) {
  using Step = WholeFileFailure::Step;
  const auto failed = [](Step step, std::error_code code) {
    return std::unexpected(WholeFileFailure{.step = step, .code = code});
  };
  auto temp = create_temporary_file(target_folder(target), how.mode, random);
  if (!temp) return failed(Step::temp_file, temp.error());
  if (how.umask == Umask::ignored && ::fchmod(temp->fd(), how.mode) != 0) return failed(Step::write, last_error());
  if (auto finished = finish_temporary_file(*temp, content); !finished) return failed(Step::write, finished.error());
  auto placed = place_temporary_file(*temp, target, how.replace, how.flush);
  if (!placed) {
    return failed(placed.error().step == PlaceFailure::Step::move ? Step::move : Step::folder_flush,
                  placed.error().code);
  }
  return {};
}

}  // namespace tuq::format
