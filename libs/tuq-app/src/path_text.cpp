/*
 * Carries file paths to and from JSON strings.
 */
#include "tuq/app/path_text.hpp"

#include "tuq/json/utf8.hpp"

namespace tuq::app {

json::Result<void> PathText::read(json::Reader& reader, std::filesystem::path& out) {
  auto text = reader.read_string_view("path string");
  if (!text) return std::unexpected(std::move(text.error()));
  out = std::filesystem::path(std::string(*text));
  return {};
}

void PathText::write(json::Writer& writer, const std::filesystem::path& value) {
  const std::string& text = value.native();
  // A native path may hold bytes that are not UTF-8, which JSON cannot carry; the writer is marked
  // failed and null takes the value's place.
  if (!json::is_valid_utf8(text)) {
    writer.fail(std::string(path_not_utf8));
    writer.null();
    return;
  }
  writer.string(text);
}

}  // namespace tuq::app
