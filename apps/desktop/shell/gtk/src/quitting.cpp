#include "quitting.hpp"

#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <utility>

namespace tuq::shell::gtk {

namespace {

constexpr int end_signals[] = {SIGTERM, SIGINT, SIGHUP};

// How often the way out looks whether the running work has ended.
constexpr guint way_out_poll_milliseconds = 100;

// Without its name on the bus, the next start of the program registers as
// an instance of its own; a program that runs alone has no name to give up.
void give_up_bus_name(GApplication* app) {
  GDBusConnection* bus = g_application_get_dbus_connection(app);
  const char* name = g_application_get_application_id(app);
  if (bus == nullptr || name == nullptr || !g_application_get_is_registered(app) || g_application_get_is_remote(app) ||
      (g_application_get_flags(app) & G_APPLICATION_NON_UNIQUE) != 0)
    return;
  g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
                         g_variant_new("(s)", name), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

}  // namespace

Quitting::Quitting(const RunningWork& running, std::chrono::milliseconds grace, Steps steps)
    : running_(running), grace_(grace), steps_(std::move(steps)) {}

Quitting::~Quitting() {
  for (const guint source : signal_sources_) g_source_remove(source);
  if (poll_ != 0) g_source_remove(poll_);
}

void Quitting::attach(GApplication* app) {
  app_ = app;
  for (const int signal : end_signals) signal_sources_.push_back(g_unix_signal_add(signal, on_end_signal, this));
}

void Quitting::begin(Ending ending) {
  if (begun_) return;
  begun_ = true;
  for_restart_ = ending == Ending::restart;
  waited_for_install_ = running_.counts().installs > 0;
  steps_.stop();
  if (running_.counts().none()) {
    end_loop();
    return;
  }
  steps_.hide_windows();
  // The last window may be gone already.
  if (app_ != nullptr) {
    g_application_hold(app_);
    give_up_bus_name(app_);
  }
  deadline_ = std::chrono::steady_clock::now() + grace_;
  poll_ = g_timeout_add(way_out_poll_milliseconds, on_poll, this);
}

gboolean Quitting::on_end_signal(gpointer data) {
  auto* self = static_cast<Quitting*>(data);
  if (self->begun_) {
    self->end_loop();
  } else {
    self->begin();
  }
  return G_SOURCE_CONTINUE;
}

gboolean Quitting::on_poll(gpointer data) {
  auto* self = static_cast<Quitting*>(data);
  const RunningWork::Counts counts = self->running_.counts();
  const bool done = counts.none();
  if (!done && (counts.installs > 0 || std::chrono::steady_clock::now() < self->deadline_)) return G_SOURCE_CONTINUE;
  if (!done) std::fprintf(stderr, "warning: quitting while commands still write files\n");
  self->poll_ = 0;
  self->end_loop();
  return G_SOURCE_REMOVE;
}

void Quitting::end_loop() {
  if (poll_ != 0) g_source_remove(std::exchange(poll_, 0U));
  if (app_ != nullptr) g_application_quit(app_);
}

}  // namespace tuq::shell::gtk
