#pragma once

// The question asked before quitting, or restarting into an installed
// update, stops an open or a send. It stays true while it is on the screen:
// it says what still runs, and once nothing it asks about runs any more it
// goes by itself, and the close or the restart goes ahead as it would have
// without it.

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <string_view>

#include "native_dialogs.hpp"
#include "tuq/shell/running_work.hpp"

namespace tuq::shell::gtk {

class QuitQuestion {
 public:
  struct Outcomes {
    // The person chose to stop the work and go on.
    std::function<void(Ending ending)> agreed;
    // Nothing it asked about runs any more: the close of `window`, or the
    // restart, goes ahead.
    std::function<void(Ending ending, const std::string& window)> settled;
  };

  QuitQuestion(const RunningWork& running, Outcomes outcomes);
  ~QuitQuestion() { close(); }
  QuitQuestion(const QuitQuestion&) = delete;
  QuitQuestion& operator=(const QuitQuestion&) = delete;

  [[nodiscard]] bool shown() const noexcept { return dialog_ != nullptr; }
  // Over `parent`, about the close of `window` or about the restart.
  void ask(GtkWindow* parent, std::string_view question, Ending ending, std::string window);
  // Brings the question on the screen forward.
  void present();
  // Takes it off the screen without an answer.
  void close() noexcept;

 private:
  static gboolean on_poll(gpointer data);
  static void on_answer(GtkDialog* dialog, gint response, gpointer data);

  const RunningWork& running_;
  Outcomes outcomes_;
  GtkWidget* dialog_ = nullptr;  // holds a reference while on the screen
  Ending ending_ = Ending::quit;
  std::string window_;
  guint poll_ = 0;
};

}  // namespace tuq::shell::gtk
