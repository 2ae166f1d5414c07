#include "tuq/shell/platform.hpp"

namespace tuq::shell {

WindowRequest window_request_from(const WindowSettings& settings) {
  WindowRequest r;
  r.label = settings.label;
  r.page = settings.page;
  r.title = settings.title;
  r.inner_size = settings.inner_size;
  r.min_inner_size = settings.min_inner_size;
  r.resizable = settings.resizable;
  r.decorations = settings.decorations;
  r.visible = settings.visible;
  r.focused = settings.focused;
  r.file_drops = settings.shell_drag_and_drop;
  return r;
}

std::expected<void, ShellError> LinuxContentProtection::protect(std::string_view) {
  return std::unexpected(
      ShellError{"the Linux desktop offers no way to keep a window out of screen capture"});
}

std::expected<void, ShellError> TestContentProtection::protect(std::string_view label) {
  if (refusal) return std::unexpected(ShellError{*refusal});
  protected_labels.emplace_back(label);
  return {};
}

}  // namespace tuq::shell
