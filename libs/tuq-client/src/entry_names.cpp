/*
 * Turns an archive entry's name into a destination below a root, refusing names that
 * `check_entry_name` objects to, and words the errors for folders that cannot be extracted.
 */
#include "tuq/client/entry_names.hpp"

#include "tuq/core/manifest.hpp"

namespace tuq::client {

ClientError unsafe_folder_error(std::string_view reason) {
  return ClientError::artifact("folder cannot be extracted safely: " + std::string(reason));
}

std::expected<EntryDestination, ClientError> unsafe_entry_error(const std::filesystem::path& root,
                                                                std::string_view name) {
  std::string_view checked = name;
  const bool is_directory = checked.ends_with('/');
  if (is_directory) checked.remove_suffix(1);
  if (auto reason = check_entry_name(checked))
    return std::unexpected(unsafe_folder_error("unsafe entry " + core::debug_quoted(name) + ": " + std::string(*reason)));
  EntryDestination destination{root, is_directory};
  std::size_t start = 0;
  // Appends one component per round: "docs/a.txt" adds "docs", then "a.txt". No component holds a
  // slash, so none can replace the root as an absolute path would.
  while (true) {
    const std::size_t slash = checked.find('/', start);
    destination.path /= checked.substr(start, slash == std::string_view::npos ? checked.npos : slash - start);
    if (slash == std::string_view::npos) return destination;
    start = slash + 1;
  }
}

}  // namespace tuq::client
