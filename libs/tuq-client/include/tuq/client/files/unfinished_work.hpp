#pragma once

// What an open or a send holds on disk before it is finished, kept so that no
// decrypted byte and no half-written protected file outlives the work under a
// name, however the process ends. A file is written unnamed (O_TMPFILE) and
// is linked to its name only when complete. Where the file system refuses an
// unnamed file, and for what needs a name while it is filled (a folder being
// unpacked, a sent folder's archive), the thing is named with a fixed prefix
// and six random letters or digits and holds an exclusive lock (flock) for as
// long as it is in use. This process removes its own named work on the way
// out; a later start removes any noted work whose lock is free, which only a
// process that is gone can have left.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

#include "tuq/client/client_error.hpp"
#include "tuq/client/files/atomic_file.hpp"
#include "tuq/client/files/held_folder.hpp"
#include "tuq/format/io.hpp"

namespace tuq::client {

// Removes what this process's unfinished opens and sends still hold on disk under a
// name (folder workspaces, named temporary files of the fallback). Called on the way
// out of the process while workers may still run; they fail at their next step.
void discard_unfinished_work() noexcept;
// Named work is noted first where work_notes.hpp says, and a later start
// removes what a process that is gone left (sweep_noted_work).

// The mode a finished file gets: kept to its owner (a protected file, as every
// local file of ours), or what the umask gives any new file (an opened one).
enum class FinishedMode : std::uint8_t { owner_only, usual };

// 0666 (a file) or 0777 (a folder) less this process's umask, read without
// changing it; nothing when it cannot be read.
enum class EntryKind : std::uint8_t { file, folder };
std::optional<mode_t> usual_mode(EntryKind kind) noexcept;

// A file being written for an open or a send, mode 0600 while it is written;
// dropped without being named, it is gone.
class UnfinishedFile {
 public:
  // A new file in `folder` for reading and writing: unnamed where the file
  // system allows it, else named `prefix` and six characters.
  // The folder is held from here on: the file is made and named in it,
  // wherever it is moved meanwhile.
  static std::expected<UnfinishedFile, ClientError> create(const HeldFolder& folder, std::string_view prefix,
                                                           FinishedMode mode);
  // The same in the folder as its path finds it now.
  static std::expected<UnfinishedFile, ClientError> create(const std::filesystem::path& folder, std::string_view prefix,
                                                           FinishedMode mode);
  // Always named: for a file that is opened again by its path.
  static std::expected<UnfinishedFile, ClientError> create_named(const HeldFolder& folder, std::string_view prefix);
  static std::expected<UnfinishedFile, ClientError> create_named(const std::filesystem::path& folder,
                                                                 std::string_view prefix);

  UnfinishedFile() noexcept = default;
  UnfinishedFile(UnfinishedFile&& other) noexcept;
  UnfinishedFile& operator=(UnfinishedFile&& other) noexcept;
  UnfinishedFile(const UnfinishedFile&) = delete;
  UnfinishedFile& operator=(const UnfinishedFile&) = delete;
  ~UnfinishedFile() { discard(); }

  [[nodiscard]] int fd() const noexcept { return file_.fd(); }
  // A buffered sink into the file whose writes fail with
  // errc::operation_canceled once discard_unfinished_work has run, so that a
  // long open or send stops at its next buffer instead of writing on to the
  // end while the process waits to leave.
  [[nodiscard]] format::ByteSink sink(std::size_t buffer_size) const;
  // The folder it is made and named in, held.
  [[nodiscard]] const HeldFolder& folder() const noexcept { return folder_; }
  // Its name while it has one; empty while it is unnamed.
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

  // Gives the complete file the last part of `destination` as its name in the
  // folder it was made in (held: the path above is only what the person is
  // told), and flushes that folder: errc::file_exists when something has the
  // name and `replace` says no, errc::operation_canceled once
  // discard_unfinished_work has run. The file is gone on failure; the handle
  // is the caller's on success.
  std::expected<FileHandle, std::error_code> name(const std::filesystem::path& destination, ReplaceExisting replace) &&;
  // Drops the file's name, if it has one, and hands over its descriptor: what
  // is still read through it needs no name, and a crash leaves nothing.
  FileHandle into_unnamed() && noexcept;
  // Deletes the file now and closes it.
  void discard() noexcept;

 private:
  FileHandle file_;
  HeldFolder folder_;
  std::filesystem::path path_;
  std::string name_;         // its name in the folder while it has one
  std::uint64_t entry_ = 0;  // its entry among this process's named work
  FinishedMode mode_ = FinishedMode::owner_only;
};

// The final move as an open or a send makes it: ClientError::already_exists
// when something has the name and `replace` says no, any other failure Io.
std::expected<FileHandle, ClientError> move_into_place(UnfinishedFile file, const std::filesystem::path& target,
                                                       ReplaceExisting replace);

// A folder being filled by an open: a new folder named `prefix` and six
// characters, mode 0700, in the folder open as `parent`. What is made inside
// it gets the usual modes; dropped without being moved, it is removed with
// everything in it.
class UnfinishedFolder {
 public:
  // `parent` is the folder `folder`, open.
  static std::expected<UnfinishedFolder, std::error_code> create(const FileHandle& parent,
                                                                 const std::filesystem::path& folder,
                                                                 std::string_view prefix);

  UnfinishedFolder(UnfinishedFolder&& other) noexcept;
  UnfinishedFolder& operator=(UnfinishedFolder&&) = delete;
  UnfinishedFolder(const UnfinishedFolder&) = delete;
  UnfinishedFolder& operator=(const UnfinishedFolder&) = delete;
  ~UnfinishedFolder();

  // The folder itself, open, and its name in its parent.
  [[nodiscard]] const FileHandle& root() const noexcept { return self_; }
  [[nodiscard]] const std::string& name() const noexcept { return name_; }

  // A new folder or file `name` in the folder open as `in`, which lies inside
  // this one; never over an existing entry, never through a link, and nothing
  // at all (errc::operation_canceled) once discard_unfinished_work has run.
  std::expected<void, std::error_code> make_folder(int in, const char* name) const;
  std::expected<FileHandle, std::error_code> make_file(int in, const char* name) const;

  // Whether the file system lets the folder take its final name without
  // replacing anything (what move_to does, tried inside the folder while it is
  // still empty): known before anything is unpacked.
  std::expected<void, std::error_code> check_final_move() const;

  // Gives the folder the usual mode and the name `name` in its parent, never
  // replacing anything (errc::file_exists).
  std::expected<void, std::error_code> move_to(const std::string& name);

 private:
  UnfinishedFolder(FileHandle parent, FileHandle self, std::string name, std::uint64_t entry) noexcept;

  FileHandle parent_;
  FileHandle self_;
  std::string name_;
  std::uint64_t entry_ = 0;
};

}  // namespace tuq::client
