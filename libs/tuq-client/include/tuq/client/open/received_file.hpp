#pragma once

// A received protected file, opened once for the whole of an open: its
// header, its signature pass and its decryption are all read from this one
// open file. Another file renamed over the path meanwhile is never read in
// its place, so what is decrypted is the bytes whose signature was verified;
// a change made to those bytes in place fails their authentication, as any
// tampering does.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <utility>

#include "tuq/client/client_error.hpp"
#include "tuq/format/file_handle.hpp"
#include "tuq/format/io.hpp"

namespace tuq::client {

class ReceivedFile {
 public:
  // What is not a regular file is refused at once, without waiting on it;
  // a failure names the path.
  static std::expected<ReceivedFile, ClientError> open(const std::filesystem::path& path);

  // The path it was opened at, for messages: it is never opened again.
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  // The file's bytes from the first, through a reader of its own; a failure
  // names the path.
  [[nodiscard]] std::expected<format::ByteSource, ClientError> read_from_start(std::size_t buffer_size) const;

 private:
  ReceivedFile(std::filesystem::path path, format::FileHandle file) noexcept
      : path_(std::move(path)), file_(std::move(file)) {}

  std::filesystem::path path_;
  format::FileHandle file_;
};

}  // namespace tuq::client
