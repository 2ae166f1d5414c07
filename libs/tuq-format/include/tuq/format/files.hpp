#pragma once

// The steps of writing a whole file that every writer shares: a file under a
// fresh name beside its target, its bytes flushed to the disk, a move that
// never replaces what is there, and the folder flushed so that the new name
// lasts.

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

// Who may use the new file's descriptor for what: read_write only for a file
// that is read back before it is named.
enum class FileAccess : bool { write_only, read_write };

struct RandomlyNamedFile {
  FileHandle file;
  std::string name;
};

// A new file in the folder (a descriptor, or AT_FDCWD with a relative or
// absolute prefix) under the prefix and a random suffix, created exclusively
// and never through a link, with `mode` before the umask. errc::file_exists
// when every name drawn was taken.
std::expected<RandomlyNamedFile, std::error_code> create_randomly_named_file(int folder, std::string_view prefix,
                                                                             FileAccess access, mode_t mode,
                                                                             crypto::RandomSource& random);

// An open temporary file that deletes itself when dropped, unless it was
// moved to its final name: no failure on the way leaves a half-written file.
class TemporaryFile {
 public:
  TemporaryFile() noexcept = default;
  TemporaryFile(FileHandle file, std::filesystem::path path) noexcept
      : file_(std::move(file)), path_(std::move(path)) {}
  TemporaryFile(TemporaryFile&& other) noexcept
      : file_(std::move(other.file_)), path_(std::exchange(other.path_, {})) {}
  TemporaryFile& operator=(TemporaryFile&& other) noexcept;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() { discard(); }

  [[nodiscard]] int fd() const noexcept { return file_.fd(); }
  [[nodiscard]] FileHandle& file() noexcept { return file_; }
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  // The file keeps its name from now on; the handle is the caller's.
  FileHandle keep() noexcept;
  // Deletes the file now and closes it.
  void discard() noexcept;

 private:
  FileHandle file_;
  std::filesystem::path path_;
};

// A write-only temporary file ".tmp" and six random characters in the folder.
std::expected<TemporaryFile, std::error_code> create_temporary_file(const std::filesystem::path& folder, mode_t mode,
                                                                    crypto::RandomSource& random);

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

// A claim of a final name is an empty file or folder of this mode, which no
// finished file or folder has: a kill between the claim and the rename
// leaves it, and whoever noted it removes it by this mark later.
inline constexpr mode_t claim_mode = 0;

// Notes a claim about to be made, given its absolute path, and gives a lock
// held until the claim is made; an error stops the move before the claim.
using ClaimNoter = std::function<std::expected<FileHandle, std::error_code>(const std::filesystem::path& claim)>;
// The noter of every claim from now on; an empty one notes nothing.
void note_claims_with(ClaimNoter noter) noexcept;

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

// The flush of the folder after a name was made at `target`, by the policy;
// `replace` says whether that name could have replaced a file.
std::expected<void, std::error_code> settle_new_name(const std::filesystem::path& target, ReplaceExisting replace,
                                                     FolderFlush flush);

// Every byte written and flushed, then the file closed: a failed close can be
// the first word of a write that never reached the disk.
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
