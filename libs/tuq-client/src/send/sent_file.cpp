/*
 * Reads a file to be sent and refuses it if it no longer matches the state recorded when it was
 * opened. Both ways of reading, in pieces through SentFileInput or whole into memory, count the
 * bytes they get and finish with the same check. That check compares the count, probes for a byte
 * past the end, then compares size and times from the descriptor.
 */
#include "sent_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "files/file_io.hpp"

namespace tuq::client::detail {
namespace {

namespace fs = std::filesystem;

bool same_time(const timespec& a, const timespec& b) noexcept { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Whether the file holds a byte at `offset`: past the size it was read to,
// a file that grew meanwhile does.
std::expected<bool, std::error_code> holds_byte_at(int fd, std::uint64_t offset) {
  unsigned char byte = 0;
  // pread leaves the descriptor's position alone, so the probe does not disturb a reader. One byte
  // means yes, zero means the end, and a call interrupted by a signal is repeated.
  while (true) {
    const ssize_t got = ::pread(fd, &byte, 1, static_cast<off_t>(offset));
    if (got >= 0) return got > 0;
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

}  // namespace

OpenedState opened_state(const struct stat& info) noexcept {
  return OpenedState{
      .size = static_cast<std::uint64_t>(info.st_size), .modified = info.st_mtim, .changed = info.st_ctim};
}

ClientError changed_while_packed(const fs::path& shown) {
  return ClientError::io(std::make_error_code(std::errc::device_or_resource_busy),
                         display_path(shown) +
                             " changed while it was being packed (is it still being copied or written?). Wait until "
                             "it is finished, then send again.");
}

// An empty result means unchanged. A check that cannot be made also yields an error, so callers
// refuse the file in that case too.
std::optional<ClientError> changed_since_opened(int fd, const OpenedState& opened, std::uint64_t read_to,
                                                const fs::path& shown) {
  if (read_to != opened.size) return changed_while_packed(shown);
  // Here read_to equals the opened size: for a file of 10 bytes the probe asks for offset 10, the
  // eleventh byte.
  auto more = holds_byte_at(fd, read_to);
  if (!more) return io_error("reading", shown, more.error());
  if (*more) return changed_while_packed(shown);
  struct stat now{};
  if (::fstat(fd, &now) != 0) return io_error("reading", shown, last_error());
  // The change time moves with every write, and no program can set it back.
  if (static_cast<std::uint64_t>(now.st_size) != opened.size || !same_time(now.st_mtim, opened.modified) ||
      !same_time(now.st_ctim, opened.changed))
    return changed_while_packed(shown);
  return std::nullopt;
}

std::expected<std::size_t, std::error_code> SentFileInput::read(crypto::MutableByteView into) {
  // Once a change or a failed final check is recorded, further reads keep failing.
  if (changed_) return std::unexpected(std::make_error_code(std::errc::device_or_resource_busy));
  // An empty buffer would make read return 0, which would be taken for the end of the file.
  if (into.empty()) return 0;
  while (true) {
    const ssize_t got = ::read(file_.fd(), into.data(), into.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    read_ += static_cast<std::uint64_t>(got);
    // With an opened size of 10, a read that brings the total to 10 is passed on, while one that
    // brings it to 12 is refused whole. A file cut to 6 bytes passes here and is caught at the end
    // by its count.
    if (got > 0 && read_ <= opened_.size) return static_cast<std::size_t>(got);
    // The end, or a byte beyond the size it had: the file is checked now.
    if (got > 0) {
      changed_ = changed_while_packed(shown_);
    } else {
      changed_ = changed_since_opened(file_.fd(), opened_, read_, shown_);
      if (!changed_) return 0;
    }
    // Only this code goes to the packing; the error to show stays in changed_.
    return std::unexpected(std::make_error_code(std::errc::device_or_resource_busy));
  }
}

std::expected<crypto::WipingBytes, ClientError> read_whole_sent_file(const fs::path& path) {
  auto file = format::open_for_reading(path);
  if (!file) return std::unexpected(io_error("opening", path, file.error()));
  struct stat info{};
  if (::fstat(file->fd(), &info) != 0) return std::unexpected(io_error("reading", path, last_error()));
  const OpenedState opened = opened_state(info);
  crypto::WipingBytes bytes(static_cast<std::size_t>(opened.size));
  std::uint64_t done = 0;
  while (done < opened.size) {
    const ssize_t got = ::pread(file->fd(), bytes.data() + done, opened.size - done, static_cast<off_t>(done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error("reading", path, last_error()));
    }
    // An early end leaves done below the opened size, which the check after the loop refuses, so a
    // partly filled buffer is not returned.
    if (got == 0) break;
    done += static_cast<std::uint64_t>(got);
  }
  // This runs for an empty file too, where the loop is skipped and the probe looks at offset 0.
  if (auto changed = changed_since_opened(file->fd(), opened, done, path)) return std::unexpected(std::move(*changed));
  return bytes;
}

}  // namespace tuq::client::detail
