#pragma once

// The archive writer behind folder packing: minizip's writer over a file
// descriptor through an 8 KiB write buffer, with the entry settings of a
// folder archive.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "tuq/client/client_error.hpp"
#include "tuq/crypto/bytes.hpp"

namespace tuq::client::zip {

// DOS date 1980-01-01 (0x0021) and time 00:00:00 (0), date in the high word.
inline constexpr std::uint32_t fixed_dos_time = 0x00210000;
inline constexpr std::uint32_t directory_mode = 0040700;
inline constexpr std::uint32_t file_mode = 0100600;
inline constexpr int file_level = 6;

class ArchiveWriter {
 public:
  // Writes from the file's current offset; the descriptor stays the caller's.
  static std::expected<ArchiveWriter, ClientError> open(int fd);
  ArchiveWriter(ArchiveWriter&&) noexcept;
  ArchiveWriter& operator=(ArchiveWriter&&) noexcept;
  ~ArchiveWriter();

  // Stored, mode 0700, not in the large-file form; the name ends with "/".
  std::expected<void, ClientError> add_directory(const std::string& name);
  // Deflate level 6, mode 0600, large-file form. Then write_data, then close_entry.
  std::expected<void, ClientError> start_file(const std::string& name);
  std::expected<void, ClientError> write_data(crypto::ByteView bytes);
  std::expected<void, ClientError> close_entry();
  // Central directory and end records, then the buffer into the file.
  std::expected<void, ClientError> finish();

  struct State;

 private:
  explicit ArchiveWriter(std::unique_ptr<State> state);
  ClientError error_of(int code) const;
  std::unique_ptr<State> state_;
};

// The archive library's error as a ClientError: Io when it wraps an I/O
// failure, else Other "zip: {description}".
ClientError zip_error_text(int code, std::error_code io_failure);

}  // namespace tuq::client::zip
