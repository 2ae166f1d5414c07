#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tuq::shell::gtk {

// The event the main page listens to for files dropped on its window.
inline constexpr std::string_view event_drag_drop = "drag-drop";

// The local files named by a drag's "text/uri-list" data, in their order:
// one URI a line (CRLF or LF), comment lines ("#") and blank lines skipped.
// Only file: URIs without a host, with "localhost" or with `own_host` count;
// anything else (other schemes, other computers, text that is no file URI)
// is left out, as the page can do nothing with it.
std::vector<std::string> local_paths_from_uri_list(std::string_view uri_list, std::string_view own_host);

// {"type":"drop","paths":[...]} for the dropped paths. A path that is not
// UTF-8 has no JSON form and is left out rather than spoiling the drop;
// nullopt when no path is left.
std::optional<std::string> drop_event_payload(std::span<const std::string> paths);

}  // namespace tuq::shell::gtk
