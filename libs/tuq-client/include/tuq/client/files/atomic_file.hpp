#pragma once

// Local state files are replaced whole: the new content goes to a temporary
// file beside the target (unnamed where the disk allows it, else created
// exclusively as ".tuq-partial-" and six random letters or digits, mode
// 0600), is flushed to the disk, and then takes the target's place, so a
// reader sees the old file or the new one and never a mix.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <utility>
#include <string>
#include <string_view>
#include <system_error>

#include "tuq/client/client_error.hpp"
#include "tuq/client/files/held_folder.hpp"
#include "tuq/crypto/bytes.hpp"
#include "tuq/crypto/random.hpp"
#include "tuq/format/files.hpp"

namespace tuq::client {

using format::FolderFlush;
using format::ReplaceExisting;
using format::target_folder;
using format::temp_name_attempts;
inline constexpr std::string_view too_many_temp_files = "too many temporary files exist";

// Creates the folder and every missing folder above it, each with mode 0700;
// an existing folder above it is fine (the user's and the system's own, such
// as /home or a linked ~/.config), anything else in the way is an error
// "creating <path>: <reason>". The folder itself, new or not, must then pass
// check_private_folder.
std::expected<void, ClientError> create_private_folders(const std::filesystem::path& folder);

// An existing folder of this user that nobody else can write to: a symbolic
// link in its place is Io "<folder> is a symbolic link, not a folder" (or,
// where the person's own links are followed, one another user made "<folder>
// belongs to another user", and the folder it leads to is checked), another
// owner Io "<folder> belongs to another user", write access for others, or
// for a group that has a member besides this user, Io "<folder> can be
// written by other users", each with the code shared_folder_refusal() and the
// folder as its place. A folder on a read-only disk is Io EROFS there first.
// On a disk that keeps no permissions (FAT, exFAT, NTFS) the modes it shows
// are the mount's: only a mount of this user's alone (the folder owned by
// this user, closed to everyone else) passes, any other is Io
// disk_without_permissions_refusal() with disk_without_permissions_text.
inline constexpr std::string_view unsafe_folder_link_text = "is a symbolic link, not a folder";
inline constexpr std::string_view unsafe_folder_owner_text = "belongs to another user";
inline constexpr std::string_view unsafe_folder_mode_text = "can be written by other users";
std::expected<void, ClientError> check_private_folder(const std::filesystem::path& folder, FolderLink link);
std::error_code shared_folder_refusal();
std::error_code disk_without_permissions_refusal();
// The refusal's text for the disk named `disk` ("FAT", "exFAT", "NTFS").
std::string disk_without_permissions_text(std::string_view disk);

// Which step of an atomic write failed.
struct AtomicWriteFailure {
  enum class Step { folder, temp_file, write, rename };
  Step step;
  ClientError error;  // Io
};

// The whole write of a local state file: folder, temporary file, content,
// rename, and the folder flushed as far as it can be (FolderFlush::best_effort:
// a rename lost in a crash leaves the file before it). On any failure the
// temporary file is gone and the target is as it was.
std::expected<void, AtomicWriteFailure> write_file_atomically(const std::filesystem::path& target,
                                                              crypto::ByteView content, ReplaceExisting replace,
                                                              crypto::RandomSource& random = crypto::system_random());

}  // namespace tuq::client
