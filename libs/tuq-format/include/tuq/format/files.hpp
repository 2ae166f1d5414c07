#pragma once

// The steps of writing a whole file that every writer shares: a file under a
// fresh name beside its target, its bytes flushed to the disk, a move that
// never replaces what is there, and the folder flushed so that the new name
// lasts.

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "tuq/crypto/bytes.hpp"
#include "tuq/crypto/random.hpp"
#include "tuq/format/file_handle.hpp"

namespace tuq::format {

inline constexpr std::size_t temp_name_attempts = 65536;

// The prefix followed by six characters of [A-Za-z0-9], each equally likely.
std::string random_name(std::string_view prefix, crypto::RandomSource& random);

// An open temporary file that deletes itself when dropped, unless it was
// moved to its final name: no failure on the way leaves a half-written file.
// Where the file system allows it the file has no name at all until it
// takes its target's (O_TMPFILE), so that a kill leaves nothing, secret or
// not; elsewhere it is named, noted first where a noter is set, and locked
// (flock) while it is in use, so that a later start can remove what a
// killed process left.
class TemporaryFile {
 public:
  TemporaryFile() noexcept = default;
  // `path` is empty for an unnamed file. `folder`, when open, is the folder
  // it was made in, held: the file is named there, and its name removed
  // from there, whatever that folder is called by then.
  TemporaryFile(FileHandle file, std::filesystem::path path, FileHandle folder = FileHandle()) noexcept
      : file_(std::move(file)), folder_(std::move(folder)), path_(std::move(path)) {}
  TemporaryFile(TemporaryFile&& other) noexcept
      : file_(std::move(other.file_)), folder_(std::move(other.folder_)), path_(std::exchange(other.path_, {})) {}
  TemporaryFile& operator=(TemporaryFile&& other) noexcept;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() { discard(); }

  [[nodiscard]] int fd() const noexcept { return file_.fd(); }
  [[nodiscard]] FileHandle& file() noexcept { return file_; }
  // Its name while it has one; empty while it is unnamed.
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  // The folder it was made in, open; AT_FDCWD when none is held (its path is then whole).
  [[nodiscard]] int folder_fd() const noexcept { return folder_.is_open() ? folder_.fd() : AT_FDCWD; }
  // The file keeps its name from now on; the handle is the caller's.
  FileHandle keep() noexcept;
  // Deletes the file now and closes it.
  void discard() noexcept;

 private:
  FileHandle file_;
  FileHandle folder_;
  std::filesystem::path path_;
};

// The prefix of a named temporary file, followed by six random characters:
// the name of a partial file, which a later start may remove once noted.
inline constexpr std::string_view temporary_prefix = ".tuq-partial-";

// Whether a temporary file may be made without a name.
enum class TemporaryName : bool { unnamed_where_possible, always_named };

// A write-only temporary file in the folder, with `mode` before the umask:
// unnamed where the file system allows it and `name` lets it, else
// `temporary_prefix` and six random characters (errc::file_exists when every name drawn was
// taken).
std::expected<TemporaryFile, std::error_code> create_temporary_file(
    const std::filesystem::path& folder, mode_t mode, crypto::RandomSource& random,
    TemporaryName name = TemporaryName::unnamed_where_possible);

// One gathered write of the parts, as many of them as one call takes (the
// first 64, well under any system's IOV_MAX): the bytes written, which may
// be fewer than asked.
std::expected<std::size_t, std::error_code> write_gathered(int fd, std::span<const crypto::ByteView> parts) noexcept;

// Every byte written (a short or interrupted write is continued), then
// flushed to the disk.
std::expected<void, std::error_code> write_all_and_sync(int fd, crypto::ByteView bytes) noexcept;

// Renames `from` to `to` within one file system without replacing anything
// there (errc::file_exists when something is), both relative to folder
// descriptors (AT_FDCWD for the current folder). Where the file system has
// no such rename, a file is linked to its new name and unlinked from the old;
// where it has no links either, and for a folder, the new name is first
// claimed with an empty entry made exclusively and the rename replaces only
// that claim (files.cpp says what that leaves open).
std::expected<void, std::error_code> rename_no_replace_at(int from_folder, const std::filesystem::path& from,
                                                          int to_folder, const std::filesystem::path& to) noexcept;

// A claim of a final name is an empty file or folder, made with this mode
// where the disk keeps modes: a kill between the claim and the rename leaves
// it, and whoever noted it removes it later (work_notes.cpp says how it is
// known again on a disk that keeps no modes).
inline constexpr mode_t claim_mode = 0;

// A name a kill could leave behind, told to the noter just before it is
// made: a named temporary file, or the claim of a final name together with
// the name of what is to take the claim's place, when that lies in the same
// folder (empty otherwise).
struct NotedName {
  enum class Kind : bool { temporary_file, claim };
  Kind kind = Kind::temporary_file;
  std::filesystem::path path;  // absolute
  std::string partial;
};

// Notes a name about to be made and gives a lock held until it is made (an
// empty handle when nothing needs holding); an error stops the work before
// the name is made.
using NameNoter = std::function<std::expected<FileHandle, std::error_code>(const NotedName& noted)>;
// The noter of every such name from now on; an empty one notes nothing.
void note_names_with(NameNoter noter) noexcept;

// Flushes the folder's entries to the disk, so that a name just made or moved
// there survives a crash.
std::expected<void, std::error_code> sync_folder(const std::filesystem::path& folder) noexcept;

// ---- the whole-file step ----

// The folder a target lies in: its parent, or "." when it has none.
std::filesystem::path target_folder(const std::filesystem::path& target);

// Whether a file may take the place of one already at its target.
enum class ReplaceExisting : bool { no, yes };

// What a writer makes of a folder that cannot be flushed once the file has
// its name: the name may then vanish in a crash, so the file is not known to
// last. `required` reports the failure, and takes back a name that replaced
// nothing, so that a retry starts from a clean folder (a file that replaced
// another stays: the one before it is gone already). `best_effort` lets the
// write stand, for files whose loss in a crash leaves the one before them.
enum class FolderFlush : bool { required, best_effort };

// Gives the unnamed file open as `fd` (O_TMPFILE) the name `name` in the
// folder open as `folder` (AT_FDCWD: `name` is a path): errc::file_exists
// when something has the name and `replace` says no. A link never replaces:
// over what is there the file first takes a passing name beside it,
// `temporary_prefix` and six random characters, noted and locked like any
// named temporary file, and a rename puts it in the target's place, so that
// a kill in between leaves only what a later start knows and removes.
std::expected<void, std::error_code> name_unnamed_file(int fd, int folder, const std::filesystem::path& name,
                                                       ReplaceExisting replace);

// Whether a failed O_TMPFILE open says that the file system keeps no unnamed
// files (EOPNOTSUPP, or EISDIR or EINVAL from a kernel or file system that
// reads the flag as O_DIRECTORY alone), rather than that the folder refused.
bool refuses_unnamed_files(int error) noexcept;

// The flush of the folder after a name was made at `target`, by the policy;
// `replace` says whether that name could have replaced a file.
std::expected<void, std::error_code> settle_new_name(const std::filesystem::path& target, ReplaceExisting replace,
                                                     FolderFlush flush);

// Every byte written and flushed, then the file closed: a failed close can be
// the first word of a write that never reached the disk. An unnamed file
// stays open until it is named, or it would be gone: a copy of its
// descriptor is closed in its stead.
std::expected<void, std::error_code> finish_temporary_file(TemporaryFile& temp, crypto::ByteView content) noexcept;

// Where a finished temporary file did not take its target's place.
struct PlaceFailure {
  enum class Step : bool { move, folder_flush };
  Step step;
  std::error_code code;
};

// Moves the temporary file to the target (errc::file_exists when `replace` is
// no and something is there; the test and the move are one step), then
// flushes the folder by the policy. After a failed move the temporary file is
// as it was, and deletes itself when dropped.
std::expected<FileHandle, PlaceFailure> place_temporary_file(TemporaryFile& temp, const std::filesystem::path& target,
                                                             ReplaceExisting replace, FolderFlush flush);

// Whether the process's umask narrows a new file's mode.
enum class Umask : bool { applies, ignored };

// How a whole file is written.
struct WholeFile {
  mode_t mode = 0600;
  Umask umask = Umask::applies;
  ReplaceExisting replace = ReplaceExisting::no;
  FolderFlush flush = FolderFlush::required;
};

// Which step of a whole-file write failed, for the writer's own texts.
struct WholeFileFailure {
  enum class Step { temp_file, write, move, folder_flush };
  Step step;
  std::error_code code;
};

// The bytes go to a temporary file beside the target, are flushed to the
// disk, and the file then takes the target's name; the folder is flushed by
// the policy. On a failure before the move nothing this call made is left.
std::expected<void, WholeFileFailure> write_whole_file(const std::filesystem::path& target, crypto::ByteView content,
                                                       const WholeFile& how, crypto::RandomSource& random);

}  // namespace tuq::format
