/*
 * Starts child processes, ends them and collects the lines they print. spawn hands back a Child
 * with its pid and the pipe ends asked for; stop closes the input end and reaps the pid, but
 * leaves the output end to a ChildLines. That class has one thread that appends whole lines to a
 * list under a mutex, and callers look into the list by index or sleep on a condition variable
 * until it grows. The usual order is spawn, a ChildLines on the output end, stop, then the end of
 * the ChildLines.
 */
#include "processes.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace tuq::e2e {

using namespace std::chrono_literals;

// The address keeps port 0, so bind lets the kernel pick an unused port and getsockname reads it
// back. The result is 0 when either call fails.
int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

bool listening(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

namespace {

// In the child before it starts.
void end_with_parent(gpointer parent) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // If the parent ended before prctl ran, no signal would ever come; the parent id has then
  // changed, and the child quits by itself.
  if (getppid() != static_cast<pid_t>(GPOINTER_TO_INT(parent))) _exit(1);  // already gone
}

}  // namespace

Result<Child> spawn(const std::vector<std::string>& args, const SpawnOptions& options) {
  gchar** envp = g_get_environ();
  for (const auto& [name, value] : options.environment) {
    // Both calls take over the old list and may return another, so envp has to be assigned again
    // each time.
    envp = value ? g_environ_setenv(envp, name.c_str(), value->c_str(), TRUE) : g_environ_unsetenv(envp, name.c_str());
  }
  std::vector<gchar*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<gchar*>(arg.c_str()));
  argv.push_back(nullptr);
  Child child;
  GError* error = nullptr;
  // G_SPAWN_DO_NOT_REAP_CHILD keeps the child a direct one: stop can wait for it, and
  // end_with_parent finds this process as its parent.
  const gboolean spawned = g_spawn_async_with_pipes(
      options.cwd ? options.cwd->c_str() : nullptr, argv.data(), envp, G_SPAWN_DO_NOT_REAP_CHILD, end_with_parent,
      GINT_TO_POINTER(getpid()), &child.pid, options.pipe_in ? &child.in : nullptr,
      options.pipe_out ? &child.out : nullptr, nullptr, &error);
  g_strfreev(envp);
  if (!spawned) {
    std::string message = error->message;
    g_error_free(error);
    return std::unexpected("cannot start " + args.front() + ": " + message);
  }
  return child;
}

std::optional<int> stop(Child& child) {
  if (child.in >= 0) close(child.in);
  child.in = -1;
  if (child.pid == 0) return std::nullopt;
  kill(child.pid, SIGTERM);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // With WNOHANG, waitpid answers 0 while the child still runs, so this looks about every 50 ms
  // until the 10 s are over.
  while (waitpid(child.pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(child.pid, SIGKILL);
      waitpid(child.pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  g_spawn_close_pid(child.pid);
  // A pid of 0 marks the child as gone, so a second stop sends no signal and returns nothing.
  child.pid = 0;
  // Its output belongs to the ChildLines reading it, if any.
  return status;
}

// reader_ is the last member declared, so all the state the thread uses exists before it starts.
ChildLines::ChildLines(int fd) : fd_(fd), reader_([this] { read_all(); }) {}

ChildLines::~ChildLines() {
  // The thread must be joined before fd_ closes, because it may still be polling it; that takes up
  // to about 200 ms.
  stopping_ = true;
  reader_.join();
  close(fd_);
}

void ChildLines::read_all() {
  std::string buffer;
  while (!stopping_) {
    // The child's own helpers may hold the pipe open after it ends: the
    // reader also stops when asked to.
    pollfd wait{fd_, POLLIN, 0};
    if (poll(&wait, 1, 200) <= 0) continue;
    char chunk[4096];
    const ssize_t got = read(fd_, chunk, sizeof chunk);
    if (got <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(got));
    std::lock_guard lock(mutex_);
    // Only whole lines are handed on: after "ab\ncd", "ab" is a line and "cd" stays in the buffer
    // for the next read.
    for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
      lines_.push_back(buffer.substr(0, end));
      buffer.erase(0, end + 1);
    }
    changed_.notify_all();
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

Result<std::pair<std::size_t, std::string>> ChildLines::wait_for_line(
    const std::function<bool(const std::string&)>& match, std::size_t from, std::chrono::seconds limit,
    std::string_view what) {
  std::unique_lock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // match runs with the mutex held, so it must not call count or since. next survives each wake,
  // so no line is tried twice.
  for (std::size_t next = from;;) {
    for (; next < lines_.size(); ++next) {
      if (match(lines_[next])) return std::pair{next, lines_[next]};
    }
    // Asked only after the lines are searched, so a match printed just before the end still
    // counts.
    if (ended_) return std::unexpected(std::string(what) + ": the program ended first");
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && next == lines_.size()) {
      return std::unexpected("waited " + std::to_string(limit.count()) + " s for " + std::string(what));
    }
  }
}

std::size_t ChildLines::count() const {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

std::vector<std::string> ChildLines::since(std::size_t from) const {
  std::lock_guard lock(mutex_);
  if (from >= lines_.size()) return {};
  return {lines_.begin() + static_cast<std::ptrdiff_t>(from), lines_.end()};
}

}  // namespace tuq::e2e
