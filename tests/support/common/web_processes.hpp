#pragma once

// The web processes this process started, found by their name in /proc, for
// the tests that end a window's page as a crash would.

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace tuq::testing {

inline std::vector<pid_t> web_processes() {
  std::vector<pid_t> found;
  const pid_t self = ::getpid();
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const std::size_t open = line.find('(');
    const std::size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    // The kernel keeps 15 characters of the name.
    if (parent == self && line.substr(open + 1, close - open - 1).starts_with("WebKitWebProces"))
      found.push_back(std::stoi(name));
  }
  return found;
}

}  // namespace tuq::testing
