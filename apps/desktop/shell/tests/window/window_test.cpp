// A real window under a virtual display: the main window loads its page from
// the page scheme, its script reaches a native command, the policy refuses an
// inline script, a viewer window is refused a main-only command, events reach
// the page, a second start hands its file to this one, files dragged onto
// the main window reach its page, and once the shell is gone no handler of
// its is left on a web view that outlives it.
//
// tuq-shell-window-test SCREENSHOT.png
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tuq/json/value.hpp"
#include "tuq/shell/context.hpp"
#include "tuq/shell/dispatcher.hpp"
#include "tuq/shell/gtk/shell.hpp"
#include "tuq/shell/origin.hpp"

namespace tuq::shell {
AssetTable window_test_assets();
}

namespace {

using namespace tuq::shell;

constexpr const char* application_id = "org.tuq.desktop.WindowTest";
constexpr const char* second_start_flag = "--second-start";
constexpr int timeout_seconds = 40;
constexpr const char* dropped_names[] = {"a b.tuq", "été.pdf"};

struct Run {
  gtk::GtkShell* shell = nullptr;
  std::string self;
  std::string screenshot;
  std::string second_cwd;
  std::vector<std::string> failures;
  std::vector<std::string> destroyed;
  bool main_report = false;
  bool viewer_report = false;
  bool forwarded = false;
  bool event_seen = false;
  bool second_exited = false;
  bool drop_started = false;
  int drop_reports = 0;
  bool drag_ended = false;
  bool drag_failed = false;
  std::string drop_folder;
  GtkWidget* drag_source = nullptr;
  GdkDragContext* drag = nullptr;
  GPid second_pid = 0;
  bool finished = false;
  std::vector<WebKitWebView*> watched;  // the web views whose loads are checked
  int status = 1;
};

Run run;

void check(bool ok, const std::string& what) {
  std::fprintf(stderr, "%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  if (!ok) run.failures.push_back(what);
}

void finish() {
  if (run.finished) return;
  run.finished = true;
  run.status = run.failures.empty() ? 0 : 1;
  if (run.second_pid != 0 && !run.second_exited) kill(run.second_pid, SIGKILL);
  if (run.drag_source != nullptr) gtk_widget_destroy(run.drag_source);
  run.drag_source = nullptr;
  if (!run.drop_folder.empty()) {
    for (const char* name : dropped_names) g_remove((run.drop_folder + "/" + name).c_str());
  }
  if (!run.second_cwd.empty()) g_rmdir(run.second_cwd.c_str());
  // The main window stays open past the shell's end: the last check looks
  // at its web view once the shell is gone.
  for (const auto& label : run.shell->window_labels())
    if (label != "main") (void)run.shell->destroy(label);
  run.shell->quit();
}

std::string payload_text(const CommandCall& call) {
  const auto* json = std::get_if<JsonText>(&call.payload);
  return json != nullptr ? json->text : "<bytes>";
}

void take_screenshot() {
  std::filesystem::create_directories(std::filesystem::path(run.screenshot).parent_path());
  const gchar* argv[] = {"import", "-window", "root", run.screenshot.c_str(), nullptr};
  GError* error = nullptr;
  gint wait_status = 0;
  const gboolean spawned = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                                        nullptr, nullptr, nullptr, &wait_status, &error);
  check(spawned && g_spawn_check_wait_status(wait_status, nullptr), "screenshot taken with import");
  if (error != nullptr) g_error_free(error);
  check(std::filesystem::exists(run.screenshot) && std::filesystem::file_size(run.screenshot) > 0,
        "screenshot saved as " + run.screenshot);
}

void finish_with_screenshot() {
  // Let the main window repaint where the viewer stood before the picture.
  g_timeout_add(
      700,
      [](gpointer) -> gboolean {
        take_screenshot();
        finish();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

// --- A real drop: a drag source window of our own, driven by the X server's
// test pointer, drags a file list onto the main window's web view. ---

Display* x_display() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

void move_pointer(int x, int y) {
  XTestFakeMotionEvent(x_display(), -1, x, y, CurrentTime);
  XFlush(x_display());
}

void press_button(bool down) {
  XTestFakeButtonEvent(x_display(), 1, down ? True : False, CurrentTime);
  XFlush(x_display());
}

std::string file_uri(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri != nullptr ? uri : "";
  g_free(uri);
  return out;
}

// What the source offers: two local files among lines the shell must pass over.
std::string dragged_uri_list() {
  return "# dragged by the window test\r\n" + file_uri(run.drop_folder + "/" + dropped_names[0]) +
         "\r\nhttp://example.com/c.tuq\r\nfile://otherhost/d.tuq\r\n" +
         file_uri(run.drop_folder + "/" + dropped_names[1]) + "\r\n";
}

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  const std::string list = dragged_uri_list();
  gtk_selection_data_set(data, gdk_atom_intern_static_string("text/uri-list"), 8,
                         reinterpret_cast<const guchar*>(list.data()), static_cast<gint>(list.size()));
}

void on_drag_begin(GtkWidget*, GdkDragContext* context, gpointer) { run.drag = context; }

void finish_when_drop_done() {
  if (!(run.drag_ended && run.drop_reports > 0)) return;
  // The source goes before the picture, once its drag has fully unwound.
  g_idle_add(
      [](gpointer) -> gboolean {
        if (run.drag_source != nullptr) gtk_widget_destroy(run.drag_source);
        run.drag_source = nullptr;
        finish_with_screenshot();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

// WebKit still ends the drag itself, as a success.
void on_drag_end(GtkWidget*, GdkDragContext*, gpointer) {
  run.drag = nullptr;
  run.drag_ended = true;
  check(!run.drag_failed, "the drag ended as a completed drop");
  finish_when_drop_done();
}

gboolean on_drag_failed(GtkWidget*, GdkDragContext*, GtkDragResult, gpointer) {
  run.drag_failed = true;
  return FALSE;
}

// The middle of the main window's web view, in screen coordinates.
std::optional<std::pair<int, int>> main_view_centre() {
  GList* toplevels = gtk_window_list_toplevels();
  std::optional<std::pair<int, int>> centre;
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    auto* window = GTK_WIDGET(item->data);
    if (!GTK_IS_APPLICATION_WINDOW(window) || !gtk_widget_get_visible(window)) continue;
    GtkWidget* view = gtk_bin_get_child(GTK_BIN(window));
    if (view == nullptr || gtk_widget_get_window(view) == nullptr) continue;
    gint x = 0;
    gint y = 0;
    gdk_window_get_origin(gtk_widget_get_window(view), &x, &y);
    GtkAllocation allocation;
    gtk_widget_get_allocation(view, &allocation);
    centre = std::pair{x + allocation.x + allocation.width / 2, y + allocation.y + allocation.height / 2};
  }
  g_list_free(toplevels);
  return centre;
}

// Beside the main window (980 wide on a 1280 screen), so that it leaves no
// trace in the screenshot.
constexpr int source_x = 1160;
constexpr int source_y = 100;
constexpr int source_size = 60;

struct DragSteps {
  int step = 0;
  int target_x = 0;
  int target_y = 0;
};

// One pointer step every few milliseconds: press on the source, travel to the
// web view, and keep moving there until the page has accepted the drag
// (WebKit answers with an action once its DOM dragover was cancelled); then
// release. The test's own deadline ends a drag that is never accepted.
gboolean drag_step(gpointer data) {
  auto* steps = static_cast<DragSteps*>(data);
  if (run.finished) {
    delete steps;
    return G_SOURCE_REMOVE;
  }
  constexpr int travel = 20;
  const int from_x = source_x + source_size / 2;
  const int from_y = source_y + source_size / 2;
  const int n = steps->step++;
  if (n == 0) {
    move_pointer(from_x, from_y);
  } else if (n == 1) {
    press_button(true);
  } else if (n < 2 + travel) {
    const int i = n - 1;
    move_pointer(from_x + (steps->target_x - from_x) * i / travel, from_y + (steps->target_y - from_y) * i / travel);
  } else {
    const bool accepted = run.drag != nullptr && gdk_drag_context_get_selected_action(run.drag) != 0;
    if (accepted) {
      press_button(false);
      check(true, "the web view accepted the dragged files");
      delete steps;
      return G_SOURCE_REMOVE;
    }
    move_pointer(steps->target_x + (n % 2), steps->target_y);
  }
  return G_SOURCE_CONTINUE;
}

void start_drop() {
  run.drop_started = true;
  run.drop_folder = run.second_cwd;
  for (const char* name : dropped_names) {
    g_file_set_contents((run.drop_folder + "/" + name).c_str(), "probe", -1, nullptr);
  }
  const auto target = main_view_centre();
  check(target.has_value(), "the main window's web view is on screen");
  if (!target) {
    finish();
    return;
  }
  run.drag_source = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_window_move(GTK_WINDOW(run.drag_source), source_x, source_y);
  gtk_window_set_default_size(GTK_WINDOW(run.drag_source), source_size, source_size);
  GtkWidget* area = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(run.drag_source), area);
  gtk_drag_source_set(area, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
  gtk_drag_source_add_uri_targets(area);
  g_signal_connect(area, "drag-data-get", G_CALLBACK(on_drag_data_get), nullptr);
  g_signal_connect(area, "drag-begin", G_CALLBACK(on_drag_begin), nullptr);
  g_signal_connect(area, "drag-end", G_CALLBACK(on_drag_end), nullptr);
  g_signal_connect(area, "drag-failed", G_CALLBACK(on_drag_failed), nullptr);
  // The pointer goes to the source once the X server shows it.
  auto* steps = new DragSteps{0, target->first, target->second};
  g_signal_connect(run.drag_source, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     g_timeout_add(40, drag_step, data);
                     return FALSE;
                   }),
                   steps);
  gtk_widget_show_all(run.drag_source);
}

void drop_when_forwarding_done() {
  if (!(run.forwarded && run.second_exited && run.event_seen) || run.drop_started) return;
  start_drop();
}

void on_second_exit(GPid pid, gint wait_status, gpointer) {
  run.second_exited = true;
  const bool ok = g_spawn_check_wait_status(wait_status, nullptr) != FALSE;
  check(ok, "second start handed over and ended with status 0");
  g_spawn_close_pid(pid);
  if (!ok) {
    finish();
    return;
  }
  drop_when_forwarding_done();
}

void start_second_instance() {
  gchar* dir = g_dir_make_tmp("tuq-window-test-XXXXXX", nullptr);
  run.second_cwd = dir != nullptr ? dir : "/tmp";
  g_free(dir);
  const gchar* argv[] = {run.self.c_str(), second_start_flag, "sub/file.tuq", nullptr};
  GError* error = nullptr;
  const gboolean spawned = g_spawn_async(run.second_cwd.c_str(), const_cast<gchar**>(argv), nullptr,
                                         G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &run.second_pid, &error);
  check(spawned != FALSE, "second start launched");
  if (error != nullptr) g_error_free(error);
  if (spawned) {
    g_child_watch_add(run.second_pid, on_second_exit, nullptr);
  } else {
    finish();
  }
}

// A load that begins in a window shows a navigation the shell let through
// (the pages try a file: URL, another of the program's pages, and WebKit's own
// load of a dropped file), whenever it comes: only the window's own page may
// load. The pages go on after a round trip through the shell, by which time
// the shell has decided their navigation.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer own_page) {
  if (event != WEBKIT_LOAD_STARTED) return;
  const gchar* uri = webkit_web_view_get_uri(view);
  const std::string loading = uri != nullptr ? uri : "";
  check(loading.substr(0, loading.find('?')) == page_url(static_cast<const char*>(own_page)),
        "a window began to load only its own page (" + loading + ")");
}

// Watches the loads of the web views not watched yet, whose own page is `own_page`.
void watch_new_views(const char* own_page) {
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
    if (child == nullptr || !WEBKIT_IS_WEB_VIEW(child)) continue;
    auto* view = WEBKIT_WEB_VIEW(child);
    if (std::find(run.watched.begin(), run.watched.end(), view) != run.watched.end()) continue;
    run.watched.push_back(view);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), const_cast<char*>(own_page));
  }
  g_list_free(toplevels);
}

void bind_probe_commands(Dispatcher& dispatcher) {
  // The native test command: echoes its arguments and names the caller,
  // answering from a thread of its own as the asynchronous commands do.
  dispatcher.bind("state", [](CommandCall call) {
    // The main page's first call comes before any navigation it tries.
    if (run.watched.empty()) watch_new_views("index.html");
    std::thread([call = std::move(call)]() mutable {
      call.responder.value("{\"echo\":" + payload_text(call) + ",\"window\":" + json_quote(call.window_label) + "}");
    }).detach();
  });
  // The main page's report.
  dispatcher.bind("status", [](CommandCall call) {
    run.main_report = true;
    check(
        payload_text(call) ==
            R"({"path":"native-answer inline-blocked new-window-refused view-page-refused prototype-frozen file-navigation-refused"})",
        "main page report " + payload_text(call));
    call.responder.value("null");
    WindowRequest viewer;
    viewer.label = "view-1";
    viewer.page = "viewer.html?id=1";
    viewer.title = "probe (view only)";
    viewer.inner_size = {480, 360};
    viewer.navigation_filter = [](std::string_view url) {
      return url.substr(0, url.find('?')) == page_url("viewer.html");
    };
    const auto created = run.shell->create_window(std::move(viewer));
    check(created.has_value(), "viewer window view-1 created");
    if (!created) finish();
    watch_new_views("viewer.html");
  });
  // The viewer page's report.
  dispatcher.bind("view_info", [](CommandCall call) {
    run.viewer_report = true;
    check(call.window_label == "view-1", "viewer report came from view-1");
    check(payload_text(call) == R"({"id":"Command state not allowed by ACL | 0,1,2,255 | stayed"})",
          "viewer page report " + payload_text(call));
    call.responder.value("null");
    (void)run.shell->destroy("view-1");
    check(run.destroyed == std::vector<std::string>{"view-1"}, "destroy listener told of view-1");
    start_second_instance();
  });
  dispatcher.bind("view_page", [](CommandCall call) { call.responder.bytes({0, 1, 2, 255}); });
  dispatcher.bind("take_pending", [](CommandCall call) {
    run.event_seen = true;
    check(call.window_label == "main", "open-file event reached the main page");
    call.responder.value("[]");
    drop_when_forwarding_done();
  });
}

void bind_drop_report(Dispatcher& dispatcher) {
  // The main page's report of a drop: the event it got and whether the page
  // stayed.
  dispatcher.bind("open_document", [](CommandCall call) {
    ++run.drop_reports;
    call.responder.value("null");
    check(call.window_label == "main", "drop report came from main");
    check(run.drop_reports == 1, "one drop event for one drop");
    // Only the local files, in the order they were dragged.
    const auto report = tuq::json::parse_value(payload_text(call));
    const tuq::json::Value* event = report ? report->find("event") : nullptr;
    const tuq::json::Value* page = report ? report->find("page") : nullptr;
    const tuq::json::Value expected_event = tuq::json::Object{
        {"type", "drop"},
        {"paths",
         tuq::json::Array{run.drop_folder + "/" + dropped_names[0], run.drop_folder + "/" + dropped_names[1]}}};
    check(event != nullptr && *event == expected_event, "drop event " + payload_text(call));
    check(page != nullptr && *page == tuq::json::Value("stayed"), "the page stayed after the drop");
    finish_when_drop_done();
  });
}

void on_command_line(std::vector<std::string> args, std::string cwd, bool remote) {
  if (!remote) {
    if (args.size() > 1 && args[1] == second_start_flag) {
      // Forwarding failed: this second start became an instance itself.
      std::fprintf(stderr, "FAIL second start was not handed to the first\n");
      run.status = 3;
      run.shell->quit();
    }
    return;
  }
  run.forwarded = true;
  check(args == std::vector<std::string>{run.self, second_start_flag, "sub/file.tuq"},
        "second start's arguments arrived");
  check(cwd == run.second_cwd, "second start's working folder arrived (" + cwd + ")");
  std::thread([] { run.shell->emit(event_open_file, "null"); }).join();
}

gboolean on_timeout(gpointer) {
  check(false, "finished within " + std::to_string(timeout_seconds) + " seconds (main report " +
                   (run.main_report ? "yes" : "no") + ", viewer report " + (run.viewer_report ? "yes" : "no") +
                   ", forwarded " + (run.forwarded ? "yes" : "no") + ")");
  finish();
  return G_SOURCE_REMOVE;
}

}  // namespace

// How many handlers are connected to the instance's signal (every detail):
// each one found is blocked so that the next search finds another, then all
// are unblocked again. (The bulk matchers need a closure, function or data.)
guint handlers_of(gpointer instance, const char* signal) {
  const guint id = g_signal_lookup(signal, G_OBJECT_TYPE(instance));
  if (id == 0) return 0;
  const auto match = static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED);
  std::vector<gulong> found;
  while (const gulong handler = g_signal_handler_find(instance, match, id, 0, nullptr, nullptr, nullptr)) {
    g_signal_handler_block(instance, handler);
    found.push_back(handler);
  }
  for (const gulong handler : found) g_signal_handler_unblock(instance, handler);
  return static_cast<guint>(found.size());
}

// The web views of the windows still open, each with a reference of the caller's.
std::vector<WebKitWebView*> open_web_views() {
  std::vector<WebKitWebView*> views;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
    if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) views.push_back(WEBKIT_WEB_VIEW(g_object_ref(child)));
  }
  g_list_free(toplevels);
  return views;
}

// The shell's handlers get its window records as their data: none may be
// left on a web view or content manager that outlives the shell.
void check_no_handler_outlives_the_shell(std::vector<WebKitWebView*> views) {
  check(!views.empty(), "the main window is still open when the shell ends");
  for (WebKitWebView* view : views) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    std::string left;
    if (handlers_of(content, "script-message-received") != 0) left += " script-message-received";
    // GTK's own drag handling keeps handlers on the drag signals; these
    // others only the shell connects.
    for (const char* signal : {"decide-policy", "create", "script-dialog"})
      if (handlers_of(view, signal) != 0) left += std::string(" ") + signal;
    check(left.empty(), "no handler of the ended shell is left on a web view" + (left.empty() ? "" : ":" + left));
    GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
    g_object_unref(view);
    gtk_widget_destroy(window);
  }
}

int main(int argc, char** argv) {
  const bool second_start = argc > 1 && std::string(argv[1]) == second_start_flag;
  if (argc < 2) {
    std::fprintf(stderr, "usage: tuq-shell-window-test SCREENSHOT.png\n");
    return 2;
  }
  // The second start runs in a fresh working folder, where a relative
  // argv[0] (the program started as build/...) names nothing.
  std::error_code self_error;
  run.self = std::filesystem::read_symlink("/proc/self/exe", self_error).string();
  if (self_error) {
    std::fprintf(stderr, "tuq-shell-window-test: /proc/self/exe: %s\n", self_error.message().c_str());
    return 2;
  }
  if (!second_start) run.screenshot = argv[1];

  auto built = build_shell_context_on_thread(window_test_assets(), nullptr, 32, nullptr);
  if (!built) return 101;
  auto context = std::make_shared<const ShellContext>(std::move(*built));
  Dispatcher dispatcher;
  bind_probe_commands(dispatcher);
  bind_drop_report(dispatcher);

  gtk::ShellOptions options;
  options.application_id = application_id;
  options.single_instance = true;
  options.on_command_line = on_command_line;
  auto shell = std::make_unique<gtk::GtkShell>(context, dispatcher, std::move(options));
  run.shell = shell.get();
  shell->add_destroy_listener([](const std::string& label) { run.destroyed.push_back(label); });
  if (!second_start) g_timeout_add_seconds(timeout_seconds, on_timeout, nullptr);

  // GApplication parses no options of ours; hand it only the program name
  // in the first instance so that the screenshot path is no file argument.
  int status = second_start ? shell->run(argc, argv) : shell->run(1, argv);
  if (second_start) return status;
  if (!run.finished) check(false, "the event loop ended before the test finished");
  std::vector<WebKitWebView*> views = open_web_views();
  run.shell = nullptr;
  shell.reset();
  check_no_handler_outlives_the_shell(std::move(views));
  std::fprintf(stderr, "%s\n", run.failures.empty() ? "window test passed" : "window test FAILED");
  return run.failures.empty() ? 0 : 1;
}
