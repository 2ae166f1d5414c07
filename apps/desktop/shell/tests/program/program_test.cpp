// The program under a virtual display, as tuq-desktop puts it together
// (tuq/desktop/program.hpp: application object, dispatcher with the command
// bodies, worker pool, forwarding, viewer windows, the way out) but with the
// test protection layer, an in-memory keychain and a personal account of the
// loopback test service:
// the main page calls synchronous commands and an open whose progress events
// it receives; a second start hands over a view-only file another account
// sent, which the page opens as the interface does; its viewer window draws
// a page and closes, which forgets its view. Screenshots of both windows go
// to the folder given. The first start is given both of WebKit's remote
// inspector variables, and no inspector server may come up.
//
// tuq-shell-program-test ARTIFACT-FOLDER
#include <arpa/inet.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/memory_credential_store.hpp"
#include "protocol/test_service.hpp"
#include "view_sender.hpp"
#include "tuq/desktop/program.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/json/value.hpp"
#include "tuq/shell/bridge.hpp"
#include "tuq/shell/dispatcher.hpp"
#include "tuq/shell/gtk/shell.hpp"
#include "tuq/shell/platform.hpp"
#include "tuq/shell/process.hpp"
#include "tuq/viewer/views.hpp"

namespace tuq::shell {
AssetTable program_test_assets();
}

namespace {

using namespace tuq;
using namespace tuq::shell;

constexpr const char* application_id = "org.tuq.desktop.ProgramTest";
constexpr const char* second_start_flag = "--second-start";
constexpr int timeout_seconds = 60;

struct Run {
  gtk::GtkShell* shell = nullptr;
  viewer::Views* views = nullptr;
  TestContentProtection* protection = nullptr;
  std::string self;
  std::filesystem::path artifacts;
  std::string second_cwd;  // where the sent file lies
  std::string sent_name;
  std::vector<std::string> failures;
  bool main_report = false;
  bool forwarded = false;
  bool viewer_report = false;
  bool opened_report = false;
  bool forgotten = false;
  GPid second_pid = 0;
  bool second_exited = false;
  bool finished = false;
  std::optional<Responder> viewer_reply;       // answered once the viewer's picture is taken
  std::vector<std::uint16_t> inspector_ports;  // named in the first start's environment
};

Run run;

void check(bool ok, const std::string& what) {
  std::fprintf(stderr, "%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  if (!ok) run.failures.push_back(what);
}

// A port of the loopback address that nothing listens on now.
std::uint16_t unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::fprintf(stderr, "FAIL finding a free port\n");
    std::_Exit(1);
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

bool listening(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Each of WebKit's inspector variables names a port of its own.
void name_inspector_servers() {
  for (const char* name : remote_inspector_variables) {
    const std::uint16_t port = unused_port();
    run.inspector_ports.push_back(port);
    ::setenv(name, ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
  }
}

// Once the page has run, WebKit would have opened any inspector server it was told of.
void check_no_inspector_server() {
  for (std::size_t i = 0; i < run.inspector_ports.size(); ++i) {
    const std::string name = remote_inspector_variables.at(i);
    check(!listening(run.inspector_ports[i]), "no inspector server on the port " + name + " named");
    check(std::getenv(name.c_str()) == nullptr, name + " gone from the environment");
  }
}

void finish() {
  if (run.finished) return;
  run.finished = true;
  if (run.second_pid != 0 && !run.second_exited) kill(run.second_pid, SIGKILL);
  for (const auto& label : run.shell->window_labels()) (void)run.shell->destroy(label);
  run.shell->quit();
}

json::Value payload_of(const CommandCall& call) {
  const auto* text = std::get_if<JsonText>(&call.payload);
  if (text == nullptr) return {};
  auto value = json::parse_value(text->text);
  return value ? std::move(*value) : json::Value{};
}

std::string member_text(const json::Value& value, std::string_view key) {
  const json::Value* found = value.find(key);
  return found != nullptr ? json::to_json(*found).value_or("<unwritable>") : "<missing>";
}

void screenshot(const std::string& name) {
  std::filesystem::create_directories(run.artifacts);
  const std::string path = (run.artifacts / name).string();
  const gchar* argv[] = {"import", "-window", "root", path.c_str(), nullptr};
  gint wait_status = 0;
  const gboolean spawned = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                                        nullptr, nullptr, nullptr, &wait_status, nullptr);
  check(spawned && g_spawn_check_wait_status(wait_status, nullptr) && std::filesystem::exists(path) &&
            std::filesystem::file_size(path) > 0,
        "screenshot saved as " + path);
}

// A picture waiting for the windows to paint, and what follows it.
struct PaintedPicture {
  std::string name;
  std::function<void()> then;
  int windows_left = 0;
};

gboolean take_painted_picture(gpointer data) {
  auto* picture = static_cast<PaintedPicture*>(data);
  gdk_display_sync(gdk_display_get_default());
  screenshot(picture->name);
  picture->then();
  delete picture;
  return G_SOURCE_REMOVE;
}

// Takes the picture `name` once every window on the screen has painted what
// its page drew before it reported (the pages report after two animation
// frames): each window is drawn again, and the picture waits for every
// window's frame clock to have painted and for the X server to have carried
// out all the drawing asked of it; then `then` runs.
void screenshot_when_painted(std::string name, std::function<void()> then) {
  struct Painting {
    PaintedPicture* picture;
    GdkFrameClock* clock;
    gulong handler = 0;
  };
  auto* picture = new PaintedPicture{std::move(name), std::move(then)};
  std::vector<GtkWidget*> windows;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next)
    if (gtk_widget_get_mapped(GTK_WIDGET(item->data))) windows.push_back(GTK_WIDGET(item->data));
  g_list_free(toplevels);
  picture->windows_left = static_cast<int>(windows.size());
  if (windows.empty()) {
    take_painted_picture(picture);
    return;
  }
  for (GtkWidget* window : windows) {
    auto* painting = new Painting{picture, gtk_widget_get_frame_clock(window)};
    painting->handler = g_signal_connect(painting->clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                                           auto* painted = static_cast<Painting*>(data);
                                           g_signal_handler_disconnect(painted->clock, painted->handler);
                                           PaintedPicture* waiting = painted->picture;
                                           delete painted;
                                           // Outside the frame clock's signal: the picture's program runs to its end.
                                           if (--waiting->windows_left == 0) g_idle_add(take_painted_picture, waiting);
                                         }),
                                         painting);
    gtk_widget_queue_draw(window);
  }
}

void on_second_exit(GPid pid, gint wait_status, gpointer) {
  run.second_exited = true;
  check(g_spawn_check_wait_status(wait_status, nullptr) != FALSE, "second start handed over and ended with status 0");
  g_spawn_close_pid(pid);
}

void finish_when_done() {
  if (run.opened_report && run.forgotten) finish();
}

void start_second_instance() {
  const gchar* argv[] = {run.self.c_str(), second_start_flag, "--ignored", "notes.txt", run.sent_name.c_str(), nullptr};
  const gboolean spawned = g_spawn_async(run.second_cwd.c_str(), const_cast<gchar**>(argv), nullptr,
                                         G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &run.second_pid, nullptr);
  check(spawned != FALSE, "second start launched");
  if (spawned)
    g_child_watch_add(run.second_pid, on_second_exit, nullptr);
  else
    finish();
}

void bind_reports(Dispatcher& dispatcher) {
  // The main page's first report: what its commands answered.
  dispatcher.bind("whoami", [](CommandCall call) {
    run.main_report = true;
    check_no_inspector_server();
    const json::Value report = payload_of(call);
    check(call.window_label == "main", "main report from main");
    const json::Value* state = report.find("state");
    check(state != nullptr && member_text(*state, "configured") == "true" &&
              member_text(*state, "personal") == "true" && member_text(*state, "view_supported") == "true",
          "state answered from the page " + member_text(report, "state"));
    check(report.find("strength") != nullptr && member_text(*report.find("strength"), "ok") == "true",
          "password_strength answered " + member_text(report, "strength"));
    check(member_text(report, "missing") == "\"command password_strength missing required key inputs\"",
          "missing argument refused with its text");
    check(member_text(report, "pending") == "[]", "nothing pending at start");
    const json::Value* viewed = report.find("viewed");
    check(viewed != nullptr && member_text(*viewed, "kind") == "\"io\"",
          "view_open of a missing file ran to the file " + member_text(report, "viewed"));
    check(member_text(report, "progress").find("verifying:") != std::string::npos,
          "open-progress events during the open " + member_text(report, "progress"));
    call.responder.value("null");
    screenshot_when_painted("program-main.png", start_second_instance);
  });
  // The main page's second report: what take_pending gave after "open-file".
  dispatcher.bind("account", [](CommandCall call) {
    run.forwarded = true;
    const std::string expected = "[" + json_quote(run.second_cwd + "/" + run.sent_name) + "]";
    check(member_text(payload_of(call), "taken") == expected,
          "take_pending gave the forwarded file " + member_text(payload_of(call), "taken"));
    call.responder.value("null");
  });
  // The main page's third report: the view_open of the forwarded file.
  dispatcher.bind("requests", [](CommandCall call) {
    run.opened_report = true;
    const json::Value report = payload_of(call);
    check(member_text(report, "opened") == "{\"ok\":null}", "view_open answered null " + member_text(report, "opened"));
    const std::string progress = member_text(report, "progress");
    check(progress.find("verifying:") != std::string::npos && progress.find("decrypting:") != std::string::npos,
          "open-progress events of the view " + progress);
    call.responder.value("null");
    finish_when_done();
  });
  // The viewer page's report, before it closes its window.
  dispatcher.bind("view_save", [](CommandCall call) {
    run.viewer_report = true;
    const std::string label = "view-1";
    check(call.window_label == label, "viewer report from " + label);
    const json::Value payload = payload_of(call);
    const json::Value* report = payload.find("report");
    check(report != nullptr, "viewer report " + json::to_json(payload).value_or("<unwritable>"));
    if (report != nullptr) {
      check(member_text(*report->find("info"), "file_name") == "\"plan.txt\"",
            "view_info answered the file name " + member_text(*report, "info"));
      const std::string width = member_text(*report, "width");
      const std::string height = member_text(*report, "height");
      check(width == "600", "page drawn 600 pixels wide");
      check(member_text(*report, "bytes") ==
                std::to_string(8 + 600 * std::stoull(height == "<missing>" ? "0" : height) * 4),
            "page answer is 8 + width x height x 4 bytes");
      check(member_text(*report, "refusal") == "\"Command state not allowed by ACL\"",
            "the viewer may not call a main-window command");
    }
    check(run.protection->protected_labels == std::vector<std::string>{label}, "the viewer window was protected");
    // The page closes its window once answered: the answer waits for the picture.
    run.viewer_reply.emplace(std::move(call.responder));
    screenshot_when_painted("program-viewer.png", [] {
      run.viewer_reply->value("null");
      run.viewer_reply.reset();
    });
  });
}

// A second start must hand its arguments to the first, never run alone.
void watch_command_line(const std::vector<std::string>& args, bool remote) {
  if (remote || args.size() < 2 || args[1] != second_start_flag) return;
  std::fprintf(stderr, "FAIL second start was not handed to the first\n");
  run.failures.emplace_back("second start ran alone");
  run.shell->quit();
}

gboolean on_timeout(gpointer) {
  check(false, "finished within " + std::to_string(timeout_seconds) + " seconds (main report " +
                   (run.main_report ? "yes" : "no") + ", forwarded " + (run.forwarded ? "yes" : "no") + ", opened " +
                   (run.opened_report ? "yes" : "no") + ", viewer report " + (run.viewer_report ? "yes" : "no") + ")");
  finish();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tuq-shell-program-test ARTIFACT-FOLDER\n");
    return 2;
  }
  const bool second_start = std::string(argv[1]) == second_start_flag;
  if (!second_start) run.artifacts = argv[1];
  // Before the test service starts its threads: the environment has no lock.
  if (!second_start) name_inspector_servers();

  run.self = std::filesystem::absolute(argv[0]).string();
  gchar* home = g_dir_make_tmp("tuq-program-home-XXXXXX", nullptr);
  const std::filesystem::path folder = home;
  g_free(home);
  const std::filesystem::path config = folder / "config.toml";
  client::testing::MemoryKeychain keychain;
  std::unique_ptr<test::TestService> service;
  if (!second_start) {
    // The program's account, and a sender who sends it a view-only file.
    service = std::make_unique<test::TestService>();
    auto viewer_account =
        testing::sign_up_by_email(*service, {config, folder / "session.json"}, keychain.keychain, "bob@example.org");
    client::testing::MemoryKeychain sender_keychain;
    std::filesystem::create_directories(folder / "ana" / "sent");
    auto sender = testing::sign_up_by_email(*service, {folder / "ana" / "config.toml", folder / "ana" / "session.json"},
                                            sender_keychain.keychain, "ana@example.org");
    if (!viewer_account || !sender) {
      std::fprintf(stderr, "FAIL accounts: %s\n", (!viewer_account ? viewer_account.error() : sender.error()).c_str());
      return 1;
    }
    run.second_cwd = (folder / "ana" / "sent").string();
    run.sent_name = "report.TUQ";
    auto sent = testing::send_file(sender->client, "bob@example.org", true,
                                   "Quarterly plan\n\nOnly to look at, never to keep.\n",
                                   folder / "ana" / "sent" / run.sent_name);
    if (!sent) {
      std::fprintf(stderr, "FAIL sending: %s\n", sent.error().c_str());
      return 1;
    }
  }
  TestContentProtection protection;
  run.protection = &protection;
  auto program = desktop::Program::start({
      .config = config,
      .keystore = keychain.keychain,
      .confirm_presence = [](std::string_view) -> std::expected<void, client::ClientError> { return {}; },
      .pages = program_test_assets(),
      .application_id = application_id,
      .single_instance = true,
      .protection = &protection,
      .watch_command_line = watch_command_line,
  });
  if (!program) {
    std::fprintf(stderr, "FAIL starting the program: %s\n", program.error().message.c_str());
    return program.error().exit_status;
  }
  gtk::GtkShell& shell = (*program)->shell();
  run.shell = &shell;
  viewer::Views& views = (*program)->views();
  run.views = &views;
  bind_reports((*program)->dispatcher());
  shell.add_destroy_listener([&](const std::string& label) {
    if (label == "view-1" && !run.finished) {
      auto gone = views.get_for_window(1, label);
      run.forgotten = !gone && gone.error().detail() == "this view has been closed";
      check(run.forgotten, "closing the viewer window forgot its view");
      finish_when_done();
    }
  });
  if (!second_start) g_timeout_add_seconds(timeout_seconds, on_timeout, nullptr);

  const int status = second_start ? (*program)->run(argc, argv) : (*program)->run(1, argv);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  if (second_start) return status;
  if (!run.finished) check(false, "the event loop ended before the test finished");
  check(run.main_report && run.forwarded && run.opened_report && run.viewer_report && run.forgotten, "every step ran");
  std::fprintf(stderr, "%s\n", run.failures.empty() ? "program test passed" : "program test FAILED");
  std::fflush(nullptr);
  // The open's worker may still be finishing; nothing is left to write.
  std::_Exit(run.failures.empty() ? 0 : 1);
}
