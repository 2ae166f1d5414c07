#pragma once

// The way out of the event loop, once begun never undone: what has a cancel
// flag is stopped, and the loop ends once every command that writes files
// has ended, or the grace time is over; an update install, which the person
// agreed to let finish and which has time bounds of its own, is waited for
// to its end. The process must not end in the middle of a write. The
// windows leave the screen meanwhile, and the program gives up its name on
// the session bus, so that a later start, or a file handed on, makes a new
// instance with a window instead of reaching this one. An end signal
// (SIGTERM, SIGINT, SIGHUP) begins it; a second one ends the loop without
// waiting any more.

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <vector>

#include "native_dialogs.hpp"
#include "tuq/shell/running_work.hpp"

namespace tuq::shell::gtk {

class Quitting {
 public:
  struct Steps {
    // As the way out begins: whatever would still ask the person, and the
    // work's cancel flags.
    std::function<void()> stop;
    // Once it waits for running work.
    std::function<void()> hide_windows;
  };

  Quitting(const RunningWork& running, std::chrono::milliseconds grace, Steps steps);
  ~Quitting();
  Quitting(const Quitting&) = delete;
  Quitting& operator=(const Quitting&) = delete;

  // The application whose loop it ends; end signals begin it from now on.
  void attach(GApplication* app);

  void begin(Ending ending = Ending::quit);
  [[nodiscard]] bool begun() const noexcept { return begun_; }
  // Whether the way out was begun for a restart, which the caller makes
  // once the loop has ended.
  [[nodiscard]] bool for_restart() const noexcept { return for_restart_; }
  // Whether the way out waited for an update being installed ("Finish and
  // quit"), whose outcome no window is left to show.
  [[nodiscard]] bool waited_for_install() const noexcept { return waited_for_install_; }

 private:
  static gboolean on_end_signal(gpointer data);
  static gboolean on_poll(gpointer data);
  void end_loop();

  const RunningWork& running_;
  std::chrono::milliseconds grace_;
  Steps steps_;
  GApplication* app_ = nullptr;
  std::vector<guint> signal_sources_;
  bool begun_ = false;
  bool for_restart_ = false;
  bool waited_for_install_ = false;
  std::chrono::steady_clock::time_point deadline_;
  guint poll_ = 0;
};

}  // namespace tuq::shell::gtk
