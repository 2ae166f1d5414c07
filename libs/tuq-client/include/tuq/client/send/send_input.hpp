#pragma once

// What the user chose to send, turned into the one file whose bytes are
// sealed. A file is used as it is; a folder is packed into one ZIP archive
// whose bytes depend only on the names and contents of what it holds: entries
// depth first in byte order of their names, fixed times, fixed permissions,
// fixed compression settings (data that does not shrink is stored), and no
// links of any kind.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "tuq/client/client_error.hpp"
#include "tuq/client/files/temporary_file.hpp"
#include "tuq/client/files/unfinished_work.hpp"
#include "tuq/client/folders/zip_archive.hpp"

namespace tuq::client {

struct PreparedInput {
  std::filesystem::path source;  // the chosen file, or the folder's temporary archive
  std::string name;              // what the manifest records
  std::filesystem::path default_output;
  std::optional<std::string> content_type;     // the folder content type for a packed folder
  std::optional<UnfinishedFile> temp_archive;  // deleted with the value
};

std::expected<PreparedInput, ClientError> prepare_send_input(const std::filesystem::path& path,
                                                             const std::optional<std::string>& name_override);

// The `default_output` that prepare_send_input gives for `path`, found
// without reading or packing anything.
std::expected<std::filesystem::path, ClientError> default_send_output(const std::filesystem::path& path);

// Packs the folder into a new ".tuq-folder-" archive in the system's temporary
// folder, fully written (not flushed to the disk: it is read back at once and
// never outlives the seal); on failure nothing is left behind, and the
// archive is unfinished work (unfinished_work.hpp) until it is dropped.
std::expected<UnfinishedFile, ClientError> zip_folder(const std::filesystem::path& path);
// The same into a given folder (tests and benchmarks keep their archives apart).
std::expected<UnfinishedFile, ClientError> zip_folder_into(const std::filesystem::path& path,
                                                           const std::filesystem::path& temp_folder);

// The archive library's failure as a ClientError: Io (with the system's
// failure when it named one) for a failure of the storage, else Other
// "zip: {description}".
ClientError zip_error_text(const ZipError& error, std::error_code io_failure);

// The protected file's default path: the extension replaced by "tuq".
std::filesystem::path default_protected_path(const std::filesystem::path& input);

// A chosen file or folder whose name breaks the rule a sent name keeps, said
// where it is chosen: ""{name}" can't be sent: its name {fault}: rename the
// file and choose it again".
std::string unsendable_name_text(std::string_view name, std::string_view fault, bool folder);

// Why a chosen file or folder can't be sent, when its name is what refuses
// it (the text of prepare_send_input's refusal, without the kind's prefix);
// nothing when the name keeps the rule or the path can't be looked at.
std::optional<std::string> chosen_input_refusal(const std::filesystem::path& chosen);

// The last component of an input path; Config "input has no usable file name".
std::expected<std::string, ClientError> input_file_name(const std::filesystem::path& input);

}  // namespace tuq::client
