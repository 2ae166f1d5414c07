#pragma once

// File helpers the client's sources share.

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "tuq/client/client_error.hpp"
#include "tuq/client/files/temporary_file.hpp"
#include "tuq/client/files/work_notes.hpp"
#include "tuq/client/open/received_file.hpp"
#include "tuq/core/error.hpp"
#include "tuq/format/header.hpp"
#include "tuq/format/io.hpp"

namespace tuq::client::detail {

// The buffer of every file the client reads or writes in a stream.
inline constexpr std::size_t io_buffer_size = 8192;

// The error of the system call that just failed.
inline std::error_code last_error() noexcept { return {errno, std::system_category()}; }

// A failed file operation, naming what was being done and the user's path;
// a note of the work that failed is told as the notes' own failure.
inline ClientError io_error(std::string_view doing, const std::filesystem::path& path, std::error_code code) {
  if (is_work_notes_failure(code)) return work_notes_error(code);
  return ClientError::io_at(code, std::string(doing) + " " + display_path(path) + ": " + code.message(), path);
}

// A temporary file that could not be made in the folder: every name drawn
// was taken, or the folder refused it (or its note could not be taken).
inline ClientError temporary_file_failure(const std::filesystem::path& folder, std::error_code code) {
  if (is_work_notes_failure(code)) return work_notes_error(code);
  if (code == std::errc::file_exists) return ClientError::io(code, std::string(too_many_temp_files));
  return ClientError::io_at(code, "creating a temporary file in " + display_path(folder) + ": " + code.message(),
                            folder);
}

// Removes the folder `name` in the folder open as `parent` with everything in
// it, never following a link; a file of that name is removed as well.
void remove_tree_at(int parent, const std::string& name) noexcept;

// A protected file that could not be opened, naming the user's path.
inline ClientError protected_file_not_opened(const std::filesystem::path& path, std::error_code code) {
  return ClientError::io(code, "opening " + display_path(path) + ": " + code.message());
}

// A protected file opened for reading; a failure names the user's path.
inline std::expected<format::ByteSource, ClientError> open_protected(const std::filesystem::path& path) {
  auto source = format::ByteSource::open_file(path, io_buffer_size);
  if (!source) return std::unexpected(protected_file_not_opened(path, source.error()));
  return std::move(*source);
}

// Whether the first bytes `source` reads are those every protected file
// begins with, as far as it has any: an empty file, or one cut off inside
// them, does too.
inline bool begins_as_protected_file(format::ByteSource source) {
  std::array<std::uint8_t, format::magic.size()> start{};
  std::size_t have = 0;
  while (have < start.size()) {
    auto got = source.read_some(crypto::MutableByteView(start).subspan(have));
    if (!got) return false;
    if (*got == 0) break;
    have += *got;
  }
  return std::equal(start.begin(), start.begin() + static_cast<std::ptrdiff_t>(have), format::magic.begin());
}

// A received file that did not pass a check. A read that failed says nothing
// about the file's bytes: it names the user's file, and only bytes that fail
// the check make the file rejected (`context` goes before the check's text);
// a protected file that ends too soon is told as incomplete, not as changed,
// by its first bytes as `read_from_start` reads them again.
template <typename ReadFromStart>
ClientError refused_received_file(const core::CoreError& error, const std::filesystem::path& path,
                                  std::string_view context, ReadFromStart read_from_start) {
  if (const std::error_code read = error.container_io_error()) return io_error("reading", path, read);
  const format::FormatError* format = error.format_error();
  bool incomplete = false;
  if (format && format->kind() == format::FormatErrorKind::Truncated) {
    auto start = read_from_start();
    incomplete = start && begins_as_protected_file(std::move(*start));
  }
  return ClientError::Artifact{.message = std::string(context) + error.message(), .incomplete = incomplete};
}

// A file read by its path.
inline ClientError received_file_error(const core::CoreError& error, const std::filesystem::path& path,
                                       std::string_view context = {}) {
  return refused_received_file(error, path, context,
                               [&] { return format::ByteSource::open_file(path, format::magic.size()); });
}

// A file kept open for an open: told from its own bytes, whatever the path
// names now.
inline ClientError received_file_error(const core::CoreError& error, const ReceivedFile& file) {
  return refused_received_file(error, file.path(), {}, [&] { return file.read_from_start(format::magic.size()); });
}

}  // namespace tuq::client::detail
