/*
 * Turns a path's native string into display text through core::shown_name.
 */
#include "tuq/client/files/temporary_file.hpp"

#include "tuq/core/name_characters.hpp"

namespace tuq::client {

std::string display_path(const std::filesystem::path& path) { return core::shown_name(path.native()); }

}  // namespace tuq::client
