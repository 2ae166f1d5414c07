#pragma once

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace tuq::testing {

// The ordinary user a test becomes when it runs as root (as CI does), so that
// file permissions hold for it: nobody.
inline constexpr uid_t unprivileged_id = 65534;

// The user a test's `work` runs as in run_unprivileged: itself, or nobody
// when the test runs as root.
inline uid_t unprivileged_user() { return ::geteuid() == 0 ? unprivileged_id : ::geteuid(); }

// Runs `work` in a child process once `enter` has made it what the test
// needs (false: it could not), and hands back the text it returned; nothing
// when the child could not be made, could not enter, or did not end normally.
// The child ends there whatever happens: it never returns into the tests.
inline std::optional<std::string> run_in_child(const std::function<bool()>& enter,
                                               const std::function<std::string()>& work) {
  int channel[2];
  if (::pipe(channel) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(channel[0]);
    ::close(channel[1]);
    return std::nullopt;
  }
  if (child == 0) {
    ::close(channel[0]);
    if (!enter()) ::_exit(3);
    std::string text;
    try {
      text = work();
    } catch (const std::exception& error) {
      text = std::string("failed: ") + error.what();
    }
    for (std::size_t sent = 0; sent < text.size();) {
      const ssize_t wrote = ::write(channel[1], text.data() + sent, text.size() - sent);
      if (wrote <= 0) ::_exit(4);
      sent += static_cast<std::size_t>(wrote);
    }
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string text;
  char chunk[4096];
  for (ssize_t got; (got = ::read(channel[0], chunk, sizeof chunk)) > 0;)
    text.append(chunk, static_cast<std::size_t>(got));
  ::close(channel[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

// Runs `work` in a child process as unprivileged_user(), as run_in_child
// does. Folders the child must reach need to be open to others.
inline std::optional<std::string> run_unprivileged(const std::function<std::string()>& work) {
  return run_in_child(
      [] {
        return ::geteuid() != 0 ||
               (::setgroups(0, nullptr) == 0 && ::setresgid(unprivileged_id, unprivileged_id, unprivileged_id) == 0 &&
                ::setresuid(unprivileged_id, unprivileged_id, unprivileged_id) == 0);
      },
      work);
}

}  // namespace tuq::testing
