#include "tuq/shell/gtk/drop.hpp"

#include <glib.h>

#include <algorithm>

#include "tuq/json/text.hpp"
#include "tuq/json/utf8.hpp"
#include "tuq/json/writer.hpp"

namespace tuq::shell::gtk {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view line) {
  while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
  return line;
}

bool is_this_computer(const char* host, std::string_view own_host) {
  if (host == nullptr || *host == '\0') return true;
  // Host names compare without regard to ASCII letter case.
  return json::equal_ignoring_ascii_case(host, "localhost") ||
         (!own_host.empty() && json::equal_ignoring_ascii_case(host, own_host));
}

// The local path of one URI, or nullopt when it names none.
std::optional<std::string> local_path(std::string_view uri, std::string_view own_host) {
  // GLib reads a C string: a line with a NUL in it would be read cut short.
  if (uri.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string text(uri);
  gchar* host = nullptr;
  gchar* path = g_filename_from_uri(text.c_str(), &host, nullptr);
  std::optional<std::string> out;
  if (path != nullptr && is_this_computer(host, own_host)) out = path;
  g_free(path);
  g_free(host);
  return out;
}

}  // namespace

std::vector<std::string> local_paths_from_uri_list(std::string_view uri_list, std::string_view own_host) {
  std::vector<std::string> paths;
  while (!uri_list.empty()) {
    const auto end = uri_list.find('\n');
    const std::string_view line = trimmed(uri_list.substr(0, end));
    uri_list.remove_prefix(end == std::string_view::npos ? uri_list.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (auto path = local_path(line, own_host)) paths.push_back(std::move(*path));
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
  if (!any || writer.failure()) return std::nullopt;
  return writer.take();
}

}  // namespace tuq::shell::gtk
