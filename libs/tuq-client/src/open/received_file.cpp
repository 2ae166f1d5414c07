/*
 * Opens a protected file once and keeps the descriptor with its path. read_from_start draws each
 * stream from the start of that one descriptor, and the kept path lets a read failure name the
 * file.
 */
#include "tuq/client/open/received_file.hpp"

#include <utility>

#include "files/file_io.hpp"

namespace tuq::client {

std::expected<ReceivedFile, ClientError> ReceivedFile::open(const std::filesystem::path& path) {
  auto file = format::open_for_reading(path);
  if (!file) return std::unexpected(detail::protected_file_not_opened(path, file.error()));
  return ReceivedFile(path, std::move(*file));
}

std::expected<format::ByteSource, ClientError> ReceivedFile::read_from_start(std::size_t buffer_size) const {
  auto source = format::ByteSource::from_start_of(file_, buffer_size);
  if (!source) return std::unexpected(detail::io_error("reading", path_, source.error()));
  return std::move(*source);
}

}  // namespace tuq::client
