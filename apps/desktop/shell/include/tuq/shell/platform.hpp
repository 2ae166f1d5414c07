#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tuq/shell/config.hpp"

namespace tuq::shell {

// A failure of the platform layer, with the text callers pass on.
struct ShellError {
  std::string message;
};

// A window to open. `page` is an application page with an optional query
// ("viewer.html?id=3"); the filter, when set, vets every navigation of the
// window's web view by its URL.
struct WindowRequest {
  std::string label;
  std::string page;
  std::string title;
  Size inner_size;
  std::optional<Size> min_inner_size;
  bool resizable = true;
  bool decorations = true;
  bool visible = true;
  bool focused = true;
  // Files dropped on the window are reported to its page ("drag-drop").
  bool file_drops = true;
  std::function<bool(std::string_view url)> navigation_filter;
};

WindowRequest window_request_from(const WindowSettings& settings);

// The least size the pages are laid out for (they reflow down to it), in
// CSS pixels.
inline constexpr Size page_least_size{.width = 320, .height = 256};
// Room kept beside a window for the window manager's frame, which the
// toolkit learns only once the window is shown.
inline constexpr Size window_frame_allowance{.width = 0, .height = 40};

struct FittedSize {
  Size inner_size;
  std::optional<Size> min_inner_size;
  bool operator==(const FittedSize&) const = default;
};

// A window's size and least size fitted to a work area, all in the window
// system's logical pixels (CSS pixels at any display scale): a least size
// that does not fit the area, less the frame, falls to the pages' own least
// size in that direction (or to the area, when even that does not fit), and
// the size keeps between the least size and the area. At 200 % a 1366 × 768
// screen is 683 × 384 of them.
FittedSize fit_to_work_area(Size inner_size, std::optional<Size> min_inner_size, Size work_area);

// The program's windows, by label. Callable from any thread; a call off the
// main thread waits for the main loop to carry it out.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual std::expected<void, ShellError> create_window(WindowRequest request) = 0;
  virtual std::vector<std::string> window_labels() = 0;
  virtual std::expected<void, ShellError> show(std::string_view label) = 0;
  virtual std::expected<void, ShellError> focus(std::string_view label) = 0;  // and raise
  virtual std::expected<void, ShellError> unminimise(std::string_view label) = 0;
  virtual std::expected<void, ShellError> destroy(std::string_view label) = 0;
  // Called on the main thread after a window is gone, for every window.
  virtual void add_destroy_listener(std::function<void(const std::string& label)> listener) = 0;
  // Ends the program as closing its last window does, so that it starts
  // again: first a question while an open or a send runs (nothing happens
  // when the user keeps them), then a wait for the work that writes files.
  // Callable from any thread; returns before the program ends.
  virtual void end_for_restart() = 0;
};

// Events to every page; callable from any thread.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, std::string payload_json) = 0;
};

inline constexpr std::string_view event_open_file = "open-file";
inline constexpr std::string_view event_presence = "presence";
inline constexpr std::string_view event_open_progress = "open-progress";
// How many of a file's pages the view-only check has drawn:
// {"work": the check's id, "checked": pages drawn, "pages": the file's pages}.
inline constexpr std::string_view event_view_check_progress = "view-check-progress";

// Keeping a window out of screenshots and screen recordings.
class ContentProtection {
 public:
  virtual ~ContentProtection() = default;
  // Whether this desktop can keep a window out of capture at all; when it
  // cannot, no view-only file is decrypted here.
  [[nodiscard]] virtual bool available() const = 0;
  virtual std::expected<void, ShellError> protect(std::string_view label) = 0;
};

// X11 and Wayland offer no way to exclude a window from capture, so on Linux
// protection is always refused.
class LinuxContentProtection final : public ContentProtection {
 public:
  [[nodiscard]] bool available() const override { return false; }
  std::expected<void, ShellError> protect(std::string_view label) override;
};

// Reports success and remembers the labels, for tests of the viewer.
class TestContentProtection final : public ContentProtection {
 public:
  [[nodiscard]] bool available() const override { return true; }
  std::expected<void, ShellError> protect(std::string_view label) override;
  std::vector<std::string> protected_labels;
  // When set, protect() fails with this text (a desktop that refuses).
  std::optional<std::string> refusal;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct DialogRequest {
  // The label of the window that asked: the dialog is its own, modal to it.
  std::string window;
  std::string title;
  std::vector<FileFilter> filters;
  std::optional<std::string> default_name;
  std::optional<std::string> start_folder;
};

// Native file dialogs, each over the window that asked. Blocking: call them
// from a worker thread (the main thread keeps its loop running meanwhile).
// nullopt when the user cancels.
class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  virtual std::optional<std::string> open_file(const DialogRequest& request) = 0;
  virtual std::optional<std::string> open_folder(const DialogRequest& request) = 0;
  virtual std::optional<std::string> save_file(const DialogRequest& request) = 0;
};

// Hands paths to the desktop: the default program of a file, and the file
// manager with an item selected.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual std::expected<void, ShellError> open_path(const std::string& path) = 0;
  virtual std::expected<void, ShellError> reveal_path(const std::string& path) = 0;
};

}  // namespace tuq::shell
