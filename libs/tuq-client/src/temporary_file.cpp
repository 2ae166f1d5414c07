/*
 * Turns a path into valid UTF-8 for display by copying whole characters and putting U+FFFD in
 * place of each byte that starts none.
 */
#include "tuq/client/temporary_file.hpp"

#include "tuq/json/utf8.hpp"

namespace tuq::client {

std::string display_path(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    char32_t c = 0;
    const std::size_t length = json::next_utf8_character(std::string_view(bytes).substr(at), c);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      // Steps past one byte only, so that a valid character right after a bad byte is kept.
      ++at;
    } else {
      out.append(bytes, at, length);
      at += length;
    }
  }
  return out;
}

}  // namespace tuq::client
