// The program's shell in a real window under a virtual display, wired as
// tuq-desktop wires it (application object, dispatcher with the command
// bodies, worker pool, the shell's own file dialogs) with a personal account
// of the loopback test service, at the edges of its life:
//
// 1. a password typed in the page is nowhere in this process's memory once
//    password_strength has answered;
// 2. the page's web process, killed, comes back with the reason in its
//    address; killed again at once, a native message over the window says
//    what to do, and its Reload brings the page back, drawn in the window;
// 3. a file dialog is transient for and modal to the window that asked, a
//    second request waits until the first is answered, and one from a window
//    that is not open is answered as cancelled without a dialog;
// 4. closing the window while an open waits for the sender's approval asks
//    first; "Keep running" keeps the window and the open; SIGTERM then stops
//    the open and ends the loop, with nothing written to the output folder.
//
// Screenshots of both native messages go to the folder given.
//
// tuq-shell-lifecycle-test ARTIFACT-FOLDER
#include <glib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/memory_credential_store.hpp"
#include "common/memory_scan.hpp"
#include "protocol/test_service.hpp"
#include "view_sender.hpp"
#include "tuq/app/app.hpp"
#include "tuq/client/unfinished_work.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/json/value.hpp"
#include "tuq/shell/context.hpp"
#include "tuq/shell/dispatcher.hpp"
#include "tuq/shell/forwarding.hpp"
#include "tuq/shell/frame.hpp"
#include "tuq/shell/gtk/shell.hpp"
#include "tuq/shell/worker_pool.hpp"
#include "tuq/viewer/views.hpp"

namespace tuq::shell {
AssetTable lifecycle_test_assets();
}

namespace {

using namespace tuq;
using namespace tuq::shell;
namespace fs = std::filesystem;

constexpr const char* application_id = "org.tuq.desktop.LifecycleTest";
constexpr int timeout_seconds = 150;

struct Run {
  gtk::GtkShell* shell = nullptr;
  const Dispatcher* dispatcher = nullptr;
  fs::path artifacts;
  fs::path waiting_file;  // sent with the sender's approval required
  fs::path output;
  std::vector<std::string> failures;
  std::optional<tuq::testing::MaskedSecret> typed;
  int loads = 0;
  bool password_checked = false;
  bool stopped_message_seen = false;
  bool drawn_again = false;
  bool question_seen = false;
  bool kept_running = false;
  bool terminated = false;
  bool timed_out = false;
};

Run run;

void check(bool ok, const std::string& what) {
  std::fprintf(stderr, "%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  if (!ok) run.failures.push_back(what);
}

json::Value payload_of(const CommandCall& call) {
  const auto* text = std::get_if<JsonText>(&call.payload);
  if (text == nullptr) return {};
  auto value = json::parse_value(text->text);
  return value ? std::move(*value) : json::Value{};
}

void screenshot(const std::string& name) {
  fs::create_directories(run.artifacts);
  const std::string path = (run.artifacts / name).string();
  const gchar* argv[] = {"import", "-window", "root", path.c_str(), nullptr};
  gint wait_status = 0;
  const gboolean spawned = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                                        nullptr, nullptr, nullptr, &wait_status, nullptr);
  check(spawned && g_spawn_check_wait_status(wait_status, nullptr) && fs::exists(path) && fs::file_size(path) > 0,
        "screenshot saved as " + path);
}

// Calls `step` on the main loop every 100 ms until it answers true.
void poll_until(bool (*step)()) {
  g_timeout_add(
      100,
      [](gpointer data) -> gboolean {
        return reinterpret_cast<bool (*)()>(data)() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
      },
      reinterpret_cast<gpointer>(step));
}

// The shell's windows: the one application window with its web view.
GtkWindow* main_window() {
  GtkWindow* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next)
    if (GTK_IS_APPLICATION_WINDOW(item->data)) found = GTK_WINDOW(item->data);
  g_list_free(toplevels);
  return found;
}

GtkMessageDialog* shown_message() {
  GtkMessageDialog* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next)
    if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
      found = GTK_MESSAGE_DIALOG(item->data);
  g_list_free(toplevels);
  return found;
}

std::string text_of(GtkMessageDialog* message) {
  gchar* text = nullptr;
  g_object_get(message, "text", &text, nullptr);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

// A native message belongs to the main window and blocks it.
void check_belongs_to_main(GtkMessageDialog* message, const std::string& what) {
  check(gtk_window_get_transient_for(GTK_WINDOW(message)) == main_window(), what + " is transient for the window");
  check(gtk_window_get_modal(GTK_WINDOW(message)) != FALSE, what + " is modal");
}

// The web processes this process started, by their name in /proc.
std::vector<pid_t> web_processes() {
  std::vector<pid_t> found;
  const pid_t self = ::getpid();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const std::size_t open = line.find('(');
    const std::size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == self && comm.starts_with("WebKitWebProces")) found.push_back(std::stoi(name));
  }
  return found;
}

void kill_the_page() {
  const std::vector<pid_t> pids = web_processes();
  check(!pids.empty(), "the window's web process found");
  for (const pid_t pid : pids) ::kill(pid, SIGKILL);
}

// ---- 1. a typed password ----

void bind_password_reports(Dispatcher& dispatcher) {
  dispatcher.bind("lookup", [](CommandCall call) {
    const json::Value report = payload_of(call);
    const json::Value* masked = report.find("masked");
    tuq::testing::MaskedSecret secret;
    if (masked != nullptr && masked->as_array() != nullptr)
      for (const json::Value& byte : *masked->as_array())
        if (const json::Number* number = byte.as_number(); number != nullptr && number->as_u64())
          secret.masked.push_back(static_cast<std::uint8_t>(*number->as_u64()));
    check(secret.masked.size() == 24, "the page's password arrived masked");
    run.typed = std::move(secret);
    call.responder.value("null");
  });
  // Called once password_strength has answered the page.
  dispatcher.bind("audit", [](CommandCall call) {
    const json::Value report = payload_of(call);
    check(report.find("answered") != nullptr && *report.find("answered") == json::Value(true),
          "password_strength answered the page");
    call.responder.value("null");
    if (run.typed) {
      const auto scan = tuq::testing::scan_own_memory(*run.typed);
      check(scan.has_value() && scan->bytes_read > 0, "this process's memory was read");
      std::string places;
      if (scan)
        for (const std::string& place : scan->places) places += "\n       " + place;
      check(scan && scan->copies == 0, "no copy of the typed password is left once its command answered (" +
                                           std::to_string(scan ? scan->copies : 0) + " found)" + places);
    }
    run.password_checked = true;
    kill_the_page();
  });
}

// ---- 2. the page's web process ends ----

bool answer_stopped_message() {
  GtkMessageDialog* message = shown_message();
  if (message == nullptr) return false;
  run.stopped_message_seen = true;
  check(text_of(message) == "This window stopped again", "the native message says the window stopped again");
  check_belongs_to_main(message, "the native message");
  screenshot("lifecycle-page-stopped.png");
  gtk_dialog_response(GTK_DIALOG(message), GTK_RESPONSE_ACCEPT);  // Reload
  check(shown_message() == nullptr, "Reload closed the message");
  return true;
}

// Whether the window shows the page's own colour: drawn, not only loaded.
bool page_drawn() {
  GtkWindow* window = main_window();
  GtkWidget* view = window != nullptr ? gtk_bin_get_child(GTK_BIN(window)) : nullptr;
  GdkWindow* surface = view != nullptr ? gtk_widget_get_window(view) : nullptr;
  if (surface == nullptr) return false;
  GtkAllocation area;
  gtk_widget_get_allocation(view, &area);
  int x = area.width / 2;
  int y = area.height - 10;  // below the page's text
  if (!gtk_widget_get_has_window(view)) {
    x += area.x;
    y += area.y;
  }
  GdkPixbuf* pixel = gdk_pixbuf_get_from_window(surface, x, y, 1, 1);
  if (pixel == nullptr) return false;
  const guint8* rgb = gdk_pixbuf_read_pixels(pixel);
  const bool ours = rgb[0] == 10 && rgb[1] == 120 && rgb[2] == 200;
  g_object_unref(pixel);
  return ours;
}

// ---- 3. file dialogs ----

// One request for a file dialog, made from a thread of its own as a command does.
struct DialogAsk {
  DialogAsk(std::string from, std::string shown_title) : window(std::move(from)), title(std::move(shown_title)) {}

  std::string window;
  std::string title;
  std::thread thread;
  std::atomic<bool> answered{false};
  std::optional<std::string> chosen;

  void start() {
    thread = std::thread([this] {
      DialogRequest request;
      request.window = window;
      request.title = title;
      chosen = run.shell->open_file(request);
      answered = true;
    });
  }
  // Once answered: the thread has nothing left to do. A poll may ask again
  // after the thread was joined, while the next dialog is still to show.
  bool end() {
    if (!answered) return false;
    if (thread.joinable()) thread.join();
    return true;
  }
};

DialogAsk first_ask{"main", "The first request"};
DialogAsk second_ask{"main", "The second request"};
DialogAsk nowhere_ask{"view-9", "A request from no window"};

std::vector<GtkWindow*> file_choosers() {
  std::vector<GtkWindow*> shown;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
      shown.push_back(GTK_WINDOW(item->data));
  g_list_free(toplevels);
  return shown;
}

bool close_once_the_open_runs();

bool nowhere_answered() {
  if (!nowhere_ask.end()) return false;
  check(!nowhere_ask.chosen && file_choosers().empty(), "a request from no open window shows nothing");
  poll_until(close_once_the_open_runs);
  return true;
}

bool second_answered() {
  if (!second_ask.end()) return false;
  check(!second_ask.chosen, "the cancelled second dialog chose nothing");
  nowhere_ask.start();
  poll_until(nowhere_answered);
  return true;
}

bool second_shown() {
  if (!first_ask.end()) return false;
  const std::vector<GtkWindow*> shown = file_choosers();
  if (shown.empty()) return false;
  check(!first_ask.chosen, "the cancelled first dialog chose nothing");
  check(shown.size() == 1 && gtk_window_get_title(shown[0]) == second_ask.title,
        "the second request's dialog came once the first was answered");
  gtk_dialog_response(GTK_DIALOG(shown[0]), GTK_RESPONSE_CANCEL);
  poll_until(second_answered);
  return true;
}

bool first_shown() {
  const std::vector<GtkWindow*> shown = file_choosers();
  if (shown.empty()) return false;
  check(shown.size() == 1 && gtk_window_get_title(shown[0]) == first_ask.title, "the first request's dialog shows");
  check(gtk_window_get_transient_for(shown[0]) == main_window(), "the file dialog is transient for the window");
  check(gtk_window_get_modal(shown[0]) != FALSE, "the file dialog is modal");
  second_ask.start();
  gtk_dialog_response(GTK_DIALOG(shown[0]), GTK_RESPONSE_CANCEL);
  poll_until(second_shown);
  return true;
}

// ---- 4. quitting during an open ----

bool answer_quit_question() {
  GtkMessageDialog* question = shown_message();
  if (question == nullptr) return false;
  run.question_seen = true;
  check(text_of(question) == "An open is still running. Stop it and quit?", "closing asks: " + text_of(question));
  check_belongs_to_main(question, "the question");
  screenshot("lifecycle-quit-question.png");
  gtk_dialog_response(GTK_DIALOG(question), GTK_RESPONSE_CANCEL);  // Keep running
  const std::vector<std::string> labels = run.shell->window_labels();
  run.kept_running = labels == std::vector<std::string>{"main"} && run.dispatcher->running_work().counts().opens == 1;
  check(run.kept_running, "\"Keep running\" kept the window and the open");
  // An end signal does not ask: it stops the open and quits.
  run.terminated = true;
  ::kill(::getpid(), SIGTERM);
  return true;
}

bool close_once_the_open_runs() {
  if (run.dispatcher->running_work().counts().opens == 0) return false;
  gtk_window_close(main_window());
  poll_until(answer_quit_question);
  return true;
}

void bind_page_loads(Dispatcher& dispatcher) {
  dispatcher.bind("whoami", [](CommandCall call) {
    ++run.loads;
    const json::Value report = payload_of(call);
    const json::Value* search = report.find("search");
    const std::string address = search != nullptr ? json::to_json(*search).value_or("") : "";
    if (run.loads == 1) {
      check(address == "\"\"", "the page loaded as itself");
      call.responder.value("\"type-a-password\"");
    } else if (run.loads == 2) {
      check(address == "\"?restored=crashed\"", "the killed page came back saying why: " + address);
      call.responder.value("\"wait\"");
      poll_until(+[] {
        if (!page_drawn()) return false;
        check(true, "the killed page is drawn in the window again");
        kill_the_page();
        poll_until(answer_stopped_message);
        return true;
      });
    } else {
      check(run.stopped_message_seen && address == "\"?restored=crashed\"", "Reload brought the page back: " + address);
      call.responder.value("{\"open\":" + json_quote(run.waiting_file.string()) +
                           ",\"output\":" + json_quote(run.output.string()) + "}");
      poll_until(+[] {
        if (!page_drawn()) return false;
        run.drawn_again = true;
        check(true, "the page is drawn in the window again");
        first_ask.start();
        poll_until(first_shown);
        return true;
      });
    }
  });
}

gboolean on_timeout(gpointer) {
  run.timed_out = true;
  check(false, "finished within " + std::to_string(timeout_seconds) + " seconds (page loads " +
                   std::to_string(run.loads) + ", drawn again " + (run.drawn_again ? "yes" : "no") + ", question " +
                   (run.question_seen ? "yes" : "no") + ")");
  run.shell->quit();
  return G_SOURCE_REMOVE;
}

// Everything in the folder, hidden entries included.
std::vector<std::string> entries_of(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename());
  return names;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tuq-shell-lifecycle-test ARTIFACT-FOLDER\n");
    return 2;
  }
  run.artifacts = argv[1];
  gchar* home = g_dir_make_tmp("tuq-lifecycle-XXXXXX", nullptr);
  const fs::path folder = home;
  g_free(home);
  const fs::path config = folder / "config.toml";
  run.output = folder / "out";
  run.waiting_file = folder / "ana" / "waiting.tuq";
  fs::create_directories(run.output);
  fs::create_directories(run.waiting_file.parent_path());

  // The program's account, and a sender whose file asks her before each open.
  client::testing::MemoryKeychain keychain;
  client::testing::MemoryKeychain sender_keychain;
  test::TestService service;
  auto account = shell::testing::sign_up_by_email(service, {config, folder / "session.json"}, keychain.keychain,
                                                  "bob@example.org");
  auto sender =
      shell::testing::sign_up_by_email(service, {folder / "ana" / "config.toml", folder / "ana" / "session.json"},
                                       sender_keychain.keychain, "ana@example.org");
  if (!account || !sender) {
    std::fprintf(stderr, "FAIL accounts: %s\n", (!account ? account.error() : sender.error()).c_str());
    return 1;
  }
  if (auto sent = shell::testing::send_file(sender->client, "bob@example.org", false, "Only after asking.\n",
                                            run.waiting_file, false, true);
      !sent) {
    std::fprintf(stderr, "FAIL sending: %s\n", sent.error().c_str());
    return 1;
  }

  auto loaded = app::load_app_files(config, keychain.keychain);
  if (!loaded) return 2;
  auto prompt = std::make_shared<ShellPresencePrompt>(
      [](std::string_view) -> std::expected<void, client::ClientError> { return {}; });
  std::unique_ptr<app::App> application = app::new_app(std::move(*loaded), prompt);
  Pending pending;
  PendingUpdate pending_update;
  viewer::Views views;

  auto built = build_shell_context_on_thread(lifecycle_test_assets(), nullptr, 32, nullptr);
  if (!built) return 101;
  auto context = std::make_shared<const ShellContext>(std::move(*built));
  Dispatcher dispatcher;
  run.dispatcher = &dispatcher;
  bind_password_reports(dispatcher);
  bind_page_loads(dispatcher);
  gtk::ShellOptions options;
  options.application_id = application_id;
  options.single_instance = false;
  options.stop_work = [&application] { app::cancel_current_open(*application); };
  // However slowly this machine draws the page, the second kill counts as at once.
  options.page_again_at_once = std::chrono::seconds(600);
  gtk::GtkShell shell(context, dispatcher, std::move(options));
  run.shell = &shell;
  gtk::GioOpener opener;
  TestContentProtection protection;
  WorkerPool pool;
  CommandEnv env{*application, pending, pending_update, views, shell, shell, opener, shell, protection};
  dispatcher.attach(env, pool);
  g_timeout_add_seconds(timeout_seconds, on_timeout, nullptr);

  char* shell_argv[] = {argv[0], nullptr};
  shell.run(1, shell_argv);
  tuq::client::discard_unfinished_work();

  check(run.password_checked, "the typed password was looked for");
  check(run.loads == 3, "the page loaded three times, " + std::to_string(run.loads) + " counted");
  check(run.question_seen && run.kept_running && run.terminated, "closing asked, then SIGTERM ended the program");
  if (run.terminated && !run.timed_out) {
    check(dispatcher.running_work().counts().none(), "the loop ended once the open had ended");
    const std::vector<std::string> left = entries_of(run.output);
    std::string names;
    for (const std::string& name : left) names += " " + name;
    check(left.empty(), "nothing is left in the output folder:" + names);
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  std::fprintf(stderr, "%s\n", run.failures.empty() ? "lifecycle test passed" : "lifecycle test FAILED");
  std::fflush(nullptr);
  // Commands that write nothing may still be running on the worker pool.
  std::_Exit(run.failures.empty() ? 0 : 1);
}
