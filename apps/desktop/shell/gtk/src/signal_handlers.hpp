#pragma once

#include <glib-object.h>

#include <vector>

namespace tuq::shell::gtk {

// The signal handlers one object of ours connected, with itself as their
// data, to GObjects that may outlive it (a web view its window's record, a
// dialog the state machine that showed it). Each is disconnected by its id
// before the data goes; a reference to each instance keeps it there to be
// disconnected from, whichever of the two goes first.
class SignalHandlers {
 public:
  SignalHandlers() = default;
  SignalHandlers(const SignalHandlers&) = delete;
  SignalHandlers& operator=(const SignalHandlers&) = delete;
  ~SignalHandlers() { disconnect(); }

  void connect(gpointer instance, const char* signal, GCallback callback, gpointer data) {
    handlers_.push_back({g_object_ref(instance), g_signal_connect(instance, signal, callback, data)});
  }

  void disconnect() noexcept {
    for (const Handler& handler : handlers_) {
      if (g_signal_handler_is_connected(handler.instance, handler.id)) {
        g_signal_handler_disconnect(handler.instance, handler.id);
      }
      g_object_unref(handler.instance);
    }
    handlers_.clear();
  }

 private:
  struct Handler {
    gpointer instance;
    gulong id;
  };
  std::vector<Handler> handlers_;
};

}  // namespace tuq::shell::gtk
