#include "tuq/client/atomic_file.hpp"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_io.hpp"
#include "tuq/client/temporary_file.hpp"

namespace tuq::client {
namespace {

namespace fs = std::filesystem;

// The rename is done; a folder that cannot be flushed does not undo it.
void sync_folder(const fs::path& folder) noexcept { (void)format::sync_folder(folder); }

int rename_no_replace(const fs::path& from, const fs::path& to) noexcept {
  auto renamed = format::rename_no_replace_at(AT_FDCWD, from, AT_FDCWD, to);
  if (renamed) return 0;
  errno = renamed.error().value();
  return -1;
}

AtomicWriteFailure failure(AtomicWriteFailure::Step step, ClientError error) { return {step, std::move(error)}; }

}  // namespace

fs::path target_folder(const fs::path& target) {
  fs::path parent = target.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

std::expected<void, ClientError> create_private_folders(const fs::path& folder) {
  const auto failed = [](const fs::path& path, std::error_code code) {
    return std::unexpected(ClientError::io(code, "creating " + path.string() + ": " + code.message()));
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
  // The folder that holds the files, however it came to be there: a link in
  // its place could lead the files anywhere, and another user who owns or can
  // write to it could swap or read what is written there.
  const fs::path own = folder.has_filename() ? folder : folder.parent_path();
  struct stat info{};
  if (::lstat(own.c_str(), &info) != 0) return failed(own, detail::last_error());
  const auto refused = [&own](std::errc code, std::string_view why) {
    return std::unexpected(ClientError::io(std::make_error_code(code), own.string() + " " + std::string(why)));
  };
  if (S_ISLNK(info.st_mode)) return refused(std::errc::too_many_symbolic_link_levels, unsafe_folder_link_text);
  if (!S_ISDIR(info.st_mode)) return failed(own, std::make_error_code(std::errc::not_a_directory));
  if (info.st_uid != ::geteuid()) return refused(std::errc::permission_denied, unsafe_folder_owner_text);
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refused(std::errc::permission_denied, unsafe_folder_mode_text);
  return {};
}

namespace {

std::expected<TemporaryFile, ClientError> create_temp_file_with_mode(const fs::path& folder, mode_t mode,
                                                                     crypto::RandomSource& random) {
  auto created = format::create_temporary_file(folder, mode, random);
  if (created) return std::move(*created);
  const std::error_code code = created.error();
  if (code == std::errc::file_exists) return std::unexpected(ClientError::io(code, std::string(too_many_temp_files)));
  return std::unexpected(
      ClientError::io_at(code, "creating a temporary file in " + display_path(folder) + ": " + code.message(), folder));
}

}  // namespace

std::expected<TemporaryFile, ClientError> create_temp_file(const fs::path& folder, crypto::RandomSource& random) {
  return create_temp_file_with_mode(folder, 0600, random);
}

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

std::expected<FileHandle, PersistFailure> replace_file_atomically(TemporaryFile temp, const fs::path& target) {
  if (::rename(temp.path().c_str(), target.c_str()) != 0)
    return std::unexpected(PersistFailure{detail::last_error(), std::move(temp)});
  FileHandle kept = temp.keep();  // it is the target now
  sync_folder(target_folder(target));
  return kept;
}

std::expected<FileHandle, PersistFailure> persist_new_file(TemporaryFile temp, const fs::path& target) {
  if (rename_no_replace(temp.path(), target) != 0)
    return std::unexpected(PersistFailure{detail::last_error(), std::move(temp)});
  FileHandle kept = temp.keep();  // it is the target now
  sync_folder(target_folder(target));
  return kept;
}

std::expected<void, ClientError> move_into_place(TemporaryFile temp, const fs::path& target, ReplaceExisting replace) {
  auto moved = replace == ReplaceExisting::yes ? replace_file_atomically(std::move(temp), target)
                                               : persist_new_file(std::move(temp), target);
  if (moved) return {};
  if (replace == ReplaceExisting::no && moved.error().code == std::errc::file_exists) {
    return std::unexpected(ClientError::already_exists(target));
  }
  const std::error_code code = moved.error().code;
  return std::unexpected(ClientError::io(code, "writing " + display_path(target) + ": " + code.message()));
}

std::expected<void, AtomicWriteFailure> write_file_atomically(const fs::path& target, crypto::ByteView content,
                                                              ReplaceExisting replace, crypto::RandomSource& random) {
  using Step = AtomicWriteFailure::Step;
  const fs::path folder = target_folder(target);
  if (auto made = create_private_folders(folder); !made) return std::unexpected(failure(Step::folder, made.error()));
  auto temp = create_temp_file(folder, random);
  if (!temp) return std::unexpected(failure(Step::temp_file, std::move(temp.error())));
  auto written = format::write_all_and_sync(temp->fd(), content);
  // A failed close can be the first word of a write that never reached the disk.
  if (written) {
    if (const std::error_code closed = temp->file().close_checked()) written = std::unexpected(closed);
  }
  if (!written) {
    return std::unexpected(failure(Step::write, ClientError::io(written.error(), "writing " + target.string() + ": " +
                                                                                     written.error().message())));
  }
  auto moved = replace == ReplaceExisting::yes ? replace_file_atomically(std::move(*temp), target)
                                               : persist_new_file(std::move(*temp), target);
  if (!moved) {
    const std::error_code code = moved.error().code;
    return std::unexpected(
        failure(Step::rename, ClientError::io(code, "replacing " + target.string() + ": " + code.message())));
  }
  return {};
}

}  // namespace tuq::client
