#pragma once

// A window's page brought back after its web process ended (a crash, the
// memory limit): loaded again, told why ("?restored=crashed" or
// "=out-of-memory"). If it ends again before it came back, or this soon
// after, it is not loaded a third time by itself: a native message over the
// window says what to do, and its answer closes the window or loads the page
// once more.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <optional>
#include <string>

#include "native_dialogs.hpp"
#include "signal_handlers.hpp"

namespace tuq::shell::gtk {

class PageRestore {
 public:
  // The window and its view are held by whoever holds this, for as long.
  PageRestore(std::string label, GtkWindow* window, WebKitWebView* view, std::string page,
              std::chrono::seconds again_at_once);
  ~PageRestore();
  PageRestore(const PageRestore&) = delete;
  PageRestore& operator=(const PageRestore&) = delete;

  // Nothing of the window or its view reaches this object any more.
  void disconnect() noexcept;

 private:
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
  static void on_stopped_message_answer(GtkDialog* message, gint response, gpointer data);

  void restore(PageEnd end);
  void show_stopped_message(PageEnd end);
  void close_stopped_message() noexcept;

  std::string label_;
  GtkWindow* window_;
  WebKitWebView* view_;
  std::string page_;
  std::chrono::seconds again_at_once_;
  // `restoring` until the load after an end finished, then the time it did.
  bool restoring_ = false;
  std::optional<std::chrono::steady_clock::time_point> restored_at_;
  PageEnd last_end_ = PageEnd::crashed;
  // Holds a reference while on the screen, so that it is still there to
  // disconnect from once its parent destroyed it.
  GtkWidget* stopped_message_ = nullptr;
  SignalHandlers handlers_;
};

}  // namespace tuq::shell::gtk
