// The program in a real window under a virtual display, as tuq-desktop puts
// it together (tuq/desktop/program.hpp: application object, dispatcher with
// the command bodies, worker pool, the shell's own file dialogs, the way out)
// with a personal account of the loopback test service, at the edges of its
// life:
//
// 1. a password typed in the page is nowhere in this process's memory once
//    password_strength has answered, nor a backup's password once
//    save_backup has saved the backup through the save dialog;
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
// Named as a second argument, a case of its own instead, in a process of its
// own (the way out happens once per process): a large open held up in the
// middle of its output (the fault shim's WriteStall) while the window is
// closed and "Stop and quit" answered, or while SIGTERM arrives. Let go once
// the way out has begun, the open writes nothing more, the loop ends because
// the open has ended (not at the end of the grace), and no file is left in
// the output folder under any name.
//
// Also a case of its own: a native file dialog opened from the page by a key
// press and answered by Escape, by Return on a file or by a click on Cancel,
// each time followed at once by the page's own calls, round after round
// (dialog-then-page-actions). Keys and clicks go through the X server's test
// extension, as a person's would; every call is answered, and GTK reports
// nothing amiss about its events. The first two dialogs stay open past the
// time WebKit keeps the script context the page's messages come in (ten
// seconds without one): each answer, and the calls after it, come once
// WebKit let that context go and made a new one.
//
// And one more (page-dies-during-start): the page's web process killed, and
// each replacement killed during its own start, before it could load the
// page; the native message says the window stopped again, the program runs
// on, and its Reload brings the page back.
//
// Or, as restart-during-large-open: with an update installed, the page asks
// for the restart while the large open is held up. The restart asks as
// closing does; "Keep running" keeps the window and the open, which is let go
// and finishes whole; the next restart asks nothing, ends the loop for the
// restart, and the open's output is still there, every byte of it.
//
// And open-ends-under-the-question: the window closed while the large open is
// held up, and the open let go while the question is on the screen. The
// question is titled, its focused button is named for a screen reader, and it
// goes by itself once the open has finished; the window then closes as it
// would have without the open, and the open's file is there whole.
//
// tuq-shell-lifecycle-test ARTIFACT-FOLDER [close-during-large-open|sigterm-during-large-open|
//                                           dialog-then-page-actions|page-dies-during-start|
//                                           restart-during-large-open|open-ends-under-the-question]
#include <glib-unix.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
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

#include "client/fault_shim.hpp"
#include "client/memory_credential_store.hpp"
#include "common/memory_scan.hpp"
#include "common/web_processes.hpp"
#include "protocol/test_service.hpp"
#include "view_sender.hpp"
#include "tuq/app/app.hpp"
#include "tuq/client/send/personal_send.hpp"
#include "tuq/crypto/hash.hpp"
#include "tuq/desktop/program.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/json/value.hpp"
#include "tuq/shell/dispatcher.hpp"
#include "tuq/shell/frame.hpp"
#include "tuq/shell/gtk/shell.hpp"
#include "tuq/shell/updater/install_update.hpp"

// Last: Xlib's macros (Status, None, ...) would change the names above.
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace tuq::shell {
AssetTable lifecycle_test_assets();
}

namespace {

using namespace tuq;
using namespace tuq::shell;
namespace fs = std::filesystem;
using tuq::testing::web_processes;

constexpr const char* application_id = "org.tuq.desktop.LifecycleTest";
constexpr int timeout_seconds = 150;

enum class Case : std::uint8_t {
  edges,
  close_during_large_open,
  end_signal_during_large_open,
  dialog_rounds,
  page_dies_during_start,
  restart_during_large_open,
  open_ends_under_the_question
};

struct NamedCase {
  std::string_view name;
  Case what;
};

constexpr std::array<NamedCase, 6> named_cases = {{
    {"close-during-large-open", Case::close_during_large_open},
    {"sigterm-during-large-open", Case::end_signal_during_large_open},
    {"dialog-then-page-actions", Case::dialog_rounds},
    {"page-dies-during-start", Case::page_dies_during_start},
    {"restart-during-large-open", Case::restart_during_large_open},
    {"open-ends-under-the-question", Case::open_ends_under_the_question},
}};

bool is_large_open(Case what) {
  return what == Case::close_during_large_open || what == Case::end_signal_during_large_open ||
         what == Case::restart_during_large_open || what == Case::open_ends_under_the_question;
}

// Large enough that an open which went on writing after the way out began
// would write hundreds of buffers more; the writer is held up halfway, so
// however fast the disk, the way out comes while it writes.
constexpr std::uint64_t large_size = 64ULL << 20;
constexpr std::uint64_t held_up_after = large_size / 2;

// The large open's writer, held up in the middle of its output.
struct HeldWriter {
  std::array<int, 2> reached{-1, -1};
  std::array<int, 2> resume{-1, -1};
  std::optional<tuq::test::WriteStall> stall;
  bool held = false;
  bool let_go = false;
  std::chrono::steady_clock::time_point way_out_at{};

  void let_it_go() {
    if (let_go || resume[1] < 0) return;
    let_go = true;
    const char go = 1;
    // A writer that never hears it stays held, and the case's deadline says so.
    [[maybe_unused]] const ssize_t told = ::write(resume[1], &go, 1);
  }
};

struct Run {
  Case what = Case::edges;
  gtk::GtkShell* shell = nullptr;
  const Dispatcher* dispatcher = nullptr;
  fs::path artifacts;
  fs::path waiting_file;  // sent with the sender's approval required
  fs::path large_file;    // sent without it
  fs::path output;
  HeldWriter writer;
  std::vector<std::string> failures;
  std::optional<tuq::testing::MaskedSecret> typed;
  std::optional<tuq::testing::MaskedSecret> backup_typed;
  fs::path backup_file;
  int loads = 0;
  bool password_checked = false;
  bool stopped_message_seen = false;
  bool drawn_again = false;
  bool question_seen = false;
  bool kept_running = false;
  bool terminated = false;
  bool timed_out = false;
  // The restart's case: the page's held request for its next step, the
  // questions seen, and the restart the updater was asked for.
  std::optional<Responder> next_step;
  int questions = 0;
  bool open_finished = false;
  bool restarted = false;
  bool restarted_in_the_loop = false;
  // The question went by itself, without an answer.
  bool question_went = false;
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

void kill_the_page() {
  const std::vector<pid_t> pids = web_processes();
  check(!pids.empty(), "the window's web process found");
  for (const pid_t pid : pids) ::kill(pid, SIGKILL);
}

// ---- 1. typed passwords ----

std::vector<GtkWindow*> file_choosers();
bool has_keyboard(GtkWindow* window);
void press_key(KeySym sym);

// The save dialog of the backup, answered with a new file in the test's
// folder: once it has the keyboard and shows that file, by Return.
bool answer_backup_dialog() {
  const std::vector<GtkWindow*> shown = file_choosers();
  if (shown.empty() || !has_keyboard(shown[0])) return false;
  run.backup_file = run.output.parent_path() / "backups" / "lifecycle-backup.tuqbackup";
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(shown[0]);
  gchar* current = gtk_file_chooser_get_filename(chooser);
  const bool ready = current != nullptr && run.backup_file == current;
  g_free(current);
  if (!ready) {
    fs::create_directories(run.backup_file.parent_path());
    gtk_file_chooser_set_current_folder(chooser, run.backup_file.parent_path().c_str());
    gtk_file_chooser_set_current_name(chooser, run.backup_file.filename().c_str());
    return false;
  }
  press_key(XK_Return);
  return true;
}

void bind_password_reports(Dispatcher& dispatcher) {
  dispatcher.bind("lookup", [](CommandCall call) {
    const json::Value report = payload_of(call);
    const json::Value* masked = report.find("masked");
    const json::Value* what = report.find("what");
    tuq::testing::MaskedSecret secret;
    if (masked != nullptr && masked->as_array() != nullptr)
      for (const json::Value& byte : *masked->as_array())
        if (const json::Number* number = byte.as_number(); number != nullptr && number->as_u64())
          secret.masked.push_back(static_cast<std::uint8_t>(*number->as_u64()));
    check(secret.masked.size() == 24, "the page's typed secret arrived masked");
    const bool backup = what != nullptr && *what == json::Value("backup");
    (backup ? run.backup_typed : run.typed) = std::move(secret);
    call.responder.value("null");
    if (backup) poll_until(answer_backup_dialog);
  });
  // Called once the command that took the secret has answered the page.
  dispatcher.bind("audit", [](CommandCall call) {
    const json::Value report = payload_of(call);
    const json::Value* what = report.find("what");
    const bool backup = what != nullptr && *what == json::Value("backup");
    const std::string command = backup ? "save_backup" : "password_strength";
    check(report.find("answered") != nullptr && *report.find("answered") == json::Value(true),
          command + " answered the page");
    call.responder.value("null");
    const std::optional<tuq::testing::MaskedSecret>& typed = backup ? run.backup_typed : run.typed;
    if (typed) {
      const auto scan = tuq::testing::scan_own_memory(*typed);
      check(scan.has_value() && scan->bytes_read > 0, "this process's memory was read");
      std::string places;
      if (scan)
        for (const std::string& place : scan->places) places += "\n       " + place;
      check(scan && scan->copies == 0, "no copy of the " + std::string(backup ? "backup's" : "typed") +
                                           " password is left once " + command + " answered (" +
                                           std::to_string(scan ? scan->copies : 0) + " found)" + places);
    }
    if (!backup) return;
    check(fs::exists(run.backup_file), "the backup was saved where the dialog said");
    run.password_checked = true;
    kill_the_page();
  });
}

// ---- 2. the page's web process ends ----

std::string accessible_name(GtkWidget* widget);

// The message is named by its title, in the window list and for a screen reader.
void check_message_titled(GtkMessageDialog* message) {
  const char* title = gtk_window_get_title(GTK_WINDOW(message));
  check(title != nullptr && std::string_view(title) == "Reload Quillora's window?",
        std::string("the native message is titled: ") + (title != nullptr ? title : "(none)"));
  check(accessible_name(GTK_WIDGET(message)) == "Reload Quillora's window?",
        "the native message's accessible name is its title: " + accessible_name(GTK_WIDGET(message)));
}

bool answer_stopped_message() {
  GtkMessageDialog* message = shown_message();
  if (message == nullptr) return false;
  run.stopped_message_seen = true;
  check(text_of(message) == "This window stopped again", "the native message says the window stopped again");
  check_message_titled(message);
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

// ---- 5. quitting during a large open, in the middle of its output ----

bool main_window_shown() {
  GtkWindow* window = main_window();
  return window != nullptr && gtk_widget_get_visible(GTK_WIDGET(window));
}

// The way out has begun once the windows leave the screen: the work was told
// to stop just before. Only then is the writer let go, so that what it does
// next is what an open does once the way out has begun.
bool let_go_once_on_the_way_out() {
  if (main_window_shown()) return false;
  run.writer.way_out_at = std::chrono::steady_clock::now();
  if (run.what == Case::end_signal_during_large_open)
    check(shown_message() == nullptr && !run.question_seen, "SIGTERM quits without asking");
  check(run.dispatcher->running_work().counts().opens == 1, "the held open still runs as the way out begins");
  run.writer.let_it_go();
  return true;
}

bool stop_and_quit() {
  GtkMessageDialog* question = shown_message();
  if (question == nullptr) return false;
  run.question_seen = true;
  check(text_of(question) == "An open is still running. Stop it and quit?", "closing asks: " + text_of(question));
  gtk_dialog_response(GTK_DIALOG(question), GTK_RESPONSE_ACCEPT);  // Stop and quit
  poll_until(let_go_once_on_the_way_out);
  return true;
}

// ---- 6. a restart into an installed update during a large open ----

// Tells the page to ask for the restart (its restart_for_update), once it waits
// for its next step.
bool ask_for_the_restart() {
  if (!run.next_step) return false;
  run.next_step->value("\"restart\"");
  run.next_step.reset();
  return true;
}

bool restart_once_the_open_finished() {
  if (!run.dispatcher->running_work().counts().none() || !run.next_step) return false;
  run.open_finished = true;
  check(shown_message() == nullptr && main_window_shown(), "the window stayed while the open finished");
  return ask_for_the_restart();
}

bool keep_running_at_the_restart_question() {
  GtkMessageDialog* question = shown_message();
  if (question == nullptr) return false;
  ++run.questions;
  run.question_seen = true;
  check(text_of(question) == "An open is still running. Stop it and restart?",
        "the restart asks: " + text_of(question));
  check_belongs_to_main(question, "the restart's question");
  screenshot("lifecycle-restart-question.png");
  gtk_dialog_response(GTK_DIALOG(question), GTK_RESPONSE_CANCEL);  // Keep running
  run.kept_running = run.shell->window_labels() == std::vector<std::string>{"main"} && main_window_shown() &&
                     run.dispatcher->running_work().counts().opens == 1 && !run.shell->ended_for_restart();
  check(run.kept_running, "\"Keep running\" kept the window and the open");
  run.writer.let_it_go();
  poll_until(restart_once_the_open_finished);
  return true;
}

// ---- 8. the open ends while the question is on the screen ----

std::string accessible_name(GtkWidget* widget) {
  const gchar* name = widget != nullptr ? atk_object_get_name(gtk_widget_get_accessible(widget)) : nullptr;
  return name != nullptr ? name : "";
}

// What a screen reader is given for the question, as GTK hands it to the
// accessibility bus; then the open is let go under it.
bool let_go_under_the_question() {
  GtkMessageDialog* question = shown_message();
  if (question == nullptr) return false;
  run.question_seen = true;
  check(text_of(question) == "An open is still running. Stop it and quit?", "closing asks: " + text_of(question));
  const char* title = gtk_window_get_title(GTK_WINDOW(question));
  check(title != nullptr && std::string_view(title) == "Quit Quillora?",
        std::string("the question is titled: ") + (title != nullptr ? title : "(none)"));
  check(accessible_name(GTK_WIDGET(question)) == "Quit Quillora?",
        "the question's accessible name is its title: " + accessible_name(GTK_WIDGET(question)));
  GtkWidget* focused = gtk_window_get_focus(GTK_WINDOW(question));
  check(focused == gtk_dialog_get_widget_for_response(GTK_DIALOG(question), GTK_RESPONSE_CANCEL),
        "\"Keep running\" has the question's focus");
  check(focused != nullptr && atk_object_get_role(gtk_widget_get_accessible(focused)) == ATK_ROLE_PUSH_BUTTON &&
            accessible_name(focused) == "Keep running",
        "the focused button is named for a screen reader: " + accessible_name(focused));
  // It goes with the window, which ends the loop: seen as it goes.
  g_signal_connect(question, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { run.question_went = true; }), nullptr);
  run.writer.let_it_go();
  return true;
}

gboolean on_writer_held(gint fd, GIOCondition, gpointer) {
  char mark = 0;
  [[maybe_unused]] const ssize_t heard = ::read(fd, &mark, 1);
  run.writer.held = true;
  check(run.dispatcher->running_work().counts().opens == 1, "the large open is held up halfway through its output");
  if (run.what == Case::close_during_large_open) {
    gtk_window_close(main_window());
    poll_until(stop_and_quit);
  } else if (run.what == Case::open_ends_under_the_question) {
    gtk_window_close(main_window());
    poll_until(let_go_under_the_question);
  } else if (run.what == Case::restart_during_large_open) {
    poll_until(+[] {
      if (!ask_for_the_restart()) return false;
      poll_until(keep_running_at_the_restart_question);
      return true;
    });
  } else {
    run.terminated = true;
    ::kill(::getpid(), SIGTERM);
    poll_until(let_go_once_on_the_way_out);
  }
  return G_SOURCE_REMOVE;
}

// ---- 6. native dialogs answered by key, the page's calls at once after ----

constexpr int dialog_round_count = 9;

struct DialogRounds {
  fs::path offered;  // alone in its folder: what an accepting round chooses
  int round = 0;     // the round under way, from 1
  bool selected = false;
  bool depth_checked = false;
  std::chrono::steady_clock::time_point shown_at{};
  std::vector<std::string> complaints;  // what GTK, GDK or GObject reported amiss
};

DialogRounds rounds;

// Keeps what GTK, GDK and GObject report as critical (a dialog answered as
// the crashes began logged "gtk_widget_event: assertion
// 'WIDGET_REALIZED_FOR_EVENT' failed"), then logs everything as usual.
GLogWriterOutput log_writer(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data) {
  if ((level & G_LOG_LEVEL_CRITICAL) != 0) {
    std::string domain;
    std::string message;
    for (gsize i = 0; i < count; ++i) {
      const std::string_view key = fields[i].key;
      if (fields[i].length >= 0 || (key != "GLIB_DOMAIN" && key != "MESSAGE")) continue;
      (key == "GLIB_DOMAIN" ? domain : message) = static_cast<const char*>(fields[i].value);
    }
    if (domain == "Gtk" || domain == "Gdk" || domain == "GLib-GObject")
      rounds.complaints.push_back(domain + ": " + message);
  }
  return g_log_writer_default(level, fields, count, data);
}

Display* x_display() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

// A key pressed and let go on the X server's test keyboard, as a person's.
void press_key(KeySym sym) {
  Display* display = x_display();
  const KeyCode code = XKeysymToKeycode(display, sym);
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  XFlush(display);
}

// Whether `window` has the keyboard; asks for it if not (a window manager
// would give it; a bare X server may not).
bool has_keyboard(GtkWindow* window) {
  if (gtk_window_is_active(window) != FALSE) return true;
  gtk_window_present(window);
  return false;
}

// How each round answers: Escape, Return on the file, a click on Cancel.
enum class Answer : std::uint8_t { escape, open_by_return, click_cancel };

Answer round_answer() {
  constexpr std::array<Answer, 3> answers{Answer::escape, Answer::open_by_return, Answer::click_cancel};
  return answers[static_cast<std::size_t>(rounds.round - 1) % answers.size()];
}

bool accepting_round() { return round_answer() == Answer::open_by_return; }

// A click of the X server's test pointer in the middle of `widget`.
void click_on(GtkWidget* widget) {
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  GtkAllocation area;
  gtk_widget_get_allocation(widget, &area);
  gint x = 0;
  gint y = 0;
  gtk_widget_translate_coordinates(widget, top, area.width / 2, area.height / 2, &x, &y);
  gint origin_x = 0;
  gint origin_y = 0;
  gdk_window_get_origin(gtk_widget_get_window(top), &origin_x, &origin_y);
  Display* display = x_display();
  XTestFakeMotionEvent(display, -1, origin_x + x, origin_y + y, CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XFlush(display);
}

// The chooser answered once it has the keyboard, by a key or the pointer.
bool answer_the_chooser() {
  const std::vector<GtkWindow*> shown = file_choosers();
  if (shown.empty() || !has_keyboard(shown[0])) return false;
  auto* chooser = GTK_FILE_CHOOSER(shown[0]);
  if (rounds.round <= 2 && std::chrono::steady_clock::now() - rounds.shown_at < std::chrono::seconds(13)) return false;
  if (!rounds.depth_checked) {
    // This poll runs straight from the program's own loop, not from one the
    // chooser would run inside it (where the page's calls would be served too).
    rounds.depth_checked = true;
    check(g_main_depth() == 1, "the chooser runs in no loop of its own (depth " + std::to_string(g_main_depth()) + ")");
  }
  if (accepting_round()) {
    if (!rounds.selected) {
      rounds.selected = gtk_file_chooser_select_filename(chooser, rounds.offered.c_str()) != FALSE;
      return false;
    }
    gchar* selected = gtk_file_chooser_get_filename(chooser);
    const bool ready = selected != nullptr && rounds.offered == selected;
    g_free(selected);
    if (!ready) return false;
  }
  switch (round_answer()) {
    case Answer::escape: press_key(XK_Escape); break;
    case Answer::open_by_return: press_key(XK_Return); break;
    case Answer::click_cancel:
      click_on(gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL));
      break;
  }
  return true;
}

// Return on the page's focused button, which asks for the chooser.
bool press_the_page_button() {
  GtkWindow* window = main_window();
  if (window == nullptr || !has_keyboard(window)) return false;
  GtkWidget* view = gtk_bin_get_child(GTK_BIN(window));
  if (!gtk_widget_has_focus(view)) {
    gtk_widget_grab_focus(view);
    return false;
  }
  ++rounds.round;
  rounds.selected = false;
  rounds.depth_checked = false;
  rounds.shown_at = std::chrono::steady_clock::now();
  press_key(XK_Return);
  poll_until(answer_the_chooser);
  return true;
}

void bind_dialog_rounds(Dispatcher& dispatcher) {
  // The page's reports: ready, then each round's pick and the answers to
  // the calls it made at once after.
  dispatcher.bind("status", [](CommandCall call) {
    const json::Value report = payload_of(call);
    call.responder.value("null");
    if (report.find("ready") != nullptr) {
      poll_until(press_the_page_button);
      return;
    }
    const json::Value* round = report.find("round");
    const json::Value* picked = report.find("picked");
    const json::Value* answered = report.find("answered");
    const std::string said = json::to_json(report).value_or("");
    const json::Value expected_round(static_cast<std::int64_t>(rounds.round));
    check(round != nullptr && *round == expected_round, "round " + std::to_string(rounds.round) + " reported: " + said);
    const json::Value expected_pick = accepting_round() ? json::Value(rounds.offered.string()) : json::Value{};
    check(picked != nullptr && *picked == expected_pick,
          std::string(accepting_round() ? "Return opened the selected file: " : "cancelling chose nothing: ") + said);
    check(answered != nullptr && *answered == json::Value(true),
          "every call right after the dialog was answered: " + said);
    if (rounds.round < dialog_round_count && run.failures.empty()) {
      poll_until(press_the_page_button);
      return;
    }
    check(rounds.round == dialog_round_count, "all " + std::to_string(dialog_round_count) + " rounds ran");
    std::string complaints;
    for (const std::string& complaint : rounds.complaints) complaints += "\n       " + complaint;
    check(rounds.complaints.empty(), "nothing was reported amiss about GTK's events or objects" + complaints);
    run.shell->quit();
  });
}

// ---- 7. the page's replacement dies during its own start ----

// Kills every web process of this process that starts from now on, each in
// its own start: once it has told WebKit its process id (it closes the socket
// it was given for that, named by its last argument), before it could load a
// page. Killed before that, WebKit itself ends this whole process
// ("readPIDFromPeer: Unexpected short read from PID socket"), whatever the
// shell does: that is no case of the shell's.
class StartKiller {
 public:
  void start() {
    thread_ = std::thread([this] {
      std::vector<pid_t> seen = web_processes();         // the page's own: killed by the test as usual
      std::vector<std::pair<pid_t, std::string>> given;  // each new one's socket, as first seen
      while (!stopping_) {
        for (const pid_t pid : web_processes()) {
          if (std::ranges::find(seen, pid) != seen.end() || !told_its_id(pid, given)) continue;
          seen.push_back(pid);
          if (::kill(pid, SIGKILL) == 0) ++killed_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  [[nodiscard]] int killed() const { return killed_; }

 private:
  static bool told_its_id(pid_t pid, std::vector<std::pair<pid_t, std::string>>& given) {
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
    if (args.size() < 4) return !args.empty();  // no socket to tell it through
    std::error_code error;
    const fs::path socket = "/proc/" + std::to_string(pid) + "/fd/" + args[3];
    const std::string now = fs::read_symlink(socket, error).string();
    auto first = std::ranges::find(given, pid, &std::pair<pid_t, std::string>::first);
    if (first == given.end()) first = given.insert(given.end(), {pid, now});
    return error || !now.starts_with("socket:") || now != first->second;
  }

  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> killed_{0};
};

StartKiller start_killer;

bool stopped_message_while_replacements_die() {
  GtkMessageDialog* message = shown_message();
  if (message == nullptr) return false;
  start_killer.stop();
  run.stopped_message_seen = true;
  check(start_killer.killed() >= 1,
        "the page's replacement was killed during its start (" + std::to_string(start_killer.killed()) + " killed)");
  check(text_of(message) == "This window stopped again", "the native message says the window stopped again");
  check_message_titled(message);
  check_belongs_to_main(message, "the native message");
  check(run.shell->window_labels() == std::vector<std::string>{"main"}, "the program runs on with its window");
  screenshot("lifecycle-page-cannot-start.png");
  gtk_dialog_response(GTK_DIALOG(message), GTK_RESPONSE_ACCEPT);  // Reload
  return true;
}

void start_the_large_open(CommandCall& call) {
  const bool restart = run.what == Case::restart_during_large_open;
  call.responder.value("{\"open\":" + json_quote(run.large_file.string()) +
                       ",\"artifactId\":" + json_quote(shell::testing::checked_artifact_hex(run.large_file)) +
                       ",\"output\":" + json_quote(run.output.string()) + (restart ? ",\"restart\":true" : "") + "}");
  g_unix_fd_add(run.writer.reached[0], G_IO_IN, on_writer_held, nullptr);
}

void bind_page_loads(Dispatcher& dispatcher) {
  // The page asks for its next step; answered when the test wants a restart.
  dispatcher.bind("requests", [](CommandCall call) { run.next_step.emplace(std::move(call.responder)); });
  dispatcher.bind("whoami", [](CommandCall call) {
    ++run.loads;
    const json::Value report = payload_of(call);
    const json::Value* search = report.find("search");
    const std::string address = search != nullptr ? json::to_json(*search).value_or("") : "";
    if (run.what == Case::dialog_rounds) {
      check(run.loads == 1 && address == "\"\"", "the page loaded once, as itself: " + address);
      call.responder.value("\"dialogs\"");
    } else if (run.what == Case::page_dies_during_start) {
      call.responder.value("\"wait\"");
      if (run.loads == 1) {
        check(address == "\"\"", "the page loaded as itself");
        start_killer.start();
        kill_the_page();
        poll_until(stopped_message_while_replacements_die);
      } else {
        check(run.stopped_message_seen && address == "\"?restored=crashed\"",
              "Reload brought the page back: " + address);
        run.shell->quit();
      }
    } else if (run.what != Case::edges) {
      check(run.loads == 1 && address == "\"\"", "the page loaded once, as itself: " + address);
      if (run.loads == 1)
        start_the_large_open(call);
      else
        call.responder.value("\"wait\"");
    } else if (run.loads == 1) {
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
                           ",\"artifactId\":" + json_quote(shell::testing::checked_artifact_hex(run.waiting_file)) +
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
                   (run.question_seen ? "yes" : "no") + ", writer held up " + (run.writer.held ? "yes" : "no") + ")");
  run.shell->quit();
  run.writer.let_it_go();
  return G_SOURCE_REMOVE;
}

// Everything in the folder, hidden entries included.
std::vector<std::string> entries_of(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename());
  return names;
}

// What this process's descriptors hold in the folder, named or unnamed
// ("... (deleted)"): a file no longer written must not be held open either.
std::vector<std::string> descriptors_into(const fs::path& folder) {
  std::vector<std::string> held;
  std::error_code error;
  const std::string inside = fs::canonical(folder, error).string() + "/";
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
    std::error_code unreadable;
    const std::string target = fs::read_symlink(entry.path(), unreadable).string();
    if (!unreadable && target.starts_with(inside)) held.push_back(target);
  }
  return held;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += " " + name;
  return text;
}

std::optional<Case> case_named(std::string_view name) {
  for (const NamedCase& known : named_cases)
    if (known.name == name) return known.what;
  return std::nullopt;
}

// Not text: every byte value, in a pattern that does not repeat within a buffer.
bool write_large_file(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  for (std::uint64_t written = 0; out && written < large_size; written += block.size()) {
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((written + i) * 2654435761ULL >> 13);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  return static_cast<bool>(out.flush());
}

// The sender's large file, sent as the program sends, opened without asking her.
std::expected<fs::path, std::string> send_large_file(const client::ServiceClient& sender, const fs::path& folder) {
  const fs::path input = folder / "survey.bin";
  if (!write_large_file(input)) return std::unexpected("cannot write " + input.string());
  const std::vector<std::string> to{"bob@example.org"};
  auto sent = client::send_personal_file(sender, {.input = input, .to = to});
  if (!sent) return std::unexpected(sent.error().message());
  std::error_code ignored;
  fs::remove(input, ignored);
  return sent->path;
}

// The writer of the large open is held up halfway through its output until
// it is let go.
bool hold_the_writer_halfway() {
  HeldWriter& writer = run.writer;
  if (::pipe2(writer.reached.data(), O_CLOEXEC) != 0 || ::pipe2(writer.resume.data(), O_CLOEXEC) != 0) return false;
  writer.stall.emplace(run.output, held_up_after, writer.reached[1], writer.resume[0]);
  return true;
}

// After the loop of a large open's case: how the way out went.
void check_the_large_open_stopped() {
  check(run.writer.held, "the large open reached the middle of its output");
  check(run.writer.let_go, "the writer was let go once the way out had begun");
  if (run.what == Case::close_during_large_open) check(run.question_seen, "closing asked first");
  if (!run.writer.held || run.timed_out) return;
  const auto way_out = std::chrono::duration<double>(std::chrono::steady_clock::now() - run.writer.way_out_at);
  std::fprintf(stderr, "     the loop ended %.1f s after the way out began\n", way_out.count());
  check(run.dispatcher->running_work().counts().none(),
        "the loop ended because the open had ended, not at the end of the grace");
  const std::uint64_t after = run.writer.stall->written_after_hold();
  check(after == 0, "the open wrote nothing more once the way out had begun (" + std::to_string(after) + " bytes)");
  check(entries_of(run.output).empty(),
        "nothing is left in the output folder under any name:" + joined(entries_of(run.output)));
  check(descriptors_into(run.output).empty(),
        "no descriptor still holds a file in the output folder:" + joined(descriptors_into(run.output)));
}

// ---- the installed update of the restart's case ----

// An updater that offers, downloads and installs one small package at once:
// the restart, not the install, is what the case is about.
class InstantUpdater final : public updater::Updater {
 public:
  static inline const crypto::Bytes package = {'p', 'k', 'g'};
  static inline const std::string url = "https://updates.example.com/tuq-9.9.9.tar.gz";

  updater::UpdaterResult<std::optional<updater::UpdateDescription>> check() override {
    return std::optional<updater::UpdateDescription>(updater::UpdateDescription{"9.9.9", url, "c2ln"});
  }
  updater::UpdaterResult<crypto::Bytes> download(const updater::UpdateDescription&, std::uint64_t) override {
    return package;
  }
  updater::UpdaterResult<updater::InstallNotice> install(const updater::UpdateDescription&, crypto::ByteView) override {
    return updater::InstallNotice{};
  }
};

updater::UpdaterServices instant_services() {
  return {[](std::string_view) -> updater::UpdaterResult<std::unique_ptr<updater::Updater>> {
            return std::unique_ptr<updater::Updater>(std::make_unique<InstantUpdater>());
          },
          [] {
            run.restarted = true;
            run.restarted_in_the_loop = g_main_depth() > 0;
          },
          std::nullopt, std::nullopt};
}

// Installs 9.9.9 as the first "Install" would: the page then asks for the
// restart with restart_for_update.
bool install_an_update(PendingUpdate& pending_update) {
  const app::UpdateOffer offer{"9.9.9", "", 1'760'000'000, "linux-x86_64",
                               app::PlatformRelease{InstantUpdater::url, InstantUpdater::package.size(),
                                                    crypto::to_hex(crypto::sha512(InstantUpdater::package)), "c2ln"}};
  pending_update.offer.with([&](std::optional<app::UpdateOffer>& held) { held = offer; });
  const std::optional<app::UpdateSource> source =
      app::UpdateSource{"https://updates.example.com:8443/v1/updates", std::string(64, 'a'), false};
  auto installed = pending_update.install.install(pending_update.offer, source);
  if (!installed) std::fprintf(stderr, "FAIL installing: %s\n", installed.error().message.c_str());
  return installed && installed->version == "9.9.9";
}

// The large file as the open wrote it: every byte as it was sent.
bool holds_the_large_file(const fs::path& path) {
  std::error_code error;
  if (fs::file_size(path, error) != large_size || error) return false;
  std::ifstream in(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  for (std::uint64_t read = 0; read < large_size; read += block.size()) {
    if (!in.read(block.data(), static_cast<std::streamsize>(block.size()))) return false;
    for (std::size_t i = 0; i < block.size(); ++i)
      if (block[i] != static_cast<char>((read + i) * 2654435761ULL >> 13)) return false;
  }
  return true;
}

// After the loop of the restart's case: asked once, kept, finished, restarted.
void check_the_restart() {
  check(run.writer.held, "the large open reached the middle of its output");
  check(run.questions == 1 && run.kept_running, "the first restart asked, and \"Keep running\" kept the open");
  check(run.open_finished, "the open finished before the next restart");
  check(run.shell->ended_for_restart(), "the loop ended for the restart");
  check(run.dispatcher->running_work().counts().none(), "nothing runs as the restart comes");
  check(run.restarted && !run.restarted_in_the_loop, "the installed version is started once the loop has ended");
  const std::vector<std::string> left = entries_of(run.output);
  check(left.size() == 1 && holds_the_large_file(run.output / left.front()),
        "the finished open's file is there whole, and nothing else:" + joined(left));
}

// After the loop of the case whose open ended under the question.
void check_the_close_went_ahead() {
  check(run.writer.held && run.question_seen, "closing during the held open asked first");
  check(run.question_went && !run.timed_out, "the question went by itself once the open had ended");
  check(run.shell->window_labels().empty(), "the window closed as it would have without the open");
  check(run.dispatcher->running_work().counts().none(), "nothing runs as the loop ends");
  const std::vector<std::string> left = entries_of(run.output);
  check(left.size() == 1 && holds_the_large_file(run.output / left.front()),
        "the finished open's file is there whole, and nothing else:" + joined(left));
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Case> chosen = argc == 3 ? case_named(argv[2]) : std::optional<Case>(Case::edges);
  if (argc < 2 || argc > 3 || !chosen) {
    std::fprintf(stderr,
                 "usage: tuq-shell-lifecycle-test ARTIFACT-FOLDER "
                 "[close-during-large-open|sigterm-during-large-open|dialog-then-page-actions|"
                 "page-dies-during-start|restart-during-large-open|open-ends-under-the-question]\n");
    return 2;
  }
  run.what = *chosen;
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
  if (run.what == Case::edges) {
    if (auto sent = shell::testing::send_file(sender->client, "bob@example.org", false, "Only after asking.\n",
                                              run.waiting_file, false, true);
        !sent) {
      std::fprintf(stderr, "FAIL sending: %s\n", sent.error().c_str());
      return 1;
    }
  } else if (is_large_open(run.what)) {
    auto sent = send_large_file(sender->client, run.waiting_file.parent_path());
    if (!sent) {
      std::fprintf(stderr, "FAIL sending the large file: %s\n", sent.error().c_str());
      return 1;
    }
    run.large_file = std::move(*sent);
  }

  TestContentProtection protection;
  auto program = desktop::Program::start({
      .config = config,
      .keystore = keychain.keychain,
      .confirm_presence = [](std::string_view) -> std::expected<void, client::ClientError> { return {}; },
      .pages = lifecycle_test_assets(),
      .application_id = application_id,
      .single_instance = false,
      // However slowly this machine draws the page, the second kill counts as at once.
      .page_again_at_once = std::chrono::seconds(600),
      .updater = instant_services,
      .protection = &protection,
  });
  if (!program) {
    std::fprintf(stderr, "FAIL starting the program: %s\n", program.error().message.c_str());
    return 1;
  }
  run.shell = &(*program)->shell();
  Dispatcher& dispatcher = (*program)->dispatcher();
  run.dispatcher = &dispatcher;
  PendingUpdate& pending_update = (*program)->pending_update();
  if (run.what == Case::restart_during_large_open && !install_an_update(pending_update)) return 1;
  bind_password_reports(dispatcher);
  bind_page_loads(dispatcher);
  if (run.what == Case::dialog_rounds) {
    g_log_set_writer_func(log_writer, nullptr, nullptr);
    bind_dialog_rounds(dispatcher);
    rounds.offered = folder / "offered" / "picked.tuq";
    fs::create_directories(rounds.offered.parent_path());
    std::ofstream(rounds.offered) << "offered in the chooser\n";
  }
  g_timeout_add_seconds(timeout_seconds, on_timeout, nullptr);
  if (is_large_open(run.what) && !hold_the_writer_halfway()) {
    std::fprintf(stderr, "FAIL no pipes to hold the writer with\n");
    return 1;
  }

  char* shell_argv[] = {argv[0], nullptr};
  (*program)->run(1, shell_argv);

  if (run.what == Case::restart_during_large_open) {
    check_the_restart();
  } else if (run.what == Case::open_ends_under_the_question) {
    check_the_close_went_ahead();
  } else if (is_large_open(run.what)) {
    check_the_large_open_stopped();
  } else if (run.what == Case::dialog_rounds) {
    check(rounds.round == dialog_round_count && !run.timed_out, "the rounds of dialogs ran to their end");
  } else if (run.what == Case::page_dies_during_start) {
    start_killer.stop();
    check(run.loads == 2 && !run.timed_out, "the page loaded twice, " + std::to_string(run.loads) + " counted");
  } else {
    check(run.password_checked, "the typed password was looked for");
    check(run.loads == 3, "the page loaded three times, " + std::to_string(run.loads) + " counted");
    check(run.question_seen && run.kept_running && run.terminated, "closing asked, then SIGTERM ended the program");
    if (run.terminated && !run.timed_out) {
      check(dispatcher.running_work().counts().none(), "the loop ended once the open had ended");
      const std::vector<std::string> left = entries_of(run.output);
      check(left.empty(), "nothing is left in the output folder:" + joined(left));
    }
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  std::fprintf(stderr, "%s\n", run.failures.empty() ? "lifecycle test passed" : "lifecycle test FAILED");
  std::fflush(nullptr);
  // Commands that write nothing may still be running on the worker pool.
  std::_Exit(run.failures.empty() ? 0 : 1);
}
