#pragma once

// Files that must not exist yet (key files, key backups) appear whole or not
// at all: the bytes go to a temporary file in the target's folder, are flushed
// to the disk, and the file is then moved into place without replacing
// anything there, and the folder is flushed. On any failure nothing this call
// made is left behind, so a retry starts from a clean folder.

#include <filesystem>

#include "tuq/core/error.hpp"
#include "tuq/crypto/bytes.hpp"
#include "tuq/crypto/random.hpp"

namespace tuq::core {

// Who may read the new file (before the process's umask).
enum class NewFileAccess : bool { owner_only, everyone_reads };

// Fails with errc::file_exists when the target is taken; the entry there stays.
CoreResult<void> write_new_file(const std::filesystem::path& target, crypto::ByteView content, NewFileAccess access,
                                crypto::RandomSource& random = crypto::system_random());

}  // namespace tuq::core
