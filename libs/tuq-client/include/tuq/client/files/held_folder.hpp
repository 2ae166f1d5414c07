#pragma once

// A folder the person chose, held open by a descriptor from its check to the
// last file made and named in it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>
#include <utility>

#include "tuq/client/client_error.hpp"
#include "tuq/format/file_handle.hpp"

namespace tuq::client {

using format::FileHandle;

// Whether a symbolic link in the folder's place is refused, or followed when
// it is one of the person's own (check_private_folder says what is checked).
enum class FolderLink : std::uint8_t { refused, followed_when_own };

// A folder the person chose, held open from its check to the last file made
// and named in it: a rename of it, or of any folder above it, meanwhile moves
// nothing written there anywhere else. Its path only tells the person where
// the files are.
class HeldFolder {
 public:
  // The existing folder, opened without following a link in its place (one
  // of the person's own is followed where `link` says so) and checked, on
  // what was opened, as check_private_folder says.
  static std::expected<HeldFolder, ClientError> open_private(const std::filesystem::path& folder, FolderLink link);
  // The folder, made with every missing folder above it (create_private_folders)
  // when it is missing, else opened as open_private does.
  static std::expected<HeldFolder, ClientError> open_or_make_private(const std::filesystem::path& folder,
                                                                     FolderLink link);
  // The existing folder as it is, for a file nobody else can read anyway
  // (a protected file written beside the one sent).
  static std::expected<HeldFolder, ClientError> open(const std::filesystem::path& folder);

  HeldFolder() noexcept = default;
  [[nodiscard]] int fd() const noexcept { return handle_.fd(); }
  [[nodiscard]] const FileHandle& handle() const noexcept { return handle_; }
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  [[nodiscard]] bool is_open() const noexcept { return handle_.is_open(); }
  // Where the folder lies now: its path, unless it was renamed or moved
  // since it was opened, and then where it went, as the system names it.
  [[nodiscard]] std::filesystem::path where_now() const;
  // A second hold of the same folder.
  [[nodiscard]] std::expected<HeldFolder, std::error_code> copy() const;
  // The descriptor alone, the caller's from now on.
  [[nodiscard]] FileHandle release_handle() && noexcept { return std::move(handle_); }

 private:
  HeldFolder(FileHandle handle, std::filesystem::path path) noexcept
      : handle_(std::move(handle)), path_(std::move(path)) {}

  FileHandle handle_;
  std::filesystem::path path_;
};

}  // namespace tuq::client
