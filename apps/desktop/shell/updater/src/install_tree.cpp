#include "tuq/shell/updater/install_tree.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <zlib.h>

#include "tuq/client/files/unfinished_work.hpp"
#include "tuq/format/file_handle.hpp"
#include "tuq/shell/updater/tree_entries.hpp"

namespace tuq::shell::updater {

namespace {

namespace fs = std::filesystem;
using format::FileHandle;

std::string errno_text() { return std::strerror(errno); }

// ".<name>.update-": the new and the old tree while an install runs.
std::string sibling_stem(const InstallLocation& location) {
  return "." + location.prefix.filename().string() + ".update-";
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// Removes the install's own folders beside the tree that this user owns;
// the first one that stayed.
std::optional<fs::path> remove_leftovers(const InstallLocation& location) {
  const std::string stem = sibling_stem(location);
  std::optional<fs::path> stayed;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(location.prefix.parent_path(), error)) {
    const std::string name = entry.path().filename().string();
    struct stat status{};
    if (!name.starts_with(stem) || ::lstat(entry.path().c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != ::geteuid())
      continue;
    remove_quietly(entry.path());
    std::error_code gone;
    if (fs::symlink_status(entry.path(), gone).type() != fs::file_type::not_found && !stayed) stayed = entry.path();
  }
  return stayed;
}

bool is_system_tree(const fs::path& prefix) {
  const fs::path normal = prefix.lexically_normal();
  if (normal == "/" || normal.empty()) return true;
  const auto first = std::next(normal.begin());
  return first != normal.end() && *first == "usr";
}

fs::path resolved(const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::weakly_canonical(path, error);
  return (error ? path : canonical).lexically_normal();
}

// Whether `folder` is `inner` or holds it.
bool holds(const fs::path& folder, const fs::path& inner) {
  auto part = inner.begin();
  for (const auto& name : folder) {
    if (name.empty()) continue;
    if (part == inner.end() || *part != name) return false;
    ++part;
  }
  return true;
}

std::vector<fs::path> home_folders() {
  std::vector<fs::path> homes;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') homes.emplace_back(home);
  if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_dir != nullptr)
    homes.emplace_back(entry->pw_dir);
  return homes;
}

// A folder that holds others' files by its nature, whatever it holds now:
// the home folder or one above it, and the prefixes a tree of bin/ and
// share/ is installed into.
bool is_shared_by_nature(const fs::path& prefix) {
  const fs::path folder = resolved(prefix);
  if (folder.filename() == ".local" || folder == "/usr/local" || folder == "/opt") return true;
  return std::ranges::any_of(home_folders(), [&](const fs::path& home) { return holds(folder, resolved(home)); });
}

// Holds the tree exactly as its list names it, or says how it differs; a
// list that is missing or unreadable is told as itself.
UpdaterResult<void> matches_its_list(int tree, const fs::path& shown, bool every_entry) {
  auto list = read_entry_list(tree);
  if (!list) return std::unexpected(std::move(list.error()));
  auto compared = compare_with_list(tree, *list);
  if (!compared) return std::unexpected(std::move(compared.error()));
  if (compared->unlisted || (every_entry && compared->listed_found != list->size()))
    return fail(shared_folder_text(shown));
  return {};
}

bool writable(const fs::path& folder) { return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0; }

// Others may add, rename or replace what the folder holds: it is writable
// for everyone, or for a group that is not this user's own.
bool others_can_write(const fs::path& folder) {
  struct stat status{};
  if (::stat(folder.c_str(), &status) != 0) return false;
  return (status.st_mode & S_IWOTH) != 0 || ((status.st_mode & S_IWGRP) != 0 && status.st_gid != ::getegid());
}

bool owned_by_this_user(const fs::path& folder) {
  struct stat status{};
  return ::stat(folder.c_str(), &status) == 0 && status.st_uid == ::geteuid();
}

// A folder of its own for the new version, as an example: never this copy's
// folder nor one it lies in, where the new tree would be mixed with this
// copy's files (or fail on files another user owns).
std::string own_folder_example(const fs::path& prefix) {
  constexpr std::array<std::string_view, 2> examples = {"~/.local/opt/quillora", "~/Applications/quillora"};
  const fs::path copy = resolved(prefix);
  const std::vector<fs::path> homes = home_folders();
  for (const std::string_view example : examples) {
    const bool near_the_copy = std::ranges::any_of(homes, [&](const fs::path& home) {
      const fs::path folder = resolved(home / fs::path(example.substr(2)));
      return holds(folder, copy);
    });
    if (!near_the_copy) return std::string(example);
  }
  return std::string(examples.back());
}

std::string own_folder_advice(const fs::path& prefix) {
  return "unpack the new version into a folder of your own (for example " + own_folder_example(prefix) +
         ") and start it from there";
}

// The version a tree holds: the newest entry of the changelog it carries
// ("quillora (X) ..."), which the packaging checks against the program's own
// version text. Nothing when it names none.
std::optional<std::string> tree_version(const fs::path& tree) {
  const int descriptor = ::open((tree / tree_changelog_path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) return std::nullopt;
  gzFile file = ::gzdopen(descriptor, "rb");
  if (file == nullptr) {
    ::close(descriptor);
    return std::nullopt;
  }
  std::array<char, 256> line{};
  const bool read = ::gzgets(file, line.data(), static_cast<int>(line.size())) != nullptr;
  ::gzclose(file);
  if (!read) return std::nullopt;
  constexpr std::string_view start = "quillora (";
  const std::string_view text(line.data());
  const std::size_t end = text.find(')');
  if (!text.starts_with(start) || end == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(start.size(), end - start.size()));
}

UpdaterResult<void> check_tree_version(const fs::path& tree, std::string_view offered_version) {
  const auto version = tree_version(tree);
  if (!version) return refuse("the package doesn't say which version it holds");
  if (*version != offered_version)
    return refuse("the package holds version " + *version + ", not the offered " + std::string(offered_version));
  return {};
}

// The package's one folder, checked as a tree the next update may replace.
UpdaterResult<void> check_new_tree(const fs::path& fresh, const InstallLocation& location) {
  const auto not_an_update = [] { return refuse("the package is not an update package of this app"); };
  std::error_code error;
  std::size_t entries = 0;
  for (auto it = fs::directory_iterator(fresh, error); !error && it != fs::directory_iterator(); it.increment(error))
    ++entries;
  const fs::path tree = fresh / package_tree_folder;
  if (error || entries != 1 || !fs::is_directory(fs::symlink_status(tree, error))) return not_an_update();
  struct stat program{};
  if (::lstat((tree / location.program).c_str(), &program) != 0 || !S_ISREG(program.st_mode) ||
      (program.st_mode & S_IXUSR) == 0)
    return refuse("the package holds no program to run");
  if (!fs::is_regular_file(fs::symlink_status(tree / self_update_marker, error))) return not_an_update();
  const FileHandle folder(::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.is_open()) return fail("cannot read the new version: " + errno_text());
  if (!matches_its_list(folder.fd(), tree, true)) return refuse("the package's list of its files doesn't match them");
  return {};
}

}  // namespace

std::string shared_folder_text(const std::filesystem::path& folder) {
  return "This copy of Quillora was unpacked into " + folder.string() +
         ", which holds other files too: an update would replace the whole folder. Unpack the new version into a "
         "folder of its own (for example " +
         own_folder_example(folder) + ") and start it from there.";
}

std::string unwritable_install_text(const InstallLocation& location, const std::filesystem::path& folder) {
  const bool own_folder = folder == location.prefix;
  std::string text = own_folder ? "this copy's folder " + folder.string() + " can't be written by you"
                                : "the folder " + folder.string() +
                                      " that holds this copy can't be written by you, and an update puts the new "
                                      "version beside this copy first";
  if (owned_by_this_user(folder)) return text + ": make it writable for you and try again";
  if (!own_folder && owned_by_this_user(location.prefix)) return text + ": " + own_folder_advice(location.prefix);
  return text + ": ask whoever installed it there to update it, or " + own_folder_advice(location.prefix);
}

std::string others_writable_text(const InstallLocation& location, const std::filesystem::path& folder) {
  const std::string which = folder == location.prefix ? "this copy's folder " + folder.string()
                                                      : "the folder " + folder.string() + " that holds this copy";
  return "other users of this computer can write " + which +
         ", so they could change the program you run: " + own_folder_advice(location.prefix);
}

std::string left_behind_text(const std::filesystem::path& folder) {
  return "the previous version's files stayed in " + folder.string() +
         ", which could not be removed: remove that folder when you like";
}

std::optional<std::string> clear_leftovers(const InstallLocation& location) {
  std::error_code error;
  if (!location.prefix.is_absolute() || !fs::is_regular_file(location.prefix / self_update_marker, error))
    return std::nullopt;
  const auto stayed = remove_leftovers(location);
  if (!stayed) return std::nullopt;
  return left_behind_text(*stayed);
}

UpdaterResult<InstallLocation> running_install_location() {
  std::error_code error;
  const fs::path program = fs::read_symlink("/proc/self/exe", error);
  if (error) return fail("cannot find where this program is installed: " + error.message());
  const fs::path bin = program.parent_path();
  if (bin.filename() != "bin" || !bin.has_parent_path()) return fail(std::string(foreign_install_text));
  return InstallLocation{.prefix = bin.parent_path(), .program = fs::path("bin") / program.filename()};
}

UpdaterResult<void> check_replaceable(const InstallLocation& location) {
  if (!location.prefix.is_absolute()) return fail(std::string(system_install_text));
  // Without the marker the folder's permissions don't matter: this copy came
  // some other way (the system's package, under /usr), and is updated that
  // way. With it, the tarball's tree is told as one wherever it lies, a
  // /usr/local/quillora of its own too.
  std::error_code error;
  if (!fs::is_regular_file(location.prefix / self_update_marker, error))
    return fail(std::string(is_system_tree(location.prefix) ? system_install_text : foreign_install_text));
  if (is_shared_by_nature(location.prefix)) return fail(shared_folder_text(location.prefix));
  const FileHandle tree(::open(location.prefix.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!tree.is_open()) return fail("cannot read this copy's folder " + location.prefix.string() + ": " + errno_text());
  if (auto known = matches_its_list(tree.fd(), location.prefix, false); !known) return known;
  for (const fs::path& folder : {location.prefix, location.prefix.parent_path()})
    if (others_can_write(folder)) return fail(others_writable_text(location, folder));
  if (!writable(location.prefix)) return fail(unwritable_install_text(location, location.prefix));
  if (!writable(location.prefix.parent_path()))
    return fail(unwritable_install_text(location, location.prefix.parent_path()));
  return {};
}

UpdaterResult<InstalledTree> install_tree(const InstallLocation& location, crypto::ByteView package,
                                          std::string_view offered_version, const UnpackLimits& limits) {
  if (auto allowed = check_replaceable(location); !allowed) return std::unexpected(std::move(allowed.error()));
  remove_leftovers(location);

  std::string pattern = (location.prefix.parent_path() / (sibling_stem(location) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail("cannot make a folder for the new version: " + errno_text());
  const fs::path fresh = pattern;
  const fs::path tree = fresh / package_tree_folder;
  // Whatever stops the install, the half-made tree goes.
  const auto abandon = [&](std::unexpected<UpdaterError> error) {
    remove_quietly(fresh);
    return error;
  };

  if (auto unpacked = unpack_package(package, fresh, limits); !unpacked)
    return abandon(std::unexpected(std::move(unpacked.error())));
  if (auto checked = check_new_tree(fresh, location); !checked)
    return abandon(std::unexpected(std::move(checked.error())));
  if (auto offered = check_tree_version(tree, offered_version); !offered)
    return abandon(std::unexpected(std::move(offered.error())));

  // The new tree gets the installed tree's permissions, and reaches the disk
  // before it is switched in, so that the switch never exposes a tree whose
  // files are not yet written.
  struct stat installed{};
  if (::stat(location.prefix.c_str(), &installed) != 0 || ::chmod(tree.c_str(), installed.st_mode & 07777) != 0)
    return abandon(fail("cannot prepare the new version: " + errno_text()));
  const FileHandle folder(::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.is_open() || ::syncfs(folder.fd()) != 0)
    return abandon(fail("cannot write the new version to disk: " + errno_text()));

  // The installed tree was known whole a moment ago: checked once more just
  // before it goes, so that nothing put there since is swapped out with it.
  if (auto allowed = check_replaceable(location); !allowed) return abandon(std::unexpected(std::move(allowed.error())));
  if (::renameat2(AT_FDCWD, tree.c_str(), AT_FDCWD, location.prefix.c_str(), RENAME_EXCHANGE) != 0)
    return abandon(fail("cannot switch to the new version: " + errno_text()));
  // What now runs under the installed name is the offered version, or the
  // old tree is switched back.
  if (auto switched = check_tree_version(location.prefix, offered_version); !switched) {
    if (::renameat2(AT_FDCWD, tree.c_str(), AT_FDCWD, location.prefix.c_str(), RENAME_EXCHANGE) != 0)
      return fail("the installed tree is not the offered version " + std::string(offered_version) +
                  ", and the previous one could not be put back: it is in " + fresh.string());
    return abandon(std::unexpected(std::move(switched.error())));
  }
  // `fresh` now holds the old tree; the new one is in place whatever happens next.
  std::error_code removal;
  fs::remove_all(fresh, removal);
  if (removal) return InstalledTree{.left_behind = fresh};
  return InstalledTree{};
}

void restart_program(const InstallLocation& location) {
  const std::string program = (location.prefix / location.program).string();
  char* const arguments[] = {const_cast<char*>(program.c_str()), nullptr};
  // The new image knows nothing of this one's unfinished work.
  tuq::client::discard_unfinished_work();
  ::execv(program.c_str(), arguments);
  std::fprintf(stderr, "cannot restart %s: %s\n", program.c_str(), std::strerror(errno));
  std::_Exit(1);
}

}  // namespace tuq::shell::updater
