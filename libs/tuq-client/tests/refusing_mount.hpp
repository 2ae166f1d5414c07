#pragma once

// A FUSE mount made at test time that passes everything through to a folder
// of the test's own, except what exFAT and NTFS sticks, sshfs and many network
// shares do not have: unnamed files (O_TMPFILE), the no-replace rename and
// hard links. A small Python passthrough over fusepy (libfuse 2) that the test
// starts and unmounts itself. It can also fold letter case as exFAT and NTFS
// sticks and SMB shares do: a name finds an entry that differs only in case,
// so README and readme are one file there. And it can keep no modes, as FAT
// and exFAT do: every entry shows 0777 whatever it was made with, a change of
// mode is taken and forgotten, and times are kept to two seconds.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tuq::client::testing {

inline constexpr std::string_view refusing_passthrough_script = R"(
import errno, os, sys
try:
    import fusepy as fuse
except ImportError:
    import fuse

FOLD_CASE = len(sys.argv) > 3 and sys.argv[3].startswith('fold-case')
# exfat-fuse gives each spelling of a name an inode of its own.
SAME_INODE = FOLD_CASE and sys.argv[3] != 'fold-case-own-inodes'
NO_MODES = len(sys.argv) > 4 and sys.argv[4] == 'no-modes'
# A disk that keeps no permissions: its type, the one mode and owner it shows for everything, and read-only.
SUBTYPE = sys.argv[5] if len(sys.argv) > 5 else ''
FIXED_MODE = int(sys.argv[6], 8) if len(sys.argv) > 6 and sys.argv[6] else None
FIXED_OWNER = int(sys.argv[7]) if len(sys.argv) > 7 and sys.argv[7] else None
READ_ONLY = len(sys.argv) > 8 and sys.argv[8] == 'ro'

class Passthrough(fuse.Operations):
    def __init__(self, root):
        self.root = root
    def _p(self, path):
        if not FOLD_CASE:
            return os.path.join(self.root, path.lstrip('/'))
        at = self.root
        for part in [p for p in path.split('/') if p]:
            if not os.path.lexists(os.path.join(at, part)) and os.path.isdir(at):
                part = next((e for e in os.listdir(at) if e.casefold() == part.casefold()), part)
            at = os.path.join(at, part)
        return at
    def getattr(self, path, fh=None):
        st = os.lstat(self._p(path))
        keys = ('st_mode', 'st_nlink', 'st_uid', 'st_gid', 'st_size', 'st_atime', 'st_mtime', 'st_ctime')
        attributes = {k: getattr(st, k) for k in keys + (('st_ino',) if SAME_INODE else ())}
        if NO_MODES:
            attributes['st_mode'] = (st.st_mode & 0o170000) | 0o777
            for k in ('st_atime', 'st_mtime', 'st_ctime'):
                attributes[k] = int(attributes[k]) // 2 * 2
        if FIXED_MODE is not None:
            attributes['st_mode'] = (st.st_mode & 0o170000) | FIXED_MODE
        if FIXED_OWNER is not None:
            attributes['st_uid'] = FIXED_OWNER
        return attributes
    def readdir(self, path, fh):
        return ['.', '..'] + os.listdir(self._p(path))
    def readlink(self, path):
        return os.readlink(self._p(path))
    def mkdir(self, path, mode):
        os.mkdir(self._p(path), mode)
    def rmdir(self, path):
        os.rmdir(self._p(path))
    def unlink(self, path):
        os.unlink(self._p(path))
    def symlink(self, target, source):
        os.symlink(source, self._p(target))
    def link(self, target, source):
        raise fuse.FuseOSError(errno.EPERM)
    def rename(self, old, new):
        os.rename(self._p(old), self._p(new))
    def chmod(self, path, mode):
        if not NO_MODES:
            os.chmod(self._p(path), mode)
    def chown(self, path, uid, gid):
        os.chown(self._p(path), uid, gid)
    def utimens(self, path, times=None):
        os.utime(self._p(path), times)
    def truncate(self, path, length, fh=None):
        os.truncate(self._p(path), length)
    def statfs(self, path):
        st = os.statvfs(self._p(path))
        return {k: getattr(st, k) for k in ('f_bavail', 'f_bfree', 'f_blocks', 'f_bsize', 'f_favail',
                                             'f_ffree', 'f_files', 'f_flag', 'f_frsize', 'f_namemax')}
    def create(self, path, mode, fi=None):
        return os.open(self._p(path), os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, mode)
    def open(self, path, flags):
        return os.open(self._p(path), flags & ~(os.O_CREAT | os.O_EXCL))
    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)
    def write(self, path, data, offset, fh):
        return os.pwrite(fh, data, offset)
    def flush(self, path, fh):
        return 0
    def fsync(self, path, datasync, fh):
        os.fsync(fh)
        return 0
    def release(self, path, fh):
        os.close(fh)
        return 0

# The kernel has applied the caller's umask already.
os.umask(0)
options = {'subtype': SUBTYPE} if SUBTYPE else {}
if READ_ONLY:
    options['ro'] = True
fuse.FUSE(Passthrough(sys.argv[1]), sys.argv[2], foreground=True, nothreads=False, use_ino=SAME_INODE, **options)
)";

// Whether the mount keeps names that differ only in letter case apart, and
// where it folds them, whether each spelling shows the one inode or an inode
// of its own (as exfat-fuse's do).
enum class LetterCase : std::uint8_t { kept_apart, folded, folded_own_inodes };
// Whether it keeps the modes entries are made with.
enum class Modes : std::uint8_t { kept, none };

// A mount that shows itself as a disk keeping no permissions, as exFAT and
// FAT sticks are mounted: its driver's name (the mount's subtype, "exfat"),
// the one mode every entry shows, the owner it shows, and whether it is
// mounted read-only.
struct DiskWithoutPermissions {
  std::string type;
  mode_t mode = 0777;
  uid_t owner = 0;
  bool read_only = false;
};

class RefusingMount {
 public:
  // The mount below `scratch`, or why there can be none on this machine.
  static std::expected<std::unique_ptr<RefusingMount>, std::string> make(
      const std::filesystem::path& scratch, LetterCase letter_case = LetterCase::kept_apart, Modes modes = Modes::kept,
      const std::optional<DiskWithoutPermissions>& disk = std::nullopt) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return std::unexpected("/dev/fuse is missing or not usable here");
    if (std::system("command -v fusermount3 > /dev/null || command -v fusermount > /dev/null") != 0)
      return std::unexpected("fusermount (Debian fuse3) is not installed");
    std::string python;
    for (const char* candidate : {"/usr/bin/python3", "python3"}) {
      const std::string probe =
          std::string(candidate) + " -c 'try:\n import fusepy\nexcept ImportError:\n import fuse' > /dev/null 2>&1";
      if (std::system(probe.c_str()) == 0) {
        python = candidate;
        break;
      }
    }
    if (python.empty()) return std::unexpected("fusepy (Debian python3-fusepy) is not installed");

    auto mount = std::unique_ptr<RefusingMount>(new RefusingMount(scratch));
    std::filesystem::create_directories(mount->backing_);
    std::filesystem::create_directories(mount->root_);
    const std::filesystem::path script = scratch / "refusing_passthrough.py";
    std::ofstream(script) << refusing_passthrough_script;
    struct stat before{};
    if (::stat(mount->root_.c_str(), &before) != 0) return std::unexpected("the mount point cannot be read");

    mount->daemon_ = ::fork();
    if (mount->daemon_ < 0) return std::unexpected("fork failed");
    if (mount->daemon_ == 0) {
      const std::string type = disk ? disk->type : "";
      char mode[16] = "";
      if (disk) std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(disk->mode));
      const std::string owner = disk ? std::to_string(disk->owner) : "";
      ::execlp(python.c_str(), python.c_str(), script.c_str(), mount->backing_.c_str(), mount->root_.c_str(),
               letter_case == LetterCase::folded              ? "fold-case"
               : letter_case == LetterCase::folded_own_inodes ? "fold-case-own-inodes"
                                                              : "keep-case",
               modes == Modes::none ? "no-modes" : "modes", type.c_str(), mode, owner.c_str(),
               disk && disk->read_only ? "ro" : "rw", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Mounted once the mount point lies on another device. A busy machine
    // may take long to start Python: the deadline only ends a hang.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      struct stat now{};
      if (::stat(mount->root_.c_str(), &now) == 0 && now.st_dev != before.st_dev) {
        mount->mounted_ = true;
        return mount;
      }
      int status = 0;
      if (::waitpid(mount->daemon_, &status, WNOHANG) == mount->daemon_) {
        mount->daemon_ = -1;
        return std::unexpected("the FUSE passthrough could not mount (exit status " + std::to_string(status) + ")");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::unexpected("the FUSE passthrough did not mount within a minute");
  }

  ~RefusingMount() {
    if (mounted_) {
      const std::string quoted = "'" + root_.string() + "'";
      // A lazy unmount where something still holds the mount busy.
      if (std::system(
              ("fusermount3 -u " + quoted + " 2> /dev/null || fusermount -u " + quoted + " 2> /dev/null").c_str()) !=
          0) {
        [[maybe_unused]] const int unmounted =
            std::system(("fusermount3 -uz " + quoted + " 2> /dev/null || umount -l " + quoted).c_str());
      }
    }
    if (daemon_ > 0) {
      int status = 0;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (::waitpid(daemon_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= until) {
          ::kill(daemon_, SIGKILL);
          ::waitpid(daemon_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }
  RefusingMount(const RefusingMount&) = delete;
  RefusingMount& operator=(const RefusingMount&) = delete;

  // The mounted folder.
  [[nodiscard]] const std::filesystem::path& root() const noexcept { return root_; }
  // The test's folder it passes through to, made before the mount is.
  [[nodiscard]] const std::filesystem::path& backing() const noexcept { return backing_; }

 private:
  explicit RefusingMount(const std::filesystem::path& scratch)
      : backing_(scratch / "refusing-backing"), root_(scratch / "refusing-mount") {}

  std::filesystem::path backing_;
  std::filesystem::path root_;
  pid_t daemon_ = -1;
  bool mounted_ = false;
};

}  // namespace tuq::client::testing
