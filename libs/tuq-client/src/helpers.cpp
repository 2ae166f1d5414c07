/*
 * Small conversions between the results of lower layers and what the client reports: optional text
 * and codes, file names, identifiers and the outcome of persisting a temporary file. The functions
 * share no state and can be called in any order. Most pass a good value through and turn a bad one
 * into an error or nullopt; expect_valid_identifier ends the process instead.
 */
#include "tuq/client/helpers.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>

#include "text.hpp"
#include "tuq/json/utf8.hpp"
#include "tuq/protocol/signed_request.hpp"

namespace tuq::client {

std::optional<std::string> nonblank_text(std::optional<std::string> value) {
  if (!value) return std::nullopt;
  // trimmed views the text inside value, so the result is copied out before value goes away.
  const std::string_view trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::expected<std::string, ClientError> input_file_name(const std::filesystem::path& input) {
  const std::filesystem::path name = input.filename();
  // A path ending in a slash has an empty filename, so "photos/" is refused, as are the dot names.
  if (name.empty() || name == "." || name == ".." || !json::is_valid_utf8(name.native()))
    return std::unexpected(ClientError::config("input has no usable file name"));
  return name.native();
}

std::expected<FileHandle, ClientError> temp_persist_error(std::expected<FileHandle, PersistFailure> outcome) {
  if (outcome) return std::move(*outcome);
  return std::unexpected(ClientError::io(outcome.error().code));
}

std::expected<FileHandle, ClientError> temp_persist_new_error(std::expected<FileHandle, PersistFailure> outcome,
                                                              const std::filesystem::path& target) {
  if (outcome) return std::move(*outcome);
  // Only this code gets an error that names the target; other failures keep their system code.
  if (outcome.error().code == std::errc::file_exists) return std::unexpected(ClientError::already_exists(target));
  return std::unexpected(ClientError::io(outcome.error().code));
}

std::expected<format::Identifier, ClientError> check_account_id(
    std::expected<format::Identifier, format::FormatError> parsed) {
  if (!parsed) return std::unexpected(ClientError::other("invalid account ID"));
  return std::move(*parsed);
}

// For identifiers the caller already knows to be valid: a failure is a programming error and
// aborts.
format::Identifier expect_valid_identifier(std::expected<format::Identifier, format::FormatError> parsed) {
  if (!parsed) {
    std::fputs("valid identifier\n", stderr);
    std::abort();
  }
  return std::move(*parsed);
}

std::int64_t unix_now() noexcept { return protocol::unix_seconds_now(); }

std::optional<std::filesystem::path> existing_child_path(std::filesystem::path folder, std::string_view name) {
  folder /= name;
  struct stat info{};
  // stat follows symbolic links, so a link to a regular file counts. A failed lookup, whatever its
  // cause, gives nullopt just as a folder does.
  if (::stat(folder.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return folder;
}

std::expected<std::string, protocol::ProtocolError> require_auth_code(std::optional<std::string> code) {
  if (!code) return std::unexpected(protocol::ProtocolError::invalid_response("no code"));
  return std::move(*code);
}

// Removes each exact match and keeps the order of the rest; without a match the list is unchanged.
void remove_text_from_list(std::vector<std::string>& list, std::string_view value) {
  std::erase_if(list, [value](const std::string& entry) { return entry == value; });
}

}  // namespace tuq::client
