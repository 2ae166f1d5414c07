#pragma once

// Small steps that several client flows share.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tuq/client/atomic_file.hpp"
#include "tuq/client/client_error.hpp"
#include "tuq/format/header.hpp"

namespace tuq::client {

// A form's optional text, trimmed; blank counts as not given.
std::optional<std::string> nonblank_text(std::optional<std::string> text);

// The last component of an input path; Config "input has no usable file name".
std::expected<std::string, ClientError> input_file_name(const std::filesystem::path& input);

// The outcome of moving a sealed temporary file to its output; on failure the
// temporary file is deleted. The _new form reports a target that exists as AlreadyExists.
std::expected<FileHandle, ClientError> temp_persist_error(std::expected<FileHandle, PersistFailure> outcome);
std::expected<FileHandle, ClientError> temp_persist_new_error(std::expected<FileHandle, PersistFailure> outcome,
                                                              const std::filesystem::path& target);

// A recipient's account id from the directory; Other "invalid account ID".
std::expected<format::Identifier, ClientError> check_account_id(
    std::expected<format::Identifier, format::FormatError> parsed);
// A built-in identifier text; stops the program if it ever fails to parse.
format::Identifier expect_valid_identifier(std::expected<format::Identifier, format::FormatError> parsed);

// Wall-clock Unix seconds, 0 before 1970.
std::int64_t unix_now() noexcept;

// The folder joined with the name when that is an existing regular file.
std::optional<std::filesystem::path> existing_child_path(std::filesystem::path folder, std::string_view name);

// The development sign-in's authorization code; InvalidResponse "no code" without one.
std::expected<std::string, protocol::ProtocolError> require_auth_code(std::optional<std::string> code);

// Removes every entry equal to the text, byte for byte; the others keep their order.
void remove_text_from_list(std::vector<std::string>& list, std::string_view text);

}  // namespace tuq::client
