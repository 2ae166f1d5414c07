#include "file_dialogs.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "main_thread.hpp"
#include "native_dialogs.hpp"

namespace tuq::shell::gtk {

// A chooser on the screen and the caller waiting for its answer.
struct FileDialogTurn::Shown {
  FileDialogTurn* turn = nullptr;
  std::string window;
  GtkNativeDialog* dialog = nullptr;
  gulong response = 0;
  std::shared_ptr<Answer> answer;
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
  shown->response = g_signal_connect(shown->dialog, "response", G_CALLBACK(on_response), shown.get());
  GtkNativeDialog* dialog = shown->dialog;
  shown_.push_back(std::move(shown));
  gtk_native_dialog_show(dialog);
}

void FileDialogTurn::on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* shown = static_cast<Shown*>(data);
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) chosen = chosen_path(GTK_FILE_CHOOSER(dialog));
  shown->turn->end(shown, std::move(chosen));
}

// Gives the waiting caller its answer. GTK is still inside the dialog's own
// handlers as it answers: the chooser itself goes once they are done.
void FileDialogTurn::end(Shown* shown, std::optional<std::string> chosen) {
  const auto it = std::ranges::find_if(shown_, [shown](const auto& each) { return each.get() == shown; });
  if (it == shown_.end()) return;
  std::unique_ptr<Shown> ended = std::move(*it);
  shown_.erase(it);
  g_signal_handler_disconnect(ended->dialog, ended->response);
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
    gtk_native_dialog_hide(shown->dialog);
    end(shown, std::nullopt);
  }
}

}  // namespace tuq::shell::gtk
