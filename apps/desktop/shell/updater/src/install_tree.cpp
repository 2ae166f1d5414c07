#include "tuq/shell/updater/install_tree.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "tuq/client/files/unfinished_work.hpp"

namespace tuq::shell::updater {

namespace {

namespace fs = std::filesystem;

std::string errno_text() { return std::strerror(errno); }

// ".<name>.update-": the new and the old tree while an install runs.
std::string sibling_stem(const InstallLocation& location) {
  return "." + location.prefix.filename().string() + ".update-";
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

void remove_leftovers(const InstallLocation& location) {
  const std::string stem = sibling_stem(location);
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(location.prefix.parent_path(), error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(stem) && !entry.is_symlink()) remove_quietly(entry.path());
  }
}

bool is_system_tree(const fs::path& prefix) {
  const fs::path normal = prefix.lexically_normal();
  if (normal == "/" || normal.empty()) return true;
  const auto first = std::next(normal.begin());
  return first != normal.end() && *first == "usr";
}

bool writable(const fs::path& folder) { return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0; }

bool owned_by_this_user(const fs::path& folder) {
  struct stat status{};
  return ::stat(folder.c_str(), &status) == 0 && status.st_uid == ::geteuid();
}

}  // namespace

std::string unwritable_install_text(const InstallLocation& location, const std::filesystem::path& folder) {
  const bool own_folder = folder == location.prefix;
  std::string text = own_folder ? "this copy's folder " + folder.string() + " can't be written by you"
                                : "the folder " + folder.string() +
                                      " that holds this copy can't be written by you, and an update puts the new "
                                      "version beside this copy first";
  if (owned_by_this_user(folder)) return text + ": make it writable for you and try again";
  if (!own_folder && owned_by_this_user(location.prefix))
    return text +
           ": move this copy into a folder you can write and try again, or ask the folder's owner to let you "
           "write it";
  return text +
         ": ask whoever installed it there to update it, or unpack the new version's package into a folder of your "
         "own";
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
  if (!location.prefix.is_absolute() || is_system_tree(location.prefix)) return fail(std::string(system_install_text));
  // Without the marker the folder's permissions don't matter: this copy came
  // some other way, and is updated that way.
  std::error_code error;
  if (!fs::is_regular_file(location.prefix / self_update_marker, error)) return fail(std::string(foreign_install_text));
  if (!writable(location.prefix)) return fail(unwritable_install_text(location, location.prefix));
  if (!writable(location.prefix.parent_path()))
    return fail(unwritable_install_text(location, location.prefix.parent_path()));
  return {};
}

UpdaterResult<void> install_tree(const InstallLocation& location, crypto::ByteView package,
                                 const UnpackLimits& limits) {
  if (auto allowed = check_replaceable(location); !allowed) return allowed;
  remove_leftovers(location);

  std::string pattern = (location.prefix.parent_path() / (sibling_stem(location) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail("cannot make a folder for the new version: " + errno_text());
  const fs::path fresh = pattern;
  // Whatever stops the install, the half-made tree goes.
  const auto abandon = [&](std::unexpected<UpdaterError> error) {
    remove_quietly(fresh);
    return error;
  };

  if (auto unpacked = unpack_package(package, fresh, limits); !unpacked)
    return abandon(std::unexpected(std::move(unpacked.error())));
  struct stat program{};
  if (::lstat((fresh / location.program).c_str(), &program) != 0 || !S_ISREG(program.st_mode) ||
      (program.st_mode & S_IXUSR) == 0)
    return abandon(refuse("the package holds no program to run"));
  std::error_code error;
  if (!fs::is_regular_file(fresh / self_update_marker, error))
    return abandon(refuse("the package is not an update package of this app"));

  // The new tree gets the installed tree's permissions, and reaches the disk
  // before it is switched in, so that the switch never exposes a tree whose
  // files are not yet written.
  struct stat installed{};
  if (::stat(location.prefix.c_str(), &installed) != 0 || ::chmod(fresh.c_str(), installed.st_mode & 07777) != 0)
    return abandon(fail("cannot prepare the new version: " + errno_text()));
  const int folder = ::open(fresh.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool synced = folder >= 0 && ::syncfs(folder) == 0;
  if (folder >= 0) ::close(folder);
  if (!synced) return abandon(fail("cannot write the new version to disk: " + errno_text()));

  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, location.prefix.c_str(), RENAME_EXCHANGE) != 0)
    return abandon(fail("cannot switch to the new version: " + errno_text()));
  // `fresh` now names the old tree; the new one is in place whatever happens next.
  remove_quietly(fresh);
  return {};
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
