#pragma once

// Paths that name something other than a regular file, as another user or a
// stray program could leave them where a file is expected: a named pipe, a
// device (a link to /dev/zero, which never ends) and a folder. A reader that
// waits on the pipe is let go after a generous minute, so that a fault fails
// the test instead of hanging it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tuq::testing {

struct NotAFile {
  std::string kind;
  std::filesystem::path path;
  bool pipe = false;
};

// Each kind in `folder`, its name ending in the extension the reader looks for.
inline std::vector<NotAFile> make_not_files(const std::filesystem::path& folder, const std::string& extension) {
  std::vector<NotAFile> made;
  const std::filesystem::path pipe = folder / ("pipe" + extension);
  if (::mkfifo(pipe.c_str(), 0600) == 0) made.push_back({.kind = "named pipe", .path = pipe, .pipe = true});
  const std::filesystem::path device = folder / ("device" + extension);
  std::error_code error;
  std::filesystem::create_symlink("/dev/zero", device, error);
  if (!error) made.push_back({.kind = "device", .path = device, .pipe = false});
  const std::filesystem::path directory = folder / ("folder" + extension);
  if (std::filesystem::create_directory(directory, error))
    made.push_back({.kind = "folder", .path = directory, .pipe = false});
  return made;
}

// What `read` gave, or nothing when it was still waiting on the pipe after a
// minute (it is then given a writer that closes at once, which ends its wait).
template <typename Read>
auto read_without_waiting(const NotAFile& target, Read read) -> std::optional<decltype(read(target.path))> {
  auto reading = std::async(std::launch::async, [&] { return read(target.path); });
  if (reading.wait_for(std::chrono::minutes(1)) == std::future_status::ready) return reading.get();
  if (target.pipe) {
    const int writer = ::open(target.path.c_str(), O_WRONLY | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  (void)reading.get();
  return std::nullopt;
}

}  // namespace tuq::testing
