/*
 * Keeps a question about running work true while it is open. A timer rereads the counts, rewrites
 * the text and the agreeing button when the question changes, and closes the dialog once nothing
 * is left to ask. Accepting reports agreed, work that ends by itself reports settled, and any
 * other answer only closes the dialog.
 */
#include "quit_question.hpp"

#include <utility>

namespace tuq::shell::gtk {

namespace {

// How often the question looks again at what runs.
constexpr guint question_poll_milliseconds = 200;

}  // namespace

QuitQuestion::QuitQuestion(const RunningWork& running, Outcomes outcomes)
    : running_(running), outcomes_(std::move(outcomes)) {}

// Expects no question to be open, as dialog_ and poll_ are overwritten.
void QuitQuestion::ask(GtkWindow* parent, std::string_view question, Ending ending, std::string window) {
  dialog_ = GTK_WIDGET(g_object_ref(new_quit_question(parent, question, ending)));
  ending_ = ending;
  window_ = std::move(window);
  g_signal_connect(dialog_, "response", G_CALLBACK(on_answer), this);
  poll_ = g_timeout_add(question_poll_milliseconds, on_poll, this);
  gtk_widget_show(dialog_);
}

void QuitQuestion::present() {
  if (dialog_ != nullptr) gtk_window_present(GTK_WINDOW(dialog_));
}

gboolean QuitQuestion::on_poll(gpointer data) {
  auto* self = static_cast<QuitQuestion*>(data);
  const auto counts = self->running_.counts();
  if (const auto question = self->ending_ == Ending::restart ? restart_question(counts) : quit_question(counts)) {
    gchar* shown = nullptr;
    g_object_get(self->dialog_, "text", &shown, nullptr);
    if (shown == nullptr || *question != shown) {
      g_object_set(self->dialog_, "text", std::string(*question).c_str(), nullptr);
      GtkWidget* agree = gtk_dialog_get_widget_for_response(GTK_DIALOG(self->dialog_), GTK_RESPONSE_ACCEPT);
      if (agree != nullptr) gtk_button_set_label(GTK_BUTTON(agree), quit_agree_label(*question, self->ending_));
    }
    g_free(shown);
    return G_SOURCE_CONTINUE;
  }
  // Cleared so that close() does not remove the source now running; the return value below ends
  // it.
  self->poll_ = 0;
  // Copied because close() resets both. The outcome is reported last, when no question is open any
  // more.
  const Ending ending = self->ending_;
  const std::string window = self->window_;
  self->close();
  self->outcomes_.settled(ending, window);
  return G_SOURCE_REMOVE;
}

void QuitQuestion::on_answer(GtkDialog*, gint response, gpointer data) {
  auto* self = static_cast<QuitQuestion*>(data);
  const Ending ending = self->ending_;
  self->close();
  if (response == GTK_RESPONSE_ACCEPT) self->outcomes_.agreed(ending);
}

// Does nothing without a dialog, and otherwise stops the timer before the widget it reads is
// destroyed.
void QuitQuestion::close() noexcept {
  if (dialog_ == nullptr) return;
  if (poll_ != 0) g_source_remove(std::exchange(poll_, 0U));
  g_signal_handlers_disconnect_by_data(dialog_, this);
  gtk_widget_destroy(dialog_);
  g_object_unref(dialog_);
  dialog_ = nullptr;
  ending_ = Ending::quit;
  window_.clear();
}

}  // namespace tuq::shell::gtk
