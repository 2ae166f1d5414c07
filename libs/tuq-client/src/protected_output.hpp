#pragma once

// Where both senders write a protected file: packed into a temporary file
// beside its destination and flushed to the disk, for move_into_place. A
// failure on the way leaves nothing behind (the temporary file deletes itself).

#include <cstdint>
#include <expected>
#include <filesystem>

#include "tuq/client/atomic_file.hpp"
#include "tuq/client/client_error.hpp"
#include "tuq/core/pack.hpp"
#include "tuq/format/io.hpp"

namespace tuq::client::detail {

// A file to pack, opened, and its size for the manifest.
struct OpenedSource {
  format::FileDescriptor file;
  std::uint64_t size = 0;
};
std::expected<OpenedSource, ClientError> open_source(const std::filesystem::path& path);

struct PackedFile {
  TempFile temp;
  core::PackOutcome outcome;
};
std::expected<PackedFile, ClientError> pack_beside(const core::PackRequest& request, format::RawInput& input,
                                                   const std::filesystem::path& destination);

}  // namespace tuq::client::detail
