#pragma once

// Where this program is installed and how a new version takes its place.
//
// The update package is the installed tree (bin/, share/, ...) with a marker
// file that the system package (.deb) does not carry. A new version is
// unpacked into a new folder beside the installed one and the two folders
// are exchanged by one rename (renameat2 with RENAME_EXCHANGE), so that a
// crash at any moment leaves either the old or the new tree whole under the
// installed name; the old tree is removed afterwards. Leftovers of an
// interrupted install are removed by the next one.

#include <filesystem>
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

inline constexpr std::string_view system_install_text =
    "this copy is installed system-wide: its updates come through the system's package manager";
inline constexpr std::string_view foreign_install_text =
    "this copy was not installed from the update package: install the new version the way this one was installed";

// A tree of the update package whose folder, or the folder above it, this user
// may not write: names that folder, and what to do by who owns it (the user
// makes their own folder writable; someone else's is updated by them, or the
// user unpacks the new version for themselves).
std::string unwritable_install_text(const InstallLocation& location, const std::filesystem::path& folder);

// The running program's tree: the folder above the "bin" folder that holds
// the program.
UpdaterResult<InstallLocation> running_install_location();

// The tree may be replaced: not a system tree (under /usr, or "/"), its
// folder and the folder above it writable by this user, and the marker
// present. Otherwise one of the texts above.
UpdaterResult<void> check_replaceable(const InstallLocation& location);

// Unpacks the package beside the tree, requires the new tree to hold the
// program (a regular, executable file) and the marker, and switches it in.
// On any failure the new folder is removed and the installed tree is as it was.
UpdaterResult<void> install_tree(const InstallLocation& location, crypto::ByteView package,
                                 const UnpackLimits& limits = {});

// Replaces this process with the installed program; ends the process when
// that fails. Never returns.
[[noreturn]] void restart_program(const InstallLocation& location);

}  // namespace tuq::shell::updater
