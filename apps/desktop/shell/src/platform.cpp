/*
 * Turns window settings into a creation request, shrinks window sizes to what a work area can
 * hold, and gives two content protections: one refuses every call, the other records labels unless
 * it is given a refusal to return.
 */
#include "tuq/shell/platform.hpp"

#include <algorithm>
#include <cstdint>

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

namespace {

// Keeps a minimum that fits; otherwise falls back to the page's least, or to the available length
// if that is smaller still. With wanted 760 and page_least 600, 700 available gives 600 and 500
// available gives 500.
std::uint32_t fit_least(std::uint32_t wanted, std::uint32_t page_least, std::uint32_t available) {
  if (wanted <= available) return wanted;
  return std::min(page_least, available);
}

}  // namespace

FittedSize fit_to_work_area(Size inner_size, std::optional<Size> min_inner_size, Size work_area) {
  // The lengths are unsigned, so an area no larger than the frame must give 0 instead of wrapping
  // round to a huge size.
  const auto less_frame = [](std::uint32_t area, std::uint32_t frame) { return area > frame ? area - frame : 0U; };
  const Size available{.width = less_frame(work_area.width, window_frame_allowance.width),
                       .height = less_frame(work_area.height, window_frame_allowance.height)};
  FittedSize fitted{.inner_size = inner_size, .min_inner_size = std::nullopt};
  Size least{.width = 0, .height = 0};
  if (min_inner_size) {
    least = {.width = fit_least(min_inner_size->width, page_least_size.width, available.width),
             .height = fit_least(min_inner_size->height, page_least_size.height, available.height)};
    fitted.min_inner_size = least;
  }
  // The minimum is applied last and so wins over a smaller inner size. Since fit_least never
  // exceeds the available length, the result still fits.
  fitted.inner_size = {.width = std::max(least.width, std::min(inner_size.width, available.width)),
                       .height = std::max(least.height, std::min(inner_size.height, available.height))};
  return fitted;
}

std::expected<void, ShellError> LinuxContentProtection::protect(std::string_view) {
  return std::unexpected(ShellError{"the Linux desktop offers no way to keep a window out of screen capture"});
}

std::expected<void, ShellError> TestContentProtection::protect(std::string_view label) {
  if (refusal) return std::unexpected(ShellError{*refusal});
  protected_labels.emplace_back(label);
  return {};
}

}  // namespace tuq::shell
