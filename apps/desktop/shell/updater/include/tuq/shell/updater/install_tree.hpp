#pragma once

// Where this program is installed and how a new version takes its place.
//
// The update package is the installed tree (bin/, share/, ...) in one folder,
// quillora/, with a marker file that the system package (.deb) does not
// carry and the list of the tree's entries beside it (tree_entries.hpp). A
// tree is replaced only when it is known whole: it holds nothing its list
// does not name, and it is not a folder that holds others' files by its
// nature (the home folder, a prefix such as ~/.local or /usr/local). A new
// version is unpacked into a new folder beside the installed one and the two
// trees are exchanged by one rename (renameat2 with RENAME_EXCHANGE), so
// that a crash at any moment leaves either the old or the new tree whole
// under the installed name; the old tree is removed afterwards, and when
// that fails the person is told where it stayed. Leftovers of an
// interrupted install are removed by the next start and the next install.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tuq/crypto/bytes.hpp"
#include "tuq/shell/updater/error.hpp"
#include "tuq/shell/updater/package.hpp"

namespace tuq::shell::updater {

struct InstallLocation {
  std::filesystem::path prefix;   // the installed tree, absolute
  std::filesystem::path program;  // the program inside it, relative: "bin/tuq-desktop"
};

// Present in a tree that the updater may replace.
inline constexpr std::string_view self_update_marker = "share/tuq-desktop/self-update";
// The one folder at the root of the update package, which holds the tree.
inline constexpr std::string_view package_tree_folder = "quillora";

inline constexpr std::string_view system_install_text =
    "this copy is installed system-wide: its updates come through the system's package manager";
inline constexpr std::string_view foreign_install_text =
    "this copy was not installed from the update package: install the new version the way this one was installed";

// A copy whose folder holds more than its own tree, or is a folder that
// holds others' files by its nature: an update would replace all of it.
std::string shared_folder_text(const std::filesystem::path& folder);

// A tree of the update package whose folder, or the folder above it, this user
// may not write: names that folder, and what to do by who owns it (the user
// makes their own folder writable; someone else's is updated by them, or the
// user unpacks the new version into a folder of their own). A folder shared
// with others is never advised to be made writable.
std::string unwritable_install_text(const InstallLocation& location, const std::filesystem::path& folder);

// A tree in a folder that other users may write (or that is one): they
// could change the program this user runs, so it is not kept up to date.
std::string others_writable_text(const InstallLocation& location, const std::filesystem::path& folder);

// Where a tree of the package says which version it is: its changelog, whose
// newest entry names the version.
inline constexpr std::string_view tree_changelog_path = "share/doc/quillora/changelog.gz";

// The previous version's tree that could not be removed after the switch:
// where it stayed and what to remove.
std::string left_behind_text(const std::filesystem::path& folder);

// What an earlier install left beside a tree of the update package (its
// ".<name>.update-" folders: a previous version that could not be removed,
// or the halves of an install that was killed), removed where this user owns
// them and can; the first that stayed, told as left_behind_text. Nothing
// for a tree without the marker. Every start runs it, before any install.
std::optional<std::string> clear_leftovers(const InstallLocation& location);

// The running program's tree: the folder above the "bin" folder that holds
// the program.
UpdaterResult<InstallLocation> running_install_location();

// The tree may be replaced: the marker present (without it, a tree under
// /usr, or "/", is the system's package, and any other came some other way),
// not the home folder, a folder above it or a prefix, its list readable and
// nothing in it that the list does not name, neither its folder nor the one
// above it writable by other users, and both writable by this user.
// Otherwise one of the texts above, or the list's own (missing_list_text).
UpdaterResult<void> check_replaceable(const InstallLocation& location);

struct InstalledTree {
  // The previous version's folder, when it could not be removed whole.
  std::optional<std::filesystem::path> left_behind;
};

// Unpacks the package beside the tree, requires its one folder to hold the
// program (a regular, executable file), the marker, a list of entries that
// names exactly what it holds and the offered version's changelog, and
// switches it in; the tree then under the installed name must be of that
// version, else the old one is switched back. On any failure the new folder
// is removed and the installed tree is as it was.
UpdaterResult<InstalledTree> install_tree(const InstallLocation& location, crypto::ByteView package,
                                          std::string_view offered_version, const UnpackLimits& limits = {});

// Replaces this process with the installed program; ends the process when
// that fails. Never returns.
[[noreturn]] void restart_program(const InstallLocation& location);

}  // namespace tuq::shell::updater
