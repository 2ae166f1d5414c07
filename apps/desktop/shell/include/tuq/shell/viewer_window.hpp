#pragma once

// The windows of views: each open view has one, labelled "view-" and the
// view's id, showing only the program's own viewer page, shown only once the
// desktop keeps it out of screen capture. A view ends with its window.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tuq/app/ui_error.hpp"
#include "tuq/shell/platform.hpp"
#include "tuq/viewer/views.hpp"

namespace tuq::shell {

inline constexpr std::string_view viewer_label_prefix = "view-";
inline constexpr std::string_view viewer_page_path = "/viewer.html";

// The id a window label names: "view-", one optional "+", then decimal
// digits only, within 64 bits. Nothing for every other label.
std::optional<std::uint64_t> viewer_label_id(std::string_view label);

// The navigation filter of a viewer's web view: only the viewer page of the
// program's own scheme and host ("tuq://localhost/viewer.html", with any
// query or fragment). `development` also lets the page come from a local
// development server on the loopback host (http, any port); the installed
// program never passes it.
bool is_viewer_url(std::string_view url, bool development = false);

// Builds the hidden window of view `id`, switches its capture protection on
// (destroying it unshown when that is refused), then shows and focuses it.
// Every failure is kind "other": "can't open the viewer: " and the reason.
app::AppResult<void> open_view_window(WindowHost& windows, ContentProtection& protection, std::uint64_t id,
                                      std::string_view file_name);

// The window-destroyed listener: a viewer window's view is forgotten with it.
void forget_closed_view(viewer::Views& views, std::string_view label);

// Destroys every viewer window (failures ignored; "main" stays) and forgets
// every view, also those whose window was already gone.
void close_all_views(WindowHost& windows, viewer::Views& views);

}  // namespace tuq::shell
