#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tuq/shell/context.hpp"
#include "tuq/shell/dispatcher.hpp"
#include "tuq/shell/origin.hpp"
#include "tuq/shell/platform.hpp"

namespace tuq::shell::gtk {

struct ShellOptions {
  std::string application_id;
  // With it, a second start hands its arguments to the running instance
  // over the session bus instead of opening windows of its own.
  bool single_instance = true;
  // Called on the main thread with the arguments and working folder of
  // this process's start (remote false, once the start-up windows exist)
  // and of every later start that was handed over (remote true).
  std::function<void(std::vector<std::string> args, std::string cwd, bool remote)> on_command_line;
  // Lets a WebDriver session drive the windows (test builds only; the
  // installed program never sets it). The start-up windows are then not
  // opened at start: the first is opened, controlled by the session, when
  // the session asks for its web view. WebKit reaches the driver through
  // the inspector server named by WEBKIT_INSPECTOR_SERVER.
  bool allow_automation = false;
  // Quitting (closing the last window, SIGTERM, SIGINT, SIGHUP) calls this on
  // the main thread to raise the cancel flags of the work that has one, then
  // keeps the loop running until every command that writes files has ended,
  // or this long at most, with the windows off the screen meanwhile.
  std::function<void()> stop_work;
  std::chrono::milliseconds work_grace{30'000};
  // A page whose web process ends again this soon after it came back is not
  // loaded a third time: a native message says what to do.
  std::chrono::seconds page_again_at_once{20};
};

// The web-view shell on GTK 3 and WebKitGTK: windows by label, the page
// scheme, the command bridge with its gate, events, and the native file
// dialogs, each modal to the window that asked.
//
// A window whose page's web process ends (a crash, the memory limit) loads
// the page again, telling it why ("?restored=crashed" or "=out-of-memory"); if
// it ends again at once, a native message says what to do. Closing the last
// window while an open or a send runs asks first (RunningWork), and so does
// a restart into an installed update.
class GtkShell final : public WindowHost, public EventSink, public FileDialogs {
 public:
  GtkShell(std::shared_ptr<const ShellContext> context, const Dispatcher& dispatcher, ShellOptions options);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Runs the event loop until the last window is gone or an end signal
  // arrived, and the work that writes files has ended; the exit status.
  int run(int argc, char** argv);
  // Quits as an end signal does, from any thread.
  void quit();
  // Once run has returned: whether the loop ended for a restart (the user
  // agreed, or nothing had to be asked), which the caller then makes.
  [[nodiscard]] bool ended_for_restart() const;
  // Once run has returned: whether the way out waited for an update being
  // installed, whose outcome no window was left to show.
  [[nodiscard]] bool waited_for_install() const;

  std::expected<void, ShellError> create_window(WindowRequest request) override;
  std::vector<std::string> window_labels() override;
  std::expected<void, ShellError> show(std::string_view label) override;
  std::expected<void, ShellError> focus(std::string_view label) override;
  std::expected<void, ShellError> unminimise(std::string_view label) override;
  std::expected<void, ShellError> destroy(std::string_view label) override;
  void add_destroy_listener(std::function<void(const std::string& label)> listener) override;
  void end_for_restart() override;

  void emit(std::string_view event, std::string payload_json) override;

  // One dialog at a time: a second request waits until the first is answered.
  // A request whose window is gone, or that comes while the program quits,
  // is answered as cancelled.
  std::optional<std::string> open_file(const DialogRequest& request) override;
  std::optional<std::string> open_folder(const DialogRequest& request) override;
  std::optional<std::string> save_file(const DialogRequest& request) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Renders the embedded SVG icon to RGBA at the given size.
std::expected<RgbaImage, std::string> render_svg_icon(std::span<const std::uint8_t> svg, std::uint32_t width,
                                                      std::uint32_t height);

// Default programs through GIO; the file manager over the
// org.freedesktop.FileManager1 interface, falling back to opening the folder.
class GioOpener final : public Opener {
 public:
  std::expected<void, ShellError> open_path(const std::string& path) override;
  std::expected<void, ShellError> reveal_path(const std::string& path) override;
};

}  // namespace tuq::shell::gtk
