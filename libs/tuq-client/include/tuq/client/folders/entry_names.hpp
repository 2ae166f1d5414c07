#pragma once

// The one rule for the names of entries in the ZIP archives carried inside
// protected files. A name accepted when a folder is packed is accepted again
// when it is extracted, can never reach outside the extraction folder, and is
// a name Windows can create and does not treat specially, so that a folder
// packed here opens on every platform.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tuq/client/client_error.hpp"
#include "tuq/client/folders/entry_name.hpp"

namespace tuq::client {

inline constexpr std::size_t max_entry_name_bytes = 4096;

// Where an extracted entry goes.
struct EntryDestination {
  std::string name;            // as it is created (`received_entry_name`), without a final "/"
  std::filesystem::path path;  // strictly below the root
  bool is_directory = false;   // the stored name ended with "/"
};

// Checks the name as stored in the archive and places it below `root` under
// its received name; a refusal is Artifact "folder cannot be extracted
// safely: unsafe entry ..." with the stored name.
std::expected<EntryDestination, ClientError> unsafe_entry_error(const std::filesystem::path& root,
                                                                std::string_view name);

// "folder cannot be extracted safely: {reason}" as Artifact.
ClientError unsafe_folder_error(std::string_view reason);

}  // namespace tuq::client
