#pragma once

// The native file choosers, one at a time, each modal to the window that
// asked. A command's worker asks and waits; the chooser is shown on the main
// thread without a loop of its own and answered through its "response"
// signal: a nested loop would serve the pages' calls and WebKit's own
// messages from inside this one, while the caller waits for the answer alone.
// A path chosen is answered once the window that asked has the keyboard back.

#include <gtk/gtk.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tuq/shell/platform.hpp"

namespace tuq::shell::gtk {

class FileDialogTurn {
 public:
  // On the main thread, the window a request's chooser is modal to; nullptr
  // when that window is gone or the program quits: the request is answered
  // as cancelled.
  using ParentOf = std::function<GtkWindow*(std::string_view window)>;

  explicit FileDialogTurn(ParentOf parent_of);
  ~FileDialogTurn();
  FileDialogTurn(const FileDialogTurn&) = delete;
  FileDialogTurn& operator=(const FileDialogTurn&) = delete;

  // From a worker: a second request waits until the first is answered.
  std::optional<std::string> choose(const DialogRequest& request, GtkFileChooserAction action);
  // On the main thread: the choosers of one window, or all, each answered as
  // cancelled.
  void close(std::optional<std::string_view> window);

 private:
  using Answer = std::promise<std::optional<std::string>>;
  struct Shown;

  void show(const DialogRequest& request, GtkFileChooserAction action, std::shared_ptr<Answer> answer);
  static void on_response(GtkNativeDialog* dialog, gint response, gpointer data);
  void hold(Shown* shown, std::optional<std::string> chosen);
  static void on_returned(GObject* window, GParamSpec* property, gpointer data);
  static gboolean on_waited(gpointer data);
  void end(Shown* shown, std::optional<std::string> chosen);

  ParentOf parent_of_;
  std::mutex turn_;
  std::vector<std::unique_ptr<Shown>> shown_;  // main thread only
};

}  // namespace tuq::shell::gtk
