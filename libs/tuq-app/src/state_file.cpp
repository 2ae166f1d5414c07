/*
 * Reads a state file whole, swaps in new content with one atomic write, and moves a damaged file
 * out of the way under a second name. The functions share no state. Failure shows as an empty
 * optional from reading, a line on standard error from setting aside, and a ClientError from
 * replacing.
 */
#include "state_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "tuq/app/prefs.hpp"
#include "tuq/client/files/atomic_file.hpp"

namespace tuq::app {

// Appends to the whole file name instead of replacing its extension, so desktop.json becomes
// desktop.json.damaged in the same folder.
std::filesystem::path damaged_copy_path(const std::filesystem::path& path) {
  std::filesystem::path copy = path;
  copy += ".damaged";
  return copy;
}

namespace state_file {

std::optional<std::string> read_text(const std::filesystem::path& path) {
  const client::FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.is_open()) return std::nullopt;
  std::string text;
  std::array<char, 8192> buffer{};
  for (;;) {
    const ssize_t n = ::read(file.fd(), buffer.data(), buffer.size());
    // A signal may interrupt the read before any byte arrives, so the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // Zero bytes is the end of the file; an empty file therefore gives an empty string, not
    // nullopt.
    if (n == 0) return text;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

void set_damaged_file_aside(const std::filesystem::path& path, std::string_view reason) {
  const std::filesystem::path copy = damaged_copy_path(path);
  std::error_code error;
  std::filesystem::rename(path, copy, error);
  if (error) {
    fmt::print(stderr, "{} is damaged ({}) and could not be kept as {}: {}; using the defaults\n", path.string(),
               reason, copy.string(), error.message());
    return;
  }
  fmt::print(stderr, "{} is damaged ({}); kept as {}, using the defaults\n", path.string(), reason, copy.string());
}

std::expected<void, client::ClientError> replace(const std::filesystem::path& path, std::string_view text) {
  const auto bytes = crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto written = client::write_file_atomically(path, bytes, client::ReplaceExisting::yes);
  if (!written) return std::unexpected(std::move(written.error().error));
  return {};
}

}  // namespace state_file
}  // namespace tuq::app
