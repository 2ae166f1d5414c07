#include "file_dialogs.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "main_thread.hpp"
#include "native_dialogs.hpp"

namespace tuq::shell::gtk {

namespace {

// How long a chosen path waits for its window to take the keyboard back: a
// desktop without a window manager to give it back still gets its answer.
constexpr guint return_wait_ms = 3000;

}  // namespace

// A chooser on the screen and the caller waiting for its answer. A path
// chosen in it waits (`held`) until the window that asked has the keyboard
// again, where it had it when the chooser opened: the page then says the
// choice in a window the screen reader follows, where the window's return
// would otherwise speak over it.
struct FileDialogTurn::Shown {
  FileDialogTurn* turn = nullptr;
  std::string window;
  GtkNativeDialog* dialog = nullptr;
  gulong response = 0;
  std::shared_ptr<Answer> answer;
  GtkWindow* parent = nullptr;  // weak: null once the window is gone
  bool parent_was_active = false;
  std::optional<std::optional<std::string>> held;
  gulong returned = 0;
  guint waited = 0;  // the source the held answer waits on
};

FileDialogTurn::FileDialogTurn(ParentOf parent_of) : parent_of_(std::move(parent_of)) {}

FileDialogTurn::~FileDialogTurn() { close(std::nullopt); }

std::optional<std::string> FileDialogTurn::choose(const DialogRequest& request, GtkFileChooserAction action) {
  if (on_main_thread()) {
    // The main thread cannot wait for an answer that its own loop delivers.
    std::fprintf(stderr, "warning: a file dialog was asked for on the main thread; answered as cancelled\n");
    return std::nullopt;
  }
  std::lock_guard turn(turn_);
  auto answer = std::make_shared<Answer>();
  auto chosen = answer->get_future();
  post_to_main([this, request, action, answer]() mutable { show(request, action, std::move(answer)); });
  return chosen.get();
}

void FileDialogTurn::show(const DialogRequest& request, GtkFileChooserAction action, std::shared_ptr<Answer> answer) {
  GtkWindow* parent = parent_of_(request.window);
  if (parent == nullptr) {
    answer->set_value(std::nullopt);
    return;
  }
  auto shown = std::make_unique<Shown>();
  shown->turn = this;
  shown->window = request.window;
  shown->dialog = GTK_NATIVE_DIALOG(new_file_chooser(parent, request, action));
  shown->answer = std::move(answer);
  shown->parent = parent;
  g_object_add_weak_pointer(G_OBJECT(parent), reinterpret_cast<gpointer*>(&shown->parent));
  shown->parent_was_active = gtk_window_is_active(parent) != FALSE;
  shown->response = g_signal_connect(shown->dialog, "response", G_CALLBACK(on_response), shown.get());
  GtkNativeDialog* dialog = shown->dialog;
  shown_.push_back(std::move(shown));
  gtk_native_dialog_show(dialog);
}

void FileDialogTurn::on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* shown = static_cast<Shown*>(data);
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) chosen = chosen_path(GTK_FILE_CHOOSER(dialog));
  if (chosen && shown->parent != nullptr && shown->parent_was_active && gtk_window_is_active(shown->parent) == FALSE) {
    shown->turn->hold(shown, std::move(chosen));
    return;
  }
  shown->turn->end(shown, std::move(chosen));
}

// The chosen path waits for the window's return, or for the time a desktop
// takes to give the keyboard back at most.
void FileDialogTurn::hold(Shown* shown, std::optional<std::string> chosen) {
  g_signal_handler_disconnect(shown->dialog, shown->response);
  shown->response = 0;
  shown->held = std::move(chosen);
  shown->returned = g_signal_connect(shown->parent, "notify::is-active", G_CALLBACK(on_returned), shown);
  shown->waited = g_timeout_add(return_wait_ms, on_waited, shown);
}

// The web view tells its page that the window is back from its own handler
// of the same change, on the loop's next turn: the answer goes after that,
// so that the page moves its focus in a window it knows is active.
void FileDialogTurn::on_returned(GObject* window, GParamSpec*, gpointer data) {
  if (gtk_window_is_active(GTK_WINDOW(window)) == FALSE) return;
  auto* shown = static_cast<Shown*>(data);
  g_signal_handler_disconnect(window, shown->returned);
  shown->returned = 0;
  g_source_remove(shown->waited);
  shown->waited = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, on_waited, shown, nullptr);
}

gboolean FileDialogTurn::on_waited(gpointer data) {
  auto* shown = static_cast<Shown*>(data);
  shown->waited = 0;
  shown->turn->end(shown, std::move(*shown->held));
  return G_SOURCE_REMOVE;
}

// Gives the waiting caller its answer. GTK is still inside the dialog's own
// handlers as it answers: the chooser itself goes once they are done.
void FileDialogTurn::end(Shown* shown, std::optional<std::string> chosen) {
  const auto it = std::ranges::find_if(shown_, [shown](const auto& each) { return each.get() == shown; });
  if (it == shown_.end()) return;
  std::unique_ptr<Shown> ended = std::move(*it);
  shown_.erase(it);
  if (ended->response != 0) g_signal_handler_disconnect(ended->dialog, ended->response);
  if (ended->waited != 0) g_source_remove(ended->waited);
  if (ended->parent != nullptr) {
    if (ended->returned != 0) g_signal_handler_disconnect(ended->parent, ended->returned);
    g_object_remove_weak_pointer(G_OBJECT(ended->parent), reinterpret_cast<gpointer*>(&ended->parent));
  }
  ended->answer->set_value(std::move(chosen));
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer dialog) -> gboolean {
        g_object_unref(dialog);
        return G_SOURCE_REMOVE;
      },
      ended->dialog, nullptr);
}

// Hiding a chooser aborts it without a response, so the answer is given here.
void FileDialogTurn::close(std::optional<std::string_view> window) {
  std::vector<Shown*> closing;
  for (const auto& shown : shown_)
    if (!window || shown->window == *window) closing.push_back(shown.get());
  for (Shown* shown : closing) {
    if (shown->held) {
      end(shown, std::move(*shown->held));
      continue;
    }
    gtk_native_dialog_hide(shown->dialog);
    end(shown, std::nullopt);
  }
}

}  // namespace tuq::shell::gtk
