#include "client/fault_shim.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <functional>
#include <mutex>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

namespace tuq::test {
namespace {

struct Armed {
  bool active = false;
  FaultCall call = FaultCall::write;
  std::string folder;  // with a final "/"
  int error = 0;
  unsigned skip = 0;
  unsigned seen = 0;
  unsigned failed = 0;
};

std::mutex& lock() {
  static std::mutex mutex;
  return mutex;
}

constexpr std::size_t call_count = static_cast<std::size_t>(FaultCall::open_unnamed) + 1;

Armed& armed(FaultCall call) {
  static std::array<Armed, call_count> states;
  return states[static_cast<std::size_t>(call)];
}

// Quick check without the lock: the shim is idle almost always.
std::atomic<unsigned> any_armed{0};

// The file behind a descriptor, as /proc shows it.
std::string path_of(int fd) {
  std::array<char, 4096> buffer{};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size() - 1);
  if (length <= 0) return {};
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

bool below(const std::string& path, const std::string& folder) {
  return path.compare(0, folder.size(), folder) == 0 || path + "/" == folder;
}

// True when this call on the file at `path` is to fail; errno is then set.
bool should_fail_at(FaultCall call, const std::string& path) {
  std::lock_guard guard(lock());
  Armed& state = armed(call);
  if (!state.active) return false;
  if (!below(path, state.folder)) return false;
  if (state.seen++ < state.skip) return false;
  ++state.failed;
  errno = state.error;
  return true;
}

bool should_fail(FaultCall call, int fd) {
  if (any_armed.load(std::memory_order_acquire) == 0) return false;
  const int saved = errno;
  const std::string path = path_of(fd);
  errno = saved;
  return should_fail_at(call, path);
}

std::string canonical_folder(const std::filesystem::path& folder) {
  std::error_code ignored;
  std::string canonical = std::filesystem::weakly_canonical(folder, ignored).string();
  if (!canonical.ends_with('/')) canonical += '/';
  return canonical;
}

struct Stall {
  bool active = false;
  bool held = false;
  std::string folder;  // with a final "/"
  std::uint64_t bytes = 0;
  std::uint64_t written = 0;        // up to the held write, that one included
  std::uint64_t written_after = 0;  // since
  int reached = -1;
  int resume = -1;
};

Stall& stall() {
  static Stall state;
  return state;
}

std::atomic<bool> stall_armed{false};

// Counts a write of `size` bytes to `fd`; true when it is the one to hold up.
// Only one write is ever held; the later ones are counted apart.
bool should_stall(int fd, std::size_t size, int& reached, int& resume) {
  if (!stall_armed.load(std::memory_order_acquire)) return false;
  const int saved = errno;
  const std::string path = path_of(fd);
  errno = saved;
  std::lock_guard guard(lock());
  Stall& state = stall();
  if (!state.active || !below(path, state.folder)) return false;
  if (state.held) {
    state.written_after += size;
    return false;
  }
  state.written += size;
  if (state.written <= state.bytes) return false;
  state.held = true;
  reached = state.reached;
  resume = state.resume;
  return true;
}

struct ReadHook {
  std::string file;
  std::function<void()> before;
  bool ran = false;
};

ReadHook& read_hook() {
  static ReadHook state;
  return state;
}

std::atomic<bool> read_hook_armed{false};

// Runs the hook when `fd` is its file; disarmed first, so that the hook's own
// reads and writes pass.
void run_read_hook(int fd) {
  if (!read_hook_armed.load(std::memory_order_acquire)) return;
  const int saved = errno;
  const std::string path = path_of(fd);
  std::function<void()> before;
  {
    std::lock_guard guard(lock());
    ReadHook& state = read_hook();
    if (!state.ran && path == state.file && read_hook_armed.exchange(false)) {
      state.ran = true;
      before = std::move(state.before);
    }
  }
  if (before) before();
  errno = saved;
}

template <typename Function>
Function next_definition(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

// What the program would call without the shim. A sanitizer whose runtime is
// linked into the program defines the call there too, and the search past
// the program skips it for the C library's: ThreadSanitizer then never saw a
// close, so the closed number kept the old file's last use, and the next
// file given that number and closed on another thread read as racing with it.
template <typename Function>
Function sanitizer_definition(const char* name) {
  const std::string hooked = std::string("__interceptor_") + name;
  if (void* found = ::dlsym(RTLD_DEFAULT, hooked.c_str())) return reinterpret_cast<Function>(found);
  return next_definition<Function>(name);
}

using WriteCall = ssize_t (*)(int, const void*, size_t);

// Holds the calling thread when this write of `size` bytes is the stall's.
void stall_if_due(int fd, std::size_t size, WriteCall real) {
  int reached = -1;
  int resume = -1;
  if (!should_stall(fd, size, reached, resume)) return;
  const int saved = errno;
  const char mark = 1;
  (void)real(reached, &mark, 1);
  if (resume < 0) {
    while (true) ::pause();
  }
  char byte = 0;
  while (::read(resume, &byte, 1) < 0 && errno == EINTR) {}
  errno = saved;
}

}  // namespace

FaultShim::FaultShim(FaultCall call, const std::filesystem::path& folder, int error, unsigned skip) : call_(call) {
  const std::string canonical = canonical_folder(folder);
  std::lock_guard guard(lock());
  armed(call) = Armed{true, call, canonical, error, skip, 0, 0};
  any_armed.fetch_add(1, std::memory_order_release);
}

FaultShim::~FaultShim() {
  std::lock_guard guard(lock());
  armed(call_).active = false;
  any_armed.fetch_sub(1, std::memory_order_release);
}

unsigned FaultShim::failed() const noexcept {
  std::lock_guard guard(lock());
  return armed(call_).failed;
}

namespace {

struct HeldRename {
  std::string folder;  // with a final "/"; empty while none is armed
  int reached = -1;
};

HeldRename& held_rename() {
  static HeldRename state;
  return state;
}

std::atomic<bool> rename_armed{false};

// Holds the caller for good when this rename into `folder` is the stall's.
void hold_rename_if_due(int folder, const char* to) {
  if (!rename_armed.load(std::memory_order_acquire)) return;
  const int saved = errno;
  std::filesystem::path into =
      folder == AT_FDCWD ? std::filesystem::path(to).parent_path() : std::filesystem::path(path_of(folder)) / to;
  if (folder != AT_FDCWD) into = into.parent_path();
  std::error_code ignored;
  const std::string path = std::filesystem::weakly_canonical(into, ignored).string();
  int reached = -1;
  {
    std::lock_guard guard(lock());
    if (held_rename().folder.empty() || !below(path, held_rename().folder)) {
      errno = saved;
      return;
    }
    reached = held_rename().reached;
  }
  const char mark = 1;
  (void)::syscall(SYS_write, reached, &mark, 1);
  while (true) ::pause();
}

}  // namespace

RenameStall::RenameStall(const std::filesystem::path& folder, int reached) {
  std::lock_guard guard(lock());
  held_rename() = HeldRename{.folder = canonical_folder(folder), .reached = reached};
  rename_armed.store(true, std::memory_order_release);
}

RenameStall::~RenameStall() {
  std::lock_guard guard(lock());
  held_rename() = HeldRename{};
  rename_armed.store(false, std::memory_order_release);
}

namespace {

struct HeldCall {
  bool active = false;
  bool held = false;
  StalledCall call = StalledCall::open_unnamed;
  std::string folder;  // with a final "/"
  int reached = -1;
  int resume = -1;
};

HeldCall& held_call() {
  static HeldCall state;
  return state;
}

std::atomic<bool> call_stall_armed{false};

// Holds the caller once when this call into the folder `into` is the stall's.
void hold_call_if_due(StalledCall call, const std::string& into) {
  if (!call_stall_armed.load(std::memory_order_acquire)) return;
  const int saved = errno;
  int reached = -1;
  int resume = -1;
  {
    std::lock_guard guard(lock());
    HeldCall& state = held_call();
    if (!state.active || state.held || state.call != call || !below(into, state.folder)) {
      errno = saved;
      return;
    }
    state.held = true;
    reached = state.reached;
    resume = state.resume;
  }
  const char mark = 1;
  (void)::syscall(SYS_write, reached, &mark, 1);
  char byte = 0;
  while (::syscall(SYS_read, resume, &byte, 1) < 0 && errno == EINTR) {}
  errno = saved;
}

// The folder a call names with `folder` (a descriptor or AT_FDCWD) and `path`
// takes place in: the path itself (`itself`) or the folder above its last part.
enum class NamedBy { itself, parent };
std::string folder_of_call(int folder, const char* path, NamedBy named) {
  std::filesystem::path at =
      folder == AT_FDCWD ? std::filesystem::path(path) : std::filesystem::path(path_of(folder)) / path;
  if (named == NamedBy::parent) at = at.parent_path();
  std::error_code ignored;
  return canonical_folder(std::filesystem::weakly_canonical(at, ignored));
}

// Whether a fault or a held call is armed at all.
bool shim_watches() noexcept {
  return any_armed.load(std::memory_order_acquire) != 0 || call_stall_armed.load(std::memory_order_acquire);
}

// The mode an open is given, read only where its flags say there is one.
mode_t mode_argument(int flags, va_list arguments) {
  if ((flags & O_CREAT) == 0 && (flags & O_TMPFILE) != O_TMPFILE) return 0;
  return static_cast<mode_t>(va_arg(arguments, int));
}

// An open that makes an unnamed file in the folder `in` and `path` name: held
// where a test holds such a creation there, and true where one is to fail
// (errno is then set).
bool unnamed_open_fails(int in, const char* path, int flags) {
  if ((flags & O_TMPFILE) != O_TMPFILE || !shim_watches()) return false;
  const std::string folder = folder_of_call(in, path, NamedBy::itself);
  hold_call_if_due(StalledCall::open_unnamed, folder);
  return any_armed.load(std::memory_order_acquire) != 0 && should_fail_at(FaultCall::open_unnamed, folder);
}

}  // namespace

CallStall::CallStall(StalledCall call, const std::filesystem::path& folder, int reached, int resume) {
  std::lock_guard guard(lock());
  held_call() = HeldCall{.active = true,
                         .held = false,
                         .call = call,
                         .folder = canonical_folder(folder),
                         .reached = reached,
                         .resume = resume};
  call_stall_armed.store(true, std::memory_order_release);
}

CallStall::~CallStall() {
  std::lock_guard guard(lock());
  held_call().active = false;
  call_stall_armed.store(false, std::memory_order_release);
}

bool CallStall::held() const noexcept {
  std::lock_guard guard(lock());
  return held_call().held;
}

WriteStall::WriteStall(const std::filesystem::path& folder, std::uint64_t bytes, int reached, int resume) {
  const std::string canonical = canonical_folder(folder);
  std::lock_guard guard(lock());
  stall() = Stall{true, false, canonical, bytes, 0, 0, reached, resume};
  stall_armed.store(true, std::memory_order_release);
}

WriteStall::~WriteStall() {
  std::lock_guard guard(lock());
  stall().active = false;
  stall_armed.store(false, std::memory_order_release);
}

std::uint64_t WriteStall::written_after_hold() const noexcept {
  std::lock_guard guard(lock());
  return stall().written_after;
}

FirstRead::FirstRead(const std::filesystem::path& file, std::function<void()> before) {
  std::error_code ignored;
  std::lock_guard guard(lock());
  read_hook() = ReadHook{
      .file = std::filesystem::weakly_canonical(file, ignored).string(), .before = std::move(before), .ran = false};
  read_hook_armed.store(true, std::memory_order_release);
}

FirstRead::~FirstRead() {
  read_hook_armed.store(false, std::memory_order_release);
  std::lock_guard guard(lock());
  read_hook().before = nullptr;
}

bool FirstRead::ran() const noexcept {
  std::lock_guard guard(lock());
  return read_hook().ran;
}

}  // namespace tuq::test

// The calls themselves. A failed close still closes, as the kernel does.
extern "C" {

ssize_t read(int fd, void* data, size_t size) {
  static const auto real = tuq::test::next_definition<ssize_t (*)(int, void*, size_t)>("read");
  tuq::test::run_read_hook(fd);
  if (tuq::test::should_fail(tuq::test::FaultCall::read, fd)) return -1;
  return real(fd, data, size);
}

// A read into several buffers is a read too.
ssize_t readv(int fd, const iovec* parts, int count) {
  static const auto real = tuq::test::next_definition<ssize_t (*)(int, const iovec*, int)>("readv");
  tuq::test::run_read_hook(fd);
  if (tuq::test::should_fail(tuq::test::FaultCall::read, fd)) return -1;
  return real(fd, parts, count);
}

// A read at an offset is a read too (archives are read so).
ssize_t pread(int fd, void* data, size_t size, off_t offset) {
  static const auto real = tuq::test::next_definition<ssize_t (*)(int, void*, size_t, off_t)>("pread");
  tuq::test::run_read_hook(fd);
  if (tuq::test::should_fail(tuq::test::FaultCall::read, fd)) return -1;
  return real(fd, data, size, offset);
}

// And one into several buffers at an offset (a protected file read again from its start).
ssize_t preadv(int fd, const iovec* parts, int count, off_t offset) {
  static const auto real = tuq::test::next_definition<ssize_t (*)(int, const iovec*, int, off_t)>("preadv");
  tuq::test::run_read_hook(fd);
  if (tuq::test::should_fail(tuq::test::FaultCall::read, fd)) return -1;
  return real(fd, parts, count, offset);
}

ssize_t write(int fd, const void* data, size_t size) {
  static const auto real = tuq::test::next_definition<ssize_t (*)(int, const void*, size_t)>("write");
  if (tuq::test::should_fail(tuq::test::FaultCall::write, fd)) return -1;
  tuq::test::stall_if_due(fd, size, real);
  return real(fd, data, size);
}

// A write of several buffers is a write too, for the faults and the stall.
ssize_t writev(int fd, const iovec* parts, int count) {
  static const auto real_writev = tuq::test::next_definition<ssize_t (*)(int, const iovec*, int)>("writev");
  static const auto real_write = tuq::test::next_definition<ssize_t (*)(int, const void*, size_t)>("write");
  if (tuq::test::should_fail(tuq::test::FaultCall::write, fd)) return -1;
  std::size_t size = 0;
  for (int i = 0; i < count; ++i) size += parts[i].iov_len;
  tuq::test::stall_if_due(fd, size, real_write);
  return real_writev(fd, parts, count);
}

// A write at an offset is a write too; the stall counts only writes that append.
ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  static const auto real = tuq::test::next_definition<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  if (tuq::test::should_fail(tuq::test::FaultCall::write, fd)) return -1;
  return real(fd, data, size, offset);
}

// Only a creation of an unnamed file is ever held or failed; the mode
// travels on as given.
int openat(int in, const char* path, int flags, ...) {
  static const auto real = tuq::test::next_definition<int (*)(int, const char*, int, ...)>("openat");
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = tuq::test::mode_argument(flags, arguments);
  va_end(arguments);
  if (tuq::test::unnamed_open_fails(in, path, flags)) return -1;
  return real(in, path, flags, mode);
}

// An open by a path is one relative to the working folder.
int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = tuq::test::mode_argument(flags, arguments);
  va_end(arguments);
  return openat(AT_FDCWD, path, flags, mode);
}

int linkat(int from_folder, const char* from, int to_folder, const char* to, int flags) {
  static const auto real = tuq::test::next_definition<int (*)(int, const char*, int, const char*, int)>("linkat");
  if (tuq::test::call_stall_armed.load(std::memory_order_acquire))
    tuq::test::hold_call_if_due(tuq::test::StalledCall::link,
                                tuq::test::folder_of_call(to_folder, to, tuq::test::NamedBy::parent));
  return real(from_folder, from, to_folder, to, flags);
}

int renameat(int from_folder, const char* from, int to_folder, const char* to) {
  static const auto real = tuq::test::next_definition<int (*)(int, const char*, int, const char*)>("renameat");
  tuq::test::hold_rename_if_due(to_folder, to);
  return real(from_folder, from, to_folder, to);
}

int mkdirat(int fd, const char* path, mode_t mode) {
  static const auto real = tuq::test::next_definition<int (*)(int, const char*, mode_t)>("mkdirat");
  if (tuq::test::call_stall_armed.load(std::memory_order_acquire))
    tuq::test::hold_call_if_due(tuq::test::StalledCall::make_folder,
                                tuq::test::folder_of_call(fd, path, tuq::test::NamedBy::parent));
  if (tuq::test::should_fail(tuq::test::FaultCall::make_folder, fd)) return -1;
  return real(fd, path, mode);
}

int mkdir(const char* path, mode_t mode) {
  static const auto real = tuq::test::next_definition<int (*)(const char*, mode_t)>("mkdir");
  if (tuq::test::any_armed.load(std::memory_order_acquire) != 0) {
    std::error_code ignored;
    const std::string in =
        std::filesystem::weakly_canonical(std::filesystem::path(path).parent_path(), ignored).string();
    if (tuq::test::should_fail_at(tuq::test::FaultCall::make_folder, in)) return -1;
  }
  return real(path, mode);
}

int fsync(int fd) {
  static const auto real = tuq::test::next_definition<int (*)(int)>("fsync");
  if (tuq::test::should_fail(tuq::test::FaultCall::fsync, fd)) return -1;
  return real(fd);
}

int fdatasync(int fd) {
  static const auto real = tuq::test::next_definition<int (*)(int)>("fdatasync");
  if (tuq::test::should_fail(tuq::test::FaultCall::fdatasync, fd)) return -1;
  return real(fd);
}

int syncfs(int fd) noexcept {
  static const auto real = tuq::test::next_definition<int (*)(int)>("syncfs");
  if (tuq::test::should_fail(tuq::test::FaultCall::syncfs, fd)) return -1;
  return real(fd);
}

int close(int fd) {
  static const auto real = tuq::test::sanitizer_definition<int (*)(int)>("close");
  if (tuq::test::should_fail(tuq::test::FaultCall::close, fd)) {
    const int error = errno;
    real(fd);
    errno = error;
    return -1;
  }
  return real(fd);
}

}  // extern "C"
