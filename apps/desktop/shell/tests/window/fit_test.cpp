// The main window on a small screen at a high display scale (the test runs
// it on a 1366 × 768 virtual screen with GDK_SCALE=2, 683 × 384 logical
// pixels): it opens inside the screen, and shrinks when asked as far as the
// pages' own least size, not to a least size larger than the screen.
//
// tuq-shell-window-fit-test
#include <glib.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tuq/shell/context.hpp"
#include "tuq/shell/dispatcher.hpp"
#include "tuq/shell/gtk/shell.hpp"
#include "tuq/shell/platform.hpp"

namespace tuq::shell {
AssetTable window_test_assets();
}

namespace {

using namespace tuq::shell;

constexpr int timeout_seconds = 40;

struct Run {
  gtk::GtkShell* shell = nullptr;
  GtkWindow* window = nullptr;
  GdkRectangle area{};
  int opened_width = 0;
  int opened_height = 0;
  bool asked_to_shrink = false;
  bool finished = false;
  std::vector<std::string> failures;
};

Run run;

void check(bool ok, const std::string& what) {
  std::fprintf(stderr, "%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  if (!ok) run.failures.push_back(what);
}

void finish() {
  if (run.finished) return;
  run.finished = true;
  run.shell->quit();
}

std::string size_text(int width, int height) { return std::to_string(width) + " x " + std::to_string(height); }

bool inside_area(int width, int height) { return width <= run.area.width && height <= run.area.height; }

// The size after the request to shrink to nothing: GTK keeps the window at
// its least size, which must fit the screen.
gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer) {
  if (!run.asked_to_shrink || run.finished) return FALSE;
  if (event->width == run.opened_width && event->height == run.opened_height) return FALSE;
  check(inside_area(event->width, event->height),
        "shrunk as far as it goes, the window is " + size_text(event->width, event->height) +
            ", inside the work area " + size_text(run.area.width, run.area.height));
  check(event->width >= static_cast<int>(page_least_size.width) &&
            event->height >= static_cast<int>(page_least_size.height),
        "and no smaller than the pages' own least size");
  finish();
  return FALSE;
}

// Once the main window is on screen: its scale, its work area and its size.
gboolean look_at_window(gpointer) {
  if (run.finished) return G_SOURCE_REMOVE;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    if (GTK_IS_APPLICATION_WINDOW(item->data) && gtk_widget_get_mapped(GTK_WIDGET(item->data))) {
      run.window = GTK_WINDOW(item->data);
    }
  }
  g_list_free(toplevels);
  if (run.window == nullptr) return G_SOURCE_CONTINUE;

  GtkWidget* widget = GTK_WIDGET(run.window);
  GdkMonitor* monitor =
      gdk_display_get_monitor_at_window(gtk_widget_get_display(widget), gtk_widget_get_window(widget));
  gdk_monitor_get_workarea(monitor, &run.area);
  const int scale = gtk_widget_get_scale_factor(widget);
  check(scale == 2, "the display scale is 200 % (" + std::to_string(scale * 100) + " %)");
  int width = 0;
  int height = 0;
  gtk_window_get_size(run.window, &width, &height);
  run.opened_width = width;
  run.opened_height = height;
  check(inside_area(width, height), "the window opens at " + size_text(width, height) + ", inside the work area " +
                                        size_text(run.area.width, run.area.height));
  g_signal_connect(widget, "configure-event", G_CALLBACK(on_configure), nullptr);
  run.asked_to_shrink = true;
  gtk_window_resize(run.window, 1, 1);
  return G_SOURCE_REMOVE;
}

gboolean on_timeout(gpointer) {
  check(false, "finished within " + std::to_string(timeout_seconds) + " seconds (window " +
                   (run.window != nullptr ? "shown" : "never shown") + ")");
  finish();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int, char** argv) {
  auto built = build_shell_context_on_thread(window_test_assets(), nullptr, 32, nullptr);
  if (!built) return 101;
  auto context = std::make_shared<const ShellContext>(std::move(*built));
  Dispatcher dispatcher;
  gtk::ShellOptions options;
  options.application_id = "org.tuq.desktop.WindowFitTest";
  options.single_instance = false;
  auto shell = std::make_unique<gtk::GtkShell>(context, dispatcher, std::move(options));
  run.shell = shell.get();
  g_timeout_add_seconds(timeout_seconds, on_timeout, nullptr);
  g_timeout_add(100, look_at_window, nullptr);
  shell->run(1, argv);
  if (!run.finished) check(false, "the event loop ended before the test finished");
  std::fprintf(stderr, "%s\n", run.failures.empty() ? "window fit test passed" : "window fit test FAILED");
  return run.failures.empty() ? 0 : 1;
}
