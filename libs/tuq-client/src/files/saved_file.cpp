#include "tuq/client/files/saved_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_io.hpp"
#include "tuq/client/files/held_folder.hpp"
#include "tuq/client/files/temporary_file.hpp"
#include "tuq/format/files.hpp"

namespace tuq::client {
namespace fs = std::filesystem;

namespace {

ClientError writing_failure(const HeldFolder& folder, std::string_view name, std::error_code code) {
  const fs::path target = folder.path() / name;
  return ClientError::io_at(code, "writing " + display_path(target) + ": " + code.message(), folder.path());
}

// The file made in the folder and filled, not yet named.
std::expected<UnfinishedFile, ClientError> filled(UnfinishedFile file, const HeldFolder& folder,
                                                  const SavedFile& saved) {
  if (auto written = format::write_all_and_sync(file.fd(), saved.content); !written)
    return std::unexpected(writing_failure(folder, saved.name, written.error()));
  return file;
}

std::expected<FileHandle, ClientError> named(UnfinishedFile file, const HeldFolder& folder, const SavedFile& saved,
                                             ReplaceExisting replace) {
  return move_into_place(std::move(file), folder.path() / saved.name, replace);
}

}  // namespace

std::expected<HeldFolder, ClientError> hold_chosen_folder(const fs::path& folder) {
  return HeldFolder::open_private(folder, FolderLink::followed_when_own);
}

std::expected<void, ClientError> save_in_folder(const HeldFolder& folder, const SavedFile& file,
                                                ReplaceExisting replace) {
  // A file put over one of the person's keeps what that one was given: whoever
  // could read it there still can; set-id bits are not carried over.
  struct stat earlier{};
  const std::string name(file.name);
  const bool over_earlier = file.mode == FinishedMode::usual && replace == ReplaceExisting::yes &&
                            ::fstatat(folder.fd(), name.c_str(), &earlier, AT_SYMLINK_NOFOLLOW) == 0 &&
                            S_ISREG(earlier.st_mode);
  auto made = UnfinishedFile::create(folder, partial_prefix, over_earlier ? FinishedMode::owner_only : file.mode);
  if (!made) return std::unexpected(std::move(made.error()));
  if (over_earlier) {
    if (::fchmod(made->fd(), earlier.st_mode & 0777) != 0)
      return std::unexpected(writing_failure(folder, file.name, detail::last_error()));
    if (::fchown(made->fd(), static_cast<uid_t>(-1), earlier.st_gid) != 0) {
      // Not one of this user's groups: the folder's rule stands.
    }
  }
  auto whole = filled(std::move(*made), folder, file);
  if (!whole) return std::unexpected(std::move(whole.error()));
  auto placed = named(std::move(*whole), folder, file, replace);
  if (!placed) return std::unexpected(std::move(placed.error()));
  return {};
}

std::expected<void, ClientError> save_chosen_file(const fs::path& target, crypto::ByteView content, FinishedMode mode,
                                                  ReplaceExisting replace) {
  auto folder = hold_chosen_folder(target_folder(target));
  if (!folder) return std::unexpected(std::move(folder.error()));
  const std::string name = target.filename().native();
  return save_in_folder(*folder, {.name = name, .content = content, .mode = mode}, replace);
}

std::expected<void, ClientError> save_pair_in_folder(const HeldFolder& folder, const SavedFile& first,
                                                     const SavedFile& second) {
  // The first's name taken already is said as its own, as it would be were
  // it written first; the naming below refuses it whatever happens meanwhile.
  struct stat existing{};
  const std::string first_name(first.name);
  if (::fstatat(folder.fd(), first_name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
    return std::unexpected(ClientError::already_exists(folder.path() / first.name));

  // Named as noted work from the start: its note outlives a kill until the
  // second file has its name, and only then does the first take its own.
  auto first_made = UnfinishedFile::create_named(folder, partial_prefix);
  if (!first_made) return std::unexpected(std::move(first_made.error()));
  auto first_whole = filled(std::move(*first_made), folder, first);
  if (!first_whole) return std::unexpected(std::move(first_whole.error()));

  auto second_made = UnfinishedFile::create(folder, partial_prefix, second.mode);
  if (!second_made) return std::unexpected(std::move(second_made.error()));
  auto second_whole = filled(std::move(*second_made), folder, second);
  if (!second_whole) return std::unexpected(std::move(second_whole.error()));
  auto second_placed = named(std::move(*second_whole), folder, second, ReplaceExisting::no);
  if (!second_placed) return std::unexpected(std::move(second_placed.error()));

  auto first_placed = named(std::move(*first_whole), folder, first, ReplaceExisting::no);
  if (first_placed) return {};
  // The second alone is no pair: it goes, if what has its name is still it.
  struct stat made{};
  struct stat there{};
  const std::string second_name(second.name);
  if (::fstat(second_placed->fd(), &made) == 0 &&
      ::fstatat(folder.fd(), second_name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && made.st_dev == there.st_dev &&
      made.st_ino == there.st_ino)
    ::unlinkat(folder.fd(), second_name.c_str(), 0);
  return std::unexpected(std::move(first_placed.error()));
}

}  // namespace tuq::client
