#pragma once

// A file is sent only as it was when it was read. It is opened once, what
// its descriptor says is noted, it is read to its end, and afterwards the
// descriptor must say the same and the end must have come where the size
// said: a file still being downloaded, copied or written meanwhile would
// otherwise reach the recipient cut or mixed, under its real name and with
// a checksum that matches.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>

#include "tuq/client/client_error.hpp"
#include "tuq/crypto/wiping_bytes.hpp"
#include "tuq/format/file_handle.hpp"
#include "tuq/format/io.hpp"

namespace tuq::client::detail {

// What a file's descriptor said when it was opened.
struct OpenedState {
  std::uint64_t size = 0;
  timespec modified{};
  timespec changed{};
};
OpenedState opened_state(const struct stat& info) noexcept;

// The refusal of a file that changed while it was read, in the person's words.
ClientError changed_while_packed(const std::filesystem::path& shown);

// The refusal when the file behind `fd`, read from its start to `read_to`,
// is no longer the file `opened` describes: its size or times differ, or it
// holds more than was read.
std::optional<ClientError> changed_since_opened(int fd, const OpenedState& opened, std::uint64_t read_to,
                                                const std::filesystem::path& shown);

// A single file read to be sent, from its start, checked when its end is
// reached; more bytes than it had when it was opened end the read at once.
class SentFileInput final : public format::RawInput {
 public:
  SentFileInput(format::FileHandle file, const OpenedState& opened, std::filesystem::path shown)
      : file_(std::move(file)), opened_(opened), shown_(std::move(shown)) {}

  std::expected<std::size_t, std::error_code> read(crypto::MutableByteView into) override;
  [[nodiscard]] std::optional<std::uint64_t> size_hint() const override { return opened_.size; }
  // Set once the file was found changed; the read failed then.
  [[nodiscard]] const std::optional<ClientError>& changed() const noexcept { return changed_; }

 private:
  format::FileHandle file_;
  OpenedState opened_;
  std::filesystem::path shown_;
  std::uint64_t read_ = 0;
  std::optional<ClientError> changed_;
};

// A whole file read into memory as it was when it was opened (a view-only
// send holds it there): its size, its times and its end checked after.
std::expected<crypto::WipingBytes, ClientError> read_whole_sent_file(const std::filesystem::path& path);

}  // namespace tuq::client::detail
