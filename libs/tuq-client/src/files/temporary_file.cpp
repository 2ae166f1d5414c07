#include "tuq/client/files/temporary_file.hpp"

#include "tuq/json/utf8.hpp"

namespace tuq::client {

std::string display_path(const std::filesystem::path& path) { return json::with_replacement_characters(path.native()); }

}  // namespace tuq::client
