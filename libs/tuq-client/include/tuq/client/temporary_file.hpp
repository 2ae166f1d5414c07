#pragma once

// The names of files and folders that exist only while an operation runs: a
// prefix and six random letters or digits (unfinished_work.hpp makes them).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "tuq/client/atomic_file.hpp"
#include "tuq/client/client_error.hpp"
#include "tuq/crypto/random.hpp"

namespace tuq::client {

inline constexpr std::string_view folder_archive_prefix = ".tuq-folder-";
inline constexpr std::string_view partial_prefix = ".tuq-partial-";

// The prefix followed by six characters of [A-Za-z0-9], each equally likely.
std::string random_name(std::string_view prefix, crypto::RandomSource& random);

// Renames `from` to `to` within one file system without replacing anything
// there (errc::file_exists when something is), both relative to folder
// descriptors (AT_FDCWD for the current folder). Where the file system has
// no such rename, a file is linked to its new name and unlinked from the old.
std::expected<void, std::error_code> rename_no_replace_at(int from_folder, const std::filesystem::path& from,
                                                          int to_folder, const std::filesystem::path& to) noexcept;

// The path as the user reads it: bytes that are not UTF-8 become U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace tuq::client
