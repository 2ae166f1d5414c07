// A real window under a virtual display: the main window loads its page from
// the page scheme, its script reaches a native command, the policy refuses an
// inline script, a viewer window is refused a main-only command, events reach
// the page and a second start hands its file to this one.
//
// tuq-shell-window-test SCREENSHOT.png
#include <glib.h>
#include <glib/gstdio.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tuq/shell/context.hpp"
#include "tuq/shell/dispatcher.hpp"
#include "tuq/shell/gtk/shell.hpp"

namespace tuq::shell {
AssetTable window_test_assets();
}

namespace {

using namespace tuq::shell;

constexpr const char* application_id = "org.tuq.desktop.WindowTest";
constexpr const char* second_start_flag = "--second-start";
constexpr int timeout_seconds = 40;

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
  GPid second_pid = 0;
  bool finished = false;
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
  for (const auto& label : run.shell->window_labels()) (void)run.shell->destroy(label);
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
  const gboolean spawned =
      g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                   nullptr, nullptr, nullptr, &wait_status, &error);
  check(spawned && g_spawn_check_wait_status(wait_status, nullptr), "screenshot taken with import");
  if (error != nullptr) g_error_free(error);
  check(std::filesystem::exists(run.screenshot) && std::filesystem::file_size(run.screenshot) > 0,
        "screenshot saved as " + run.screenshot);
}

void finish_when_forwarding_done() {
  if (!(run.forwarded && run.second_exited && run.event_seen)) return;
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

void on_second_exit(GPid pid, gint wait_status, gpointer) {
  run.second_exited = true;
  const bool ok = g_spawn_check_wait_status(wait_status, nullptr) != FALSE;
  check(ok, "second start handed over and ended with status 0");
  g_spawn_close_pid(pid);
  if (!ok) {
    finish();
    return;
  }
  finish_when_forwarding_done();
}

void start_second_instance() {
  gchar* dir = g_dir_make_tmp("tuq-window-test-XXXXXX", nullptr);
  run.second_cwd = dir != nullptr ? dir : "/tmp";
  g_free(dir);
  const gchar* argv[] = {run.self.c_str(), second_start_flag, "sub/file.tuq", nullptr};
  GError* error = nullptr;
  const gboolean spawned =
      g_spawn_async(run.second_cwd.c_str(), const_cast<gchar**>(argv), nullptr,
                    G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &run.second_pid, &error);
  check(spawned != FALSE, "second start launched");
  if (error != nullptr) g_error_free(error);
  if (spawned) {
    g_child_watch_add(run.second_pid, on_second_exit, nullptr);
  } else {
    finish();
  }
}

void bind_probe_commands(Dispatcher& dispatcher) {
  // The native test command: echoes its arguments and names the caller,
  // answering from a thread of its own as the asynchronous commands do.
  dispatcher.bind("state", [](CommandCall call) {
    std::thread([call = std::move(call)]() mutable {
      call.responder.value("{\"echo\":" + payload_text(call) +
                           ",\"window\":" + json_quote(call.window_label) + "}");
    }).detach();
  });
  // The main page's report.
  dispatcher.bind("status", [](CommandCall call) {
    run.main_report = true;
    check(payload_text(call) ==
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
    finish_when_forwarding_done();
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
                   (run.main_report ? "yes" : "no") + ", viewer report " +
                   (run.viewer_report ? "yes" : "no") + ", forwarded " +
                   (run.forwarded ? "yes" : "no") + ")");
  finish();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  const bool second_start = argc > 1 && std::string(argv[1]) == second_start_flag;
  if (argc < 2) {
    std::fprintf(stderr, "usage: tuq-shell-window-test SCREENSHOT.png\n");
    return 2;
  }
  run.self = argv[0];
  if (!second_start) run.screenshot = argv[1];

  auto built = build_shell_context_on_thread(window_test_assets(), nullptr, 32, nullptr);
  if (!built) return 101;
  auto context = std::make_shared<const ShellContext>(std::move(*built));
  Dispatcher dispatcher;
  bind_probe_commands(dispatcher);

  gtk::ShellOptions options;
  options.application_id = application_id;
  options.single_instance = true;
  options.on_command_line = on_command_line;
  gtk::GtkShell shell(context, dispatcher, std::move(options));
  run.shell = &shell;
  shell.add_destroy_listener([](const std::string& label) { run.destroyed.push_back(label); });
  if (!second_start) g_timeout_add_seconds(timeout_seconds, on_timeout, nullptr);

  // GApplication parses no options of ours; hand it only the program name
  // in the first instance so that the screenshot path is no file argument.
  int status = second_start ? shell.run(argc, argv) : shell.run(1, argv);
  if (second_start) return status;
  if (!run.finished) check(false, "the event loop ended before the test finished");
  std::fprintf(stderr, "%s\n", run.failures.empty() ? "window test passed" : "window test FAILED");
  return run.failures.empty() ? 0 : 1;
}
