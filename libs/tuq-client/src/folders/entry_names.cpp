/*
 * Turns an archive entry's name into its path below a root, or into an error saying the folder
 * cannot be extracted safely.
 */
#include "tuq/client/folders/entry_names.hpp"

#include "tuq/core/manifest.hpp"

namespace tuq::client {

ClientError unsafe_folder_error(std::string_view reason) {
  return ClientError::artifact("folder cannot be extracted safely: " + std::string(reason));
}

std::expected<EntryDestination, ClientError> unsafe_entry_error(const std::filesystem::path& root,
                                                                std::string_view name) {
  std::string_view checked = name;
  const bool is_directory = checked.ends_with('/');
  // Only one slash goes: "a/" is the folder "a", while "a//" still ends in an empty component and
  // is refused below.
  if (is_directory) checked.remove_suffix(1);
  auto received = received_entry_name(checked);
  if (!received)
    return std::unexpected(
        unsafe_folder_error("unsafe entry " + core::debug_quoted(name) + ": " + std::string(received.error())));
  EntryDestination destination{.name = std::move(*received), .path = root, .is_directory = is_directory};
  const std::string_view placed = destination.name;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = placed.find('/', start);
    // The checked name has no empty, "." or ".." component, so each append goes one level down and
    // never replaces the root: "a/b" gives root/a/b.
    destination.path /= placed.substr(start, slash == std::string_view::npos ? placed.npos : slash - start);
    if (slash == std::string_view::npos) return destination;
    start = slash + 1;
  }
}

}  // namespace tuq::client
