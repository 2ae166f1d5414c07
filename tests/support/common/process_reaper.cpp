// Part of every test program (tuq_test_program): the program is the reaper
// of everything it starts. A process whose parent ends first (what a
// converter started, the children of a child the test killed, a LibreOffice
// started through system()) becomes the program's child rather than init's,
// so it stays below the program: ctest, ending a test at its time limit,
// kills the program and every process below it, and when the program ends
// by itself whatever still runs below it is named on stderr and killed.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

// A namespace of its own: this file is grouped with each program's sources.
namespace tuq::testing::process_reaper {
namespace {

pid_t reaping_program = 0;

struct ProcessEntry {
  pid_t parent = 0;
  bool ended = false;  // a zombie, waiting to be reaped
};

// Every process /proc shows, by its pid.
std::map<pid_t, ProcessEntry> process_table() {
  std::map<pid_t, ProcessEntry> table;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    std::getline(std::ifstream(it->path() / "stat"), stat);
    // "pid (command) state parent ...": the command may hold spaces and parentheses.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.size() < close + 4) continue;
    ProcessEntry entry;
    entry.ended = stat[close + 2] == 'Z';
    entry.parent = static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
    table.emplace(static_cast<pid_t>(std::atol(name.c_str())), entry);
  }
  return table;
}

// The processes below `root` that still run.
std::vector<pid_t> running_below(pid_t root) {
  const std::map<pid_t, ProcessEntry> table = process_table();
  std::set<pid_t> below{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, entry] : table)
      if (!below.contains(pid) && below.contains(entry.parent)) grew = below.insert(pid).second || grew;
  }
  std::vector<pid_t> running;
  for (const pid_t pid : below)
    if (pid != root && !table.at(pid).ended) running.push_back(pid);
  return running;
}

std::string command_line(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string text;
  std::array<char, 4096> buffer{};
  while (file.read(buffer.data(), buffer.size()) || file.gcount() > 0)
    text.append(buffer.data(), static_cast<std::size_t>(file.gcount()));
  for (char& c : text)
    if (c == '\0') c = ' ';
  return text;
}

void reap_ended_children() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {}
}

void stop_what_is_left() {
  // A forked child that ends with exit() reaps nothing of its parent's.
  if (::getpid() != reaping_program) return;
  std::set<pid_t> named;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (std::vector<pid_t> left = running_below(reaping_program);
       !left.empty() && std::chrono::steady_clock::now() < until; left = running_below(reaping_program)) {
    for (const pid_t pid : left) {
      if (named.insert(pid).second)
        std::fprintf(stderr, "[ REAPER   ] stopping process %d, still running at the end: %s\n", static_cast<int>(pid),
                     command_line(pid).c_str());
      ::kill(pid, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    reap_ended_children();
  }
  reap_ended_children();
}

[[maybe_unused]] const bool reaper_started = [] {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return false;
  reaping_program = ::getpid();
  return std::atexit(stop_what_is_left) == 0;
}();

}  // namespace
}  // namespace tuq::testing::process_reaper
