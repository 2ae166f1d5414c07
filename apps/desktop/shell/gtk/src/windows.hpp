#pragma once

// The shell's windows by label: each a web view of the shared page context
// that shows only the own pages, with the bridge script and its message
// handler, files dropped on it told to its page, and its page brought back
// when its web process ends. Main thread only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "page_context.hpp"
#include "tuq/shell/context.hpp"
#include "tuq/shell/dispatcher.hpp"
#include "tuq/shell/platform.hpp"

namespace tuq::shell::gtk {

// What a window's life asks of the shell that owns it.
class WindowOwner {
 public:
  virtual ~WindowOwner() = default;
  // The person asked to close `label`'s window: false keeps it open.
  virtual bool may_close(const std::string& label, GtkWindow* window) = 0;
  // `label`'s window is gone, and nothing of it reaches its record any more.
  virtual void window_gone(const std::string& label) = 0;
};

class Windows {
 public:
  struct Settings {
    // A page whose web process ends again this soon after it came back is
    // not loaded a third time by itself.
    std::chrono::seconds page_again_at_once;
  };

  Windows(const ShellContext& context, const CommandRouter& router, PageContext& pages, WindowOwner& owner,
          Settings settings);
  ~Windows();
  Windows(const Windows&) = delete;
  Windows& operator=(const Windows&) = delete;

  // A window of `app`; `automation` marks its view as the automation
  // session's browsing context.
  std::expected<void, ShellError> create(GtkApplication* app, WindowRequest request, bool automation = false);

  [[nodiscard]] GtkWindow* find(std::string_view label) const;
  [[nodiscard]] WebKitWebView* view(std::string_view label) const;
  [[nodiscard]] std::vector<std::string> labels() const;
  [[nodiscard]] std::size_t count() const noexcept { return windows_.size(); }

  void hide_all();
  // Runs `script` in every window's page.
  void run_in_every_page(const std::string& script);

 private:
  struct Window;
  struct Signals;

  const ShellContext& context_;
  const CommandRouter& router_;
  PageContext& pages_;
  WindowOwner& owner_;
  Settings settings_;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
};

}  // namespace tuq::shell::gtk
