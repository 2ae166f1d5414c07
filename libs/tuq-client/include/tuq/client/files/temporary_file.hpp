#pragma once

// The names of files and folders that exist only while an operation runs: a
// prefix and six random letters or digits (unfinished_work.hpp makes them).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "tuq/client/client_error.hpp"
#include "tuq/client/files/atomic_file.hpp"
#include "tuq/crypto/random.hpp"
#include "tuq/format/files.hpp"

namespace tuq::client {

inline constexpr std::string_view folder_archive_prefix = ".tuq-folder-";
inline constexpr std::string_view partial_prefix = ".tuq-partial-";
inline constexpr std::string_view conversion_prefix = ".tuq-convert-";

using format::random_name;
using format::rename_no_replace_at;

// The path as the user reads it: bytes that are not UTF-8 become U+FFFD, and
// characters that would hide or reorder the text around it show as their
// code points (core::shown_name).
std::string display_path(const std::filesystem::path& path);

}  // namespace tuq::client
