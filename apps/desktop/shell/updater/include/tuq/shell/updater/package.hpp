#pragma once

// Unpacking an update package: a gzip-compressed tar archive of the installed
// tree, read from memory into an empty folder. Only folders and regular files
// are made; a link, a device or any other kind of entry refuses the whole
// package, as does a name that is absolute, climbs with "..", is not valid
// as a path, or names an entry twice. Sizes are capped so that a small
// package cannot fill the disk. On refusal the folder may hold part of the
// tree: the caller removes it.

#include <cstdint>
#include <filesystem>

#include "tuq/crypto/bytes.hpp"
#include "tuq/shell/updater/error.hpp"

namespace tuq::shell::updater {

struct UnpackLimits {
  std::uint64_t max_total_bytes = std::uint64_t{2} << 30;  // all files together
  std::uint64_t max_file_bytes = std::uint64_t{1} << 30;
  std::uint64_t max_entries = 100'000;
  std::size_t max_name_bytes = 4096;
};

// `into` must be an existing, empty folder. File modes keep only whether the
// file is executable (0755, else 0644); folders are 0755.
UpdaterResult<void> unpack_package(crypto::ByteView tar_gz, const std::filesystem::path& into,
                                   const UnpackLimits& limits = {});

}  // namespace tuq::shell::updater
