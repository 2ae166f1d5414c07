#include "client/fault_shim.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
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

Armed& armed() {
  static Armed state;
  return state;
}

// Quick check without the lock: the shim is idle almost always.
std::atomic<bool> any_armed{false};

// The file behind a descriptor, as /proc shows it.
std::string path_of(int fd) {
  std::array<char, 4096> buffer{};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size() - 1);
  if (length <= 0) return {};
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

// True when this call is to fail; errno is then set.
bool should_fail(FaultCall call, int fd) {
  if (!any_armed.load(std::memory_order_acquire)) return false;
  const int saved = errno;
  const std::string path = path_of(fd);
  std::lock_guard guard(lock());
  Armed& state = armed();
  errno = saved;
  if (!state.active || state.call != call) return false;
  if (path.compare(0, state.folder.size(), state.folder) != 0 && path + "/" != state.folder) return false;
  if (state.seen++ < state.skip) return false;
  ++state.failed;
  errno = state.error;
  return true;
}

template <typename Function>
Function next_definition(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

FaultShim::FaultShim(FaultCall call, const std::filesystem::path& folder, int error, unsigned skip) {
  std::error_code ignored;
  std::string canonical = std::filesystem::weakly_canonical(folder, ignored).string();
  if (!canonical.ends_with('/')) canonical += '/';
  std::lock_guard guard(lock());
  armed() = Armed{true, call, canonical, error, skip, 0, 0};
  any_armed.store(true, std::memory_order_release);
}

FaultShim::~FaultShim() {
  std::lock_guard guard(lock());
  armed().active = false;
  any_armed.store(false, std::memory_order_release);
}

unsigned FaultShim::failed() const noexcept {
  std::lock_guard guard(lock());
  return armed().failed;
}

}  // namespace tuq::test

// The calls themselves. A failed close still closes, as the kernel does.
extern "C" {

ssize_t read(int fd, void* data, size_t size) {
  static const auto real = tuq::test::next_definition<ssize_t (*)(int, void*, size_t)>("read");
  if (tuq::test::should_fail(tuq::test::FaultCall::read, fd)) return -1;
  return real(fd, data, size);
}

ssize_t write(int fd, const void* data, size_t size) {
  static const auto real = tuq::test::next_definition<ssize_t (*)(int, const void*, size_t)>("write");
  if (tuq::test::should_fail(tuq::test::FaultCall::write, fd)) return -1;
  return real(fd, data, size);
}

// A write of several buffers is a write too.
ssize_t writev(int fd, const struct iovec* parts, int count) {
  static const auto real = tuq::test::next_definition<ssize_t (*)(int, const struct iovec*, int)>("writev");
  if (tuq::test::should_fail(tuq::test::FaultCall::write, fd)) return -1;
  return real(fd, parts, count);
}

int fsync(int fd) {
  static const auto real = tuq::test::next_definition<int (*)(int)>("fsync");
  if (tuq::test::should_fail(tuq::test::FaultCall::fsync, fd)) return -1;
  return real(fd);
}

int syncfs(int fd) noexcept {
  static const auto real = tuq::test::next_definition<int (*)(int)>("syncfs");
  if (tuq::test::should_fail(tuq::test::FaultCall::syncfs, fd)) return -1;
  return real(fd);
}

int close(int fd) {
  static const auto real = tuq::test::next_definition<int (*)(int)>("close");
  if (tuq::test::should_fail(tuq::test::FaultCall::close, fd)) {
    const int error = errno;
    real(fd);
    errno = error;
    return -1;
  }
  return real(fd);
}

}  // extern "C"
