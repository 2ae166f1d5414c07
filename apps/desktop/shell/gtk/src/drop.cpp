/*
 * Turns the text of a drag into the JSON a page receives, in two steps that share no state:
 * picking out the local paths, then writing them as a payload. Unusable entries are skipped
 * singly, so one bad line or name does not cost the others.
 */
#include "tuq/shell/gtk/drop.hpp"

#include "tuq/json/utf8.hpp"
#include "tuq/json/writer.hpp"
#include "tuq/protocol/url.hpp"

namespace tuq::shell::gtk {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view line) {
  while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
  return line;
}

}  // namespace

std::vector<std::string> local_paths_from_uri_list(std::string_view uri_list, std::string_view own_host) {
  std::vector<std::string> paths;
  while (!uri_list.empty()) {
    const auto end = uri_list.find('\n');
    const std::string_view line = trimmed(uri_list.substr(0, end));
    // Without a newline the whole rest is removed, which ends the loop. For "a\nb", end is 1, so
    // two characters go and "b" is left.
    uri_list.remove_prefix(end == std::string_view::npos ? uri_list.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    // Another program wrote the list by the standard: a broken escape is a
    // fault of its writer, not a name to guess at.
    if (auto path =
            protocol::local_path_of_file_uri(line, {.own_host = own_host, .broken = protocol::BrokenEscape::refused}))
      paths.push_back(std::move(*path));
  }
  return paths;
}

std::optional<std::string> drop_event_payload(std::span<const std::string> paths) {
  json::Writer writer;
  writer.begin_object().key("type").string("drop").key("paths").begin_array();
  bool any = false;
  for (const auto& path : paths) {
    if (!json::is_valid_utf8(path)) continue;
    writer.string(path);
    any = true;
  }
  writer.end_array().end_object();
  // A payload with an empty list is never returned.
  if (!any || writer.failure()) return std::nullopt;
  return writer.take();
}

}  // namespace tuq::shell::gtk
