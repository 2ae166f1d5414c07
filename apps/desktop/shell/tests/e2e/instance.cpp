#include "instance.hpp"

#include <glib.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/memory_credential_store.hpp"
#include "common/web_processes.hpp"
#include "tuq/app/update.hpp"
#include "tuq/desktop/program.hpp"
#include "tuq/shell/gtk/shell.hpp"
#include "tuq/shell/platform.hpp"
#include "tuq/shell/updater/install_update.hpp"
#include "tuq/shell/updater/linux_updater.hpp"

#include <webkit2/webkit2.h>

// Last: Xlib's macros (Status, None, ...) would change the names above.
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace tuq::e2e {

namespace {

using namespace tuq::shell;
namespace fs = std::filesystem;

constexpr const char* application_id = "org.tuq.desktop.EndToEndTest";

// File dialogs answer with what the test put in line for them.
class PreparedDialogs final : public FileDialogs {
 public:
  void prepare(std::string path) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(path));
  }
  std::optional<std::string> open_file(const DialogRequest&) override { return next(); }
  std::optional<std::string> open_folder(const DialogRequest&) override { return next(); }
  std::optional<std::string> save_file(const DialogRequest&) override { return next(); }

 private:
  std::optional<std::string> next() {
    std::lock_guard lock(mutex_);
    if (answers_.empty()) return std::nullopt;
    std::string path = std::move(answers_.front());
    answers_.pop_front();
    return path;
  }
  std::mutex mutex_;
  std::deque<std::string> answers_;
};

bool page_has_keyboard();

// With TUQ_E2E_NATIVE_DIALOGS set (the soak run), the program shows its own
// native file dialogs, and each is answered as a person would: the path put
// in line for it is shown chosen in the chooser, then its accept button is
// clicked with the X server's test pointer.
class NativeAnswers {
 public:
  void prepare(std::string path) {
    std::lock_guard lock(mutex_);
    paths_.push_back(std::move(path));
  }

  // On the main loop, over and over.
  void answer_what_is_shown() {
    GtkWindow* chooser = shown_chooser();
    // Once the chooser is gone, the window it was over gets the keyboard
    // back, as a desktop's window manager gives it back.
    if (chooser == nullptr && returning_) returning_ = !page_has_keyboard();
    if (chooser == nullptr || g_object_get_data(G_OBJECT(chooser), clicked_key) != nullptr) return;
    std::string path;
    {
      std::lock_guard lock(mutex_);
      if (paths_.empty()) return;  // not one the test asked for: it stays until it goes
      path = paths_.front();
    }
    if (gtk_window_is_active(chooser) == FALSE) {
      gtk_window_present(chooser);
      // The keyboard given back to the main window at the X server's time
      // would refuse a request made at an earlier event's: it is taken at
      // the server's time too.
      GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(chooser));
      if (window != nullptr)
        XSetInputFocus(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window), RevertToParent, CurrentTime);
      return;
    }
    auto* files = GTK_FILE_CHOOSER(chooser);
    if (g_object_get_data(G_OBJECT(chooser), shown_key) == nullptr) {
      g_object_set_data(G_OBJECT(chooser), shown_key, GINT_TO_POINTER(1));
      const fs::path chosen(path);
      if (gtk_file_chooser_get_action(files) == GTK_FILE_CHOOSER_ACTION_SAVE) {
        gtk_file_chooser_set_current_folder(files, chosen.parent_path().c_str());
        gtk_file_chooser_set_current_name(files, chosen.filename().c_str());
      } else {
        gtk_file_chooser_select_filename(files, path.c_str());
      }
      return;
    }
    gchar* now = gtk_file_chooser_get_filename(files);
    const bool ready = now != nullptr && path == now;
    g_free(now);
    if (!ready) return;
    GtkWidget* accept = gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    if (accept == nullptr || !gtk_widget_get_mapped(accept)) return;
    g_object_set_data(G_OBJECT(chooser), clicked_key, GINT_TO_POINTER(1));
    {
      std::lock_guard lock(mutex_);
      paths_.pop_front();
    }
    std::fprintf(stderr, "     e2e instance: \"%s\" answered %s with a click\n", gtk_window_get_title(chooser),
                 path.c_str());
    click(accept);
    returning_ = true;
  }

 private:
  static constexpr const char* shown_key = "tuq-e2e-path-shown";
  static constexpr const char* clicked_key = "tuq-e2e-accept-clicked";

  static GtkWindow* shown_chooser() {
    GtkWindow* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next)
      if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
        found = GTK_WINDOW(item->data);
    g_list_free(toplevels);
    return found;
  }

  static void click(GtkWidget* widget) {
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    GtkAllocation area;
    gtk_widget_get_allocation(widget, &area);
    gint x = 0;
    gint y = 0;
    gtk_widget_translate_coordinates(widget, top, area.width / 2, area.height / 2, &x, &y);
    gint origin_x = 0;
    gint origin_y = 0;
    gdk_window_get_origin(gtk_widget_get_window(top), &origin_x, &origin_y);
    Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    XTestFakeMotionEvent(display, -1, origin_x + x, origin_y + y, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XFlush(display);
  }

  std::mutex mutex_;
  std::deque<std::string> paths_;
  bool returning_ = false;  // main loop only
};

class QuietOpener final : public Opener {
 public:
  std::expected<void, ShellError> open_path(const std::string&) override { return {}; }
  std::expected<void, ShellError> reveal_path(const std::string&) override { return {}; }
};

// Runs `work` on the main loop and waits for it.
void on_main_loop(std::function<void()> work) {
  struct Job {
    std::function<void()> work;
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
  };
  auto job = std::make_shared<Job>();
  job->work = std::move(work);
  auto* held = new std::shared_ptr<Job>(job);
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto& j = **static_cast<std::shared_ptr<Job>*>(data);
        j.work();
        std::lock_guard lock(j.mutex);
        j.done = true;
        j.done_cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::shared_ptr<Job>*>(data); });
  std::unique_lock lock(job->mutex);
  job->done_cv.wait(lock, [&] { return job->done; });
}

GtkWindow* main_window() {
  GtkWindow* main = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr && main == nullptr; item = item->next)
    if (GTK_IS_APPLICATION_WINDOW(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
      main = GTK_WINDOW(item->data);
  g_list_free(toplevels);
  return main;
}

// Whether the main window has the keyboard and its web view the window's
// focus, as after a person clicked into the page; asks for what is missing
// (a bare X server gives the keyboard only when asked).
bool page_has_keyboard() {
  GtkWindow* main = main_window();
  if (main == nullptr) return false;
  if (gtk_window_is_active(main) == FALSE) {
    gtk_window_present(main);
    // With no window manager to hand the keyboard over (another program's
    // window had it last), the window takes it itself.
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(main));
    if (window != nullptr)
      XSetInputFocus(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window), RevertToParent, CurrentTime);
    return false;
  }
  GtkWidget* view = gtk_bin_get_child(GTK_BIN(main));
  if (view == nullptr) return false;
  if (gtk_widget_has_focus(view) == FALSE) {
    gtk_widget_grab_focus(view);
    return false;
  }
  return true;
}

// Waits until the page has the keyboard; false when it never gets it.
bool wait_for_keyboard() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    bool ready = false;
    on_main_loop([&ready] { ready = page_has_keyboard(); });
    if (ready) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Tab, with Shift held or not, pressed and let go as a keyboard does: the
// X server turns Shift and Tab's key into ISO_Left_Tab, as it does for a
// person. False when the window never got the keyboard.
bool press_tab(bool shift) {
  if (!wait_for_keyboard()) return false;
  on_main_loop([shift] {
    Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    const KeyCode shift_key = XKeysymToKeycode(display, XK_Shift_L);
    const KeyCode tab = XKeysymToKeycode(display, XK_Tab);
    if (shift) XTestFakeKeyEvent(display, shift_key, True, CurrentTime);
    XTestFakeKeyEvent(display, tab, True, CurrentTime);
    XTestFakeKeyEvent(display, tab, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(display, shift_key, False, CurrentTime);
    XFlush(display);
  });
  return true;
}

// The keys of `text` (as "type" carries it: a line break written "\\n"),
// each pressed and let go with Shift where its character needs it. False
// when the window never got the keyboard.
bool type_keys(const std::string& text) {
  if (!wait_for_keyboard()) return false;
  on_main_loop([&text] {
    Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    const KeyCode shift_key = XKeysymToKeycode(display, XK_Shift_L);
    for (std::size_t i = 0; i < text.size(); ++i) {
      KeySym symbol = static_cast<unsigned char>(text[i]);
      if (text[i] == '\\' && i + 1 < text.size()) symbol = text[++i] == 'n' ? XK_Return : XK_backslash;
      const KeyCode key = XKeysymToKeycode(display, symbol);
      const bool shifted = XkbKeycodeToKeysym(display, key, 0, 0) != symbol;
      if (shifted) XTestFakeKeyEvent(display, shift_key, True, CurrentTime);
      XTestFakeKeyEvent(display, key, True, CurrentTime);
      XTestFakeKeyEvent(display, key, False, CurrentTime);
      if (shifted) XTestFakeKeyEvent(display, shift_key, False, CurrentTime);
    }
    XFlush(display);
  });
  return true;
}

// Kills the web processes this process started, as a crash of the page
// would end them; how many there were.
int kill_web_processes();

// The main window's page killed, then waited for until the program has
// heard of its end and loaded it again: only then may the test start a new
// WebDriver session, which WebKit would otherwise end with the old page.
// False when that never came.
bool kill_page() {
  struct Seen {
    WebKitWebView* view = nullptr;
    gulong handler = 0;
    bool ended = false;
  } seen;
  on_main_loop([&seen] {
    GtkWindow* main = main_window();
    GtkWidget* child = main != nullptr ? gtk_bin_get_child(GTK_BIN(main)) : nullptr;
    if (child == nullptr || !WEBKIT_IS_WEB_VIEW(child)) return;
    seen.view = WEBKIT_WEB_VIEW(child);
    seen.handler = g_signal_connect(seen.view, "web-process-terminated",
                                    G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
                                      static_cast<Seen*>(data)->ended = true;
                                    }),
                                    &seen);
  });
  if (seen.view == nullptr || kill_web_processes() == 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (bool loaded = false;;) {
    on_main_loop([&] { loaded = seen.ended && webkit_web_view_is_loading(seen.view) == FALSE; });
    if (loaded || std::chrono::steady_clock::now() > deadline) {
      on_main_loop([&seen] { g_signal_handler_disconnect(seen.view, seen.handler); });
      return loaded;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int kill_web_processes() {
  int killed = 0;
  for (const pid_t pid : tuq::testing::web_processes()) killed += ::kill(pid, SIGKILL) == 0 ? 1 : 0;
  return killed;
}

// This instance's application id on the session bus: one of its own, so
// that a later start finds this instance and no other.
std::string own_application_id() { return std::string(application_id) + ".Instance" + std::to_string(::getpid()); }

// The main window's page killed and kept dead: its end is heard on the main
// loop, which then waits there, after the program has asked for the page
// again and before that can happen, until the program runs no more than
// `opens` opens. Work ending meanwhile ends with no page to hear of it; a
// page loaded again learns of it from the program alone.
struct HeldPage {
  WebKitWebView* view = nullptr;
  gulong handler = 0;
  const RunningWork* work = nullptr;
  std::size_t opens = 0;
  bool ended = false;
  bool let_go = false;  // the opens came down to `opens` in time

  static void on_ended(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    auto* held = static_cast<HeldPage*>(data);
    held->ended = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (held->work->counts().opens > held->opens && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    held->let_go = held->work->counts().opens <= held->opens;
  }
};

// Kills the page and returns at once: the test goes on while it is dead.
bool kill_page_until(HeldPage& held) {
  on_main_loop([&held] {
    GtkWindow* main = main_window();
    GtkWidget* child = main != nullptr ? gtk_bin_get_child(GTK_BIN(main)) : nullptr;
    if (child == nullptr || !WEBKIT_IS_WEB_VIEW(child)) return;
    held.view = WEBKIT_WEB_VIEW(child);
    held.handler = g_signal_connect(held.view, "web-process-terminated", G_CALLBACK(HeldPage::on_ended), &held);
  });
  return held.view != nullptr && kill_web_processes() > 0;
}

// True once the held page is back; false when it never came.
bool held_page_back(HeldPage& held) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  for (bool loaded = false;;) {
    on_main_loop([&] { loaded = held.ended && webkit_web_view_is_loading(held.view) == FALSE; });
    if (loaded || std::chrono::steady_clock::now() > deadline) {
      on_main_loop([&held] { g_signal_handler_disconnect(held.view, held.handler); });
      return loaded && held.let_go;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// A later start of the program, in a process of its own, as a double-click
// in the file manager makes one: it hands `path` to this instance over the
// session bus and ends. False when it did not end so.
bool start_again_with(const fs::path& config, const std::string& path) {
  const std::string self = fs::read_symlink("/proc/self/exe");
  const std::string id = own_application_id();
  const std::string where = config.string();
  std::vector<char*> argv{const_cast<char*>(self.c_str()), const_cast<char*>("--hand-over"),
                          const_cast<char*>(id.c_str()),   const_cast<char*>(where.c_str()),
                          const_cast<char*>(path.c_str()), nullptr};
  gint status = 0;
  // Its output would mix with this instance's answers to the test.
  const gboolean ran = g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr,
                                    nullptr, nullptr, &status, nullptr);
  return ran != FALSE && g_spawn_check_wait_status(status, nullptr) != FALSE;
}

// The test's lines, until its end of input; then the program quits.
void serve_test(PreparedDialogs& dialogs, NativeAnswers* native, const fs::path& config, gtk::GtkShell& shell,
                const RunningWork& work) {
  std::unique_ptr<HeldPage> held;
  std::string line;
  for (unsigned long count = 1; std::getline(std::cin, line); ++count) {
    if (line.starts_with("dialog ")) {
      if (native != nullptr) {
        native->prepare(line.substr(7));
      } else {
        dialogs.prepare(line.substr(7));
      }
    } else if (line.starts_with("hand ")) {
      if (!start_again_with(config, line.substr(5)))
        std::fprintf(stderr, "e2e instance: the later start did not hand its file over\n");
      // The program presents its window for the file; with no window manager
      // to give that window the keyboard (the last program's window may have
      // it), it takes it as a desktop would give it, or the web view tells
      // the screen reader nothing of where its focus went.
      if (!wait_for_keyboard()) std::fprintf(stderr, "e2e instance: the window never got the keyboard\n");
    } else if (line == "kill page") {
      if (!kill_page()) std::fprintf(stderr, "e2e instance: the page was never killed and loaded again\n");
    } else if (line.starts_with("kill page until opens ")) {
      held = std::make_unique<HeldPage>(HeldPage{.work = &work, .opens = std::stoul(line.substr(22))});
      if (!kill_page_until(*held)) std::fprintf(stderr, "e2e instance: the page was never killed\n");
    } else if (line == "held page back") {
      // Said only when the open ended while the page was dead, and it came back.
      if (held && held_page_back(*held)) {
        std::printf("e2e-held-page-back\n");
      } else {
        std::fprintf(stderr, "e2e instance: the held page never came back\n");
      }
    } else if (line == "scheme dark" || line == "scheme light") {
      const gboolean dark = line == "scheme dark" ? TRUE : FALSE;
      on_main_loop(
          [dark] { g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr); });
    } else if (line == "key tab" || line == "key shift-tab") {
      if (!press_tab(line == "key shift-tab"))
        std::fprintf(stderr, "e2e instance: the window never got the keyboard\n");
    } else if (line.starts_with("type ")) {
      if (!type_keys(line.substr(5))) std::fprintf(stderr, "e2e instance: the window never got the keyboard\n");
    } else {
      std::fprintf(stderr, "e2e instance: unknown line \"%s\"\n", line.c_str());
    }
    std::printf("e2e-ack %lu\n", count);
    std::fflush(stdout);
  }
  on_main_loop([&shell] { shell.quit(); });
}

}  // namespace

// The update endpoint and updater of "--updates", or nothing.
struct TestUpdates {
  app::UpdateSource source;
  std::function<updater::UpdaterServices()> services;
};

std::optional<TestUpdates> test_updates(const std::vector<std::string>& arguments) {
  if (arguments.size() != 5 || arguments[0] != "--updates") return std::nullopt;
  auto source = app::make_update_source(arguments[1], arguments[2]);
  std::ifstream key_file(arguments[3]);
  std::ostringstream key;
  key << key_file.rdbuf();
  if (!source || !key_file) return std::nullopt;
  const updater::InstallLocation location{arguments[4], "bin/tuq-desktop"};
  auto services = [public_key = key.str(), location] {
    return updater::UpdaterServices{[public_key, location](std::string_view endpoint) {
                                      updater::UpdaterSettings settings;
                                      settings.endpoint = std::string(endpoint);
                                      settings.public_key = public_key;
                                      settings.current_version = std::string(app::running_version());
                                      settings.location = location;
                                      // The test holds the download for as long as it needs: only a
                                      // download that never ends would be abandoned.
                                      settings.download_stall.time = std::chrono::hours(1);
                                      return updater::make_linux_updater(std::move(settings));
                                    },
                                    [] {
                                      std::printf("e2e-restart\n");
                                      std::fflush(stdout);
                                    },
                                    std::nullopt, updater::clear_leftovers(location)};
  };
  return TestUpdates{std::move(*source), std::move(services)};
}

int run_instance(const fs::path& config, const std::vector<std::string>& arguments) {
  std::optional<TestUpdates> updates = test_updates(arguments);
  if (!arguments.empty() && !updates) {
    std::fprintf(stderr, "e2e instance: unusable arguments after the configuration\n");
    return 2;
  }
  // No update check that would leave this computer.
  fs::create_directories(config.parent_path());
  std::ofstream(config.parent_path() / "desktop.json")
      << (updates ? "{\"check_updates\": true}\n" : "{\"check_updates\": false}\n");

  client::testing::MemoryKeychain keychain;
  PreparedDialogs dialogs;
  std::unique_ptr<NativeAnswers> native;
  if (g_getenv("TUQ_E2E_NATIVE_DIALOGS") != nullptr) native = std::make_unique<NativeAnswers>();
  QuietOpener opener;
  TestContentProtection protection;
  desktop::ProgramOptions options{
      .config = config,
      .keystore = keychain.keychain,
      .confirm_presence = [](std::string_view) -> std::expected<void, client::ClientError> { return {}; },
      .application_id = own_application_id(),
      .single_instance = true,
      .allow_automation = true,
      // The test kills a page again seconds after it came back: it is loaded
      // again each time, as after a first end.
      .page_again_at_once = std::chrono::seconds(0),
      .opener = &opener,
      .protection = &protection,
      // The program's own native dialogs when they are answered as a person would.
      .dialogs = native ? nullptr : &dialogs,
  };
  if (updates) {
    options.updater = std::move(updates->services);
    options.update_source = std::move(updates->source);
  }
  auto program = desktop::Program::start(std::move(options));
  if (!program) {
    std::fprintf(stderr, "e2e instance: %s\n", program.error().message.c_str());
    return program.error().exit_status;
  }
  if (native) {
    g_timeout_add(
        100,
        [](gpointer data) -> gboolean {
          static_cast<NativeAnswers*>(data)->answer_what_is_shown();
          return G_SOURCE_CONTINUE;
        },
        native.get());
  }

  std::thread test(serve_test, std::ref(dialogs), native.get(), config, std::ref((*program)->shell()),
                   std::cref((*program)->dispatcher().running_work()));
  test.detach();  // it may be reading a line when the program quits
  char name[] = "tuq-shell-e2e-test";
  char* argv[] = {name, nullptr};
  const int status = (*program)->run(1, argv);
  std::fflush(nullptr);
  // Commands that write nothing may still be running on the worker pool.
  std::_Exit(status);
}

int run_later_start(const std::string& application, const fs::path& config, const std::string& path) {
  client::testing::MemoryKeychain keychain;
  QuietOpener opener;
  TestContentProtection protection;
  auto program = desktop::Program::start({
      .config = config,
      .keystore = keychain.keychain,
      .application_id = application,
      .single_instance = true,
      .opener = &opener,
      .protection = &protection,
      // A start that found no instance to take the file would become one.
      .watch_command_line =
          [](const std::vector<std::string>&, bool remote) {
            if (remote) return;
            std::fprintf(stderr, "e2e later start: no instance took the file\n");
            std::_Exit(3);
          },
  });
  if (!program) {
    std::fprintf(stderr, "e2e later start: %s\n", program.error().message.c_str());
    return program.error().exit_status;
  }
  std::string name = "tuq-desktop";
  std::string file = path;
  char* argv[] = {name.data(), file.data(), nullptr};
  const int status = (*program)->run(2, argv);
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace tuq::e2e
