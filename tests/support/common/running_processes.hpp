#pragma once

// Processes a test started without being their parent (a converter's helpers,
// what a killed child process started), found by a text of their command
// line in /proc, and stopped by a fixture's teardown so that none outlives
// the test. A pid seen from inside a namespace of the process's own is not
// the one /proc names here: the command line is what both sides agree on.

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace tuq::testing {

// The wait is for the kill's delivery; this only ends a hang on a loaded
// machine (two busy cores, under ASan).
inline constexpr std::chrono::seconds processes_end_deadline{30};

// Whether the process has ended: gone, or a zombie nobody has reaped yet.
inline bool process_has_ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::string stat;
  std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

inline std::string command_line_of(const std::filesystem::path& process) {
  std::ifstream file(process / "cmdline", std::ios::binary);
  std::string text;
  std::array<char, 4096> buffer{};
  while (file.read(buffer.data(), buffer.size()) || file.gcount() > 0)
    text.append(buffer.data(), static_cast<std::size_t>(file.gcount()));
  return text;
}

// The texts a process's command line (its arguments joined by NUL bytes)
// holds, each somewhere in it: a private folder's path, and a program's name
// where the folder's is not enough. Never none, which would be every process.
using CommandLineTexts = std::initializer_list<std::string_view>;

// The running processes, other than this one, whose command line holds all
// of `texts`.
inline std::vector<pid_t> processes_mentioning(CommandLineTexts texts) {
  std::vector<pid_t> found;
  if (texts.size() == 0 || std::ranges::any_of(texts, [](std::string_view text) { return text.empty(); })) return found;
  const std::string self = std::to_string(::getpid());
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename();
    if (name == self || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string command_line = command_line_of(it->path());
    const auto pid = static_cast<pid_t>(std::stol(name));
    const auto holds = [&](std::string_view text) { return command_line.find(text) != std::string::npos; };
    if (std::ranges::all_of(texts, holds) && !process_has_ended(pid)) found.push_back(pid);
  }
  return found;
}

// Waits until no running process mentions `texts`; the ones still running
// at the deadline.
inline std::vector<pid_t> processes_left_mentioning(CommandLineTexts texts,
                                                    std::chrono::seconds deadline = processes_end_deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::vector<pid_t> left = processes_mentioning(texts);
  while (!left.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    left = processes_mentioning(texts);
  }
  return left;
}

// Kills every process that mentions `texts` and waits until each has ended:
// for a teardown, whatever the test did or failed to do.
inline void stop_processes_mentioning(CommandLineTexts texts) {
  const auto until = std::chrono::steady_clock::now() + processes_end_deadline;
  for (std::vector<pid_t> left = processes_mentioning(texts); !left.empty() && std::chrono::steady_clock::now() < until;
       left = processes_mentioning(texts)) {
    for (const pid_t pid : left) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace tuq::testing
