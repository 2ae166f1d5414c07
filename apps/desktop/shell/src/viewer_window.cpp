/*
 * Opens, recognises and closes the windows that show a view. A window's label carries the view's
 * id after a fixed prefix, and that label is the link back to the view when the window closes. A
 * new window is created hidden, protected against screen capture and then shown, with its
 * navigation limited to the viewer page.
 */
#include "tuq/shell/viewer_window.hpp"

#include <charconv>

#include "tuq/protocol/url.hpp"
#include "tuq/shell/origin.hpp"

namespace tuq::shell {

namespace {

constexpr std::string_view cannot_open = "can't open the viewer: ";

// The fields point into the text given to split_url and are valid only as long as that text is.
struct UrlParts {
  std::string_view scheme;
  std::string_view host;
  std::optional<std::string_view> port;
  std::string_view path;
};

// scheme "://" authority path, with the query and fragment cut off. No
// user information is accepted: an "@" in the authority fails the parse.
std::optional<UrlParts> split_url(std::string_view url) {
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  UrlParts parts;
  parts.scheme = url.substr(0, colon);
  std::string_view rest = url.substr(colon + 3);
  const std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  // An authority that starts with "[" is left whole, because the colons inside an IPv6 address
  // don't mark a port. Finding a colon first also proves that front() has a character to read.
  if (const std::size_t port = authority.rfind(':'); port != std::string_view::npos && authority.front() != '[') {
    parts.port = authority.substr(port + 1);
    authority = authority.substr(0, port);
  }
  parts.host = authority;
  parts.path = rest.substr(0, rest.find_first_of("?#"));
  return parts;
}

}  // namespace

// After the prefix, "7" and "+7" both give 7. Nothing, a lone "+", "-7" and 18446744073709551616,
// one more than 64 bits hold, give no id.
std::optional<std::uint64_t> viewer_label_id(std::string_view label) {
  if (!label.starts_with(viewer_label_prefix)) return std::nullopt;
  std::string_view digits = label.substr(viewer_label_prefix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (const char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t id = 0;
  // The characters are known to be digits by now, so an error here means the number is too large.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

// The path must match exactly, while query and fragment are ignored. The built-in page is refused
// if a port is given; in development, plain http on a loopback host passes with or without one.
bool is_viewer_url(std::string_view url, bool development) {
  const auto parts = split_url(url);
  if (!parts || parts->path != viewer_page_path) return false;
  if (parts->scheme == page_scheme && parts->host == page_host && !parts->port) return true;
  return development && parts->scheme == "http" &&
         protocol::is_loopback_host(parts->host, protocol::LoopbackForm::usual_names);
}

app::AppResult<void> open_view_window(WindowHost& windows, ContentProtection& protection, std::uint64_t id,
                                      std::string_view file_name) {
  const std::string number = std::to_string(id);
  WindowRequest request;
  request.label = std::string(viewer_label_prefix) + number;
  request.page = "viewer.html?id=" + number;
  request.title = std::string(file_name) + " (view only)";
  request.inner_size = {.width = 920, .height = 1000};
  request.min_inner_size = Size{.width = 480, .height = 360};
  request.visible = false;
  request.focused = false;
  request.navigation_filter = [](std::string_view url) { return is_viewer_url(url); };
  // Copied first, because request is moved from in the next call and the later steps still need
  // the label.
  const std::string label = request.label;
  if (auto built = windows.create_window(std::move(request)); !built)
    return std::unexpected(app::make_other_error(std::string(cannot_open) + built.error().message));
  // The window is still hidden here, so no content appears before protection is in place. If
  // protection fails, the window is destroyed instead of being shown unprotected.
  if (auto shielded = protection.protect(label); !shielded) {
    (void)windows.destroy(label);
    return std::unexpected(app::make_other_error(
        std::string(cannot_open) + "this computer can't block screen capture (" + shielded.error().message + ")"));
  }
  if (auto shown = windows.show(label); !shown)
    return std::unexpected(app::make_other_error(std::string(cannot_open) + shown.error().message));
  (void)windows.focus(label);
  return {};
}

// Labels that hold no view id, such as the main window's, are ignored.
void forget_closed_view(viewer::Views& views, std::string_view label) {
  if (auto id = viewer_label_id(label)) views.remove(*id);
}

// Windows without a view id stay open. Afterwards all views are dropped, including those that had
// no window.
void close_all_views(WindowHost& windows, viewer::Views& views) {
  for (const std::string& label : windows.window_labels())
    if (viewer_label_id(label)) (void)windows.destroy(label);
  views.clear();
}

}  // namespace tuq::shell
