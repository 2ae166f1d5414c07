// The program's shell under a virtual display, wired as tuq-desktop wires it
// (application object, dispatcher with the command bodies, worker pool,
// forwarding, presence events, viewer windows) but with the test protection
// layer and an in-memory keychain: the main page calls synchronous commands
// and an open whose progress and presence events it receives, a second start
// hands a protected file over, and a viewer window draws a page and closes,
// which forgets its view. Screenshots of both windows go to the folder given.
//
// tuq-shell-program-test ARTIFACT-FOLDER
#include <glib.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/memory_credential_store.hpp"
#include "protocol/test_service.hpp"
#include "tuq/app/app.hpp"
#include "tuq/client/config_file.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/json/value.hpp"
#include "tuq/shell/context.hpp"
#include "tuq/shell/dispatcher.hpp"
#include "tuq/shell/forwarding.hpp"
#include "tuq/shell/frame.hpp"
#include "tuq/shell/gtk/shell.hpp"
#include "tuq/shell/viewer_window.hpp"
#include "tuq/shell/worker_pool.hpp"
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
  std::string second_cwd;
  std::vector<std::string> failures;
  std::uint64_t view_id = 0;
  bool main_report = false;
  bool forwarded = false;
  bool viewer_report = false;
  GPid second_pid = 0;
  bool second_exited = false;
  bool finished = false;
};

Run run;

void check(bool ok, const std::string& what) {
  std::fprintf(stderr, "%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  if (!ok) run.failures.push_back(what);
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
  return found != nullptr ? json::to_json(*found) : "<missing>";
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

void on_second_exit(GPid pid, gint wait_status, gpointer) {
  run.second_exited = true;
  check(g_spawn_check_wait_status(wait_status, nullptr) != FALSE, "second start handed over and ended with status 0");
  g_spawn_close_pid(pid);
}

void start_second_instance() {
  gchar* dir = g_dir_make_tmp("tuq-program-test-XXXXXX", nullptr);
  run.second_cwd = dir != nullptr ? dir : "/tmp";
  g_free(dir);
  const gchar* argv[] = {run.self.c_str(), second_start_flag, "--ignored", "notes.txt", "sub/report.TUQ", nullptr};
  const gboolean spawned = g_spawn_async(run.second_cwd.c_str(), const_cast<gchar**>(argv), nullptr,
                                         G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &run.second_pid, nullptr);
  check(spawned != FALSE, "second start launched");
  if (spawned) g_child_watch_add(run.second_pid, on_second_exit, nullptr);
  else finish();
}

// A text view as view_open registers it once the file is decrypted, and its window.
void open_viewer() {
  const std::string_view text = "Quarterly plan\n\nOnly to look at, never to keep.\n";
  crypto::WipingBytes bytes(text.begin(), text.end());
  auto document = viewer::open_view_document(std::move(bytes), viewer::DocumentKind::Text);
  check(document.has_value(), "text document opened");
  if (!document) return finish();
  auto session = viewer::new_view_session(std::move(*document), {"bob@example.org", "2026-12-15 10:00 UTC"},
                                          "00112233445566778899aabbccddeeff", "/files/plan.tuq", "plan.txt", "Ana");
  check(session.has_value(), "view session made");
  if (!session) return finish();
  run.view_id = run.views->insert(std::move(*session));
  auto opened = open_view_window(*run.shell, *run.protection, run.view_id, "plan.txt");
  check(opened.has_value(), "viewer window opened" + (opened ? std::string() : ": " + opened.error().message));
  if (!opened) finish();
}

void bind_reports(Dispatcher& dispatcher) {
  // The main page's first report: what its commands answered.
  dispatcher.bind("whoami", [](CommandCall call) {
    run.main_report = true;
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
    check(viewed != nullptr && member_text(*viewed, "kind") != "\"not_configured\"",
          "view_open ran to the file " + member_text(report, "viewed"));
    check(member_text(report, "presence") == "[\"true\",\"false\"]",
          "presence events around the confirmation " + member_text(report, "presence"));
    check(member_text(report, "progress").find("verifying:") != std::string::npos,
          "open-progress events during the open " + member_text(report, "progress"));
    call.responder.value("null");
    screenshot("program-main.png");
    start_second_instance();
  });
  // The main page's second report: what take_pending gave after "open-file".
  dispatcher.bind("account", [](CommandCall call) {
    run.forwarded = true;
    const std::string expected = "[" + json_quote(run.second_cwd + "/sub/report.TUQ") + "]";
    check(member_text(payload_of(call), "taken") == expected,
          "take_pending gave the forwarded file " + member_text(payload_of(call), "taken"));
    call.responder.value("null");
    open_viewer();
  });
  // The viewer page's report, before it closes its window.
  dispatcher.bind("view_save", [](CommandCall call) {
    run.viewer_report = true;
    const std::string label = "view-" + std::to_string(run.view_id);
    check(call.window_label == label, "viewer report from " + label);
    const json::Value payload = payload_of(call);
    const json::Value* report = payload.find("report");
    check(report != nullptr, "viewer report " + json::to_json(payload));
    if (report != nullptr) {
      check(member_text(*report->find("info"), "file_name") == "\"plan.txt\"", "view_info answered the file name");
      const std::string width = member_text(*report, "width");
      const std::string height = member_text(*report, "height");
      check(width == "600", "page drawn 600 pixels wide");
      check(member_text(*report, "bytes") == std::to_string(8 + 600 * std::stoull(height == "<missing>" ? "0" : height) * 4),
            "page answer is 8 + width x height x 4 bytes");
      check(member_text(*report, "refusal") == "\"Command state not allowed by ACL\"",
            "the viewer may not call a main-window command");
    }
    check(run.protection->protected_labels == std::vector<std::string>{label}, "the viewer window was protected");
    screenshot("program-viewer.png");
    call.responder.value("null");
  });
}

void on_command_line(Pending& pending, ShellPresencePrompt& prompt, std::vector<std::string> args, std::string cwd,
                     bool remote) {
  if (!remote && args.size() > 1 && args[1] == second_start_flag) {
    std::fprintf(stderr, "FAIL second start was not handed to the first\n");
    run.failures.emplace_back("second start ran alone");
    run.shell->quit();
    return;
  }
  if (!remote) prompt.attach(*run.shell);
  forward_open_files(pending, *run.shell, *run.shell, args, cwd);
}

gboolean on_timeout(gpointer) {
  check(false, "finished within " + std::to_string(timeout_seconds) + " seconds (main report " +
                   (run.main_report ? "yes" : "no") + ", forwarded " + (run.forwarded ? "yes" : "no") +
                   ", viewer report " + (run.viewer_report ? "yes" : "no") + ")");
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
  run.self = argv[0];
  if (!second_start) run.artifacts = argv[1];

  // A personal account's configuration in a folder of its own; its keys
  // are not needed, since the open stops at the missing file.
  gchar* home = g_dir_make_tmp("tuq-program-home-XXXXXX", nullptr);
  const std::filesystem::path config = std::filesystem::path(home) / "config.toml";
  g_free(home);
  if (!second_start) {
    client::ClientConfig personal;
    personal.service_url = "https://service.example:8443";
    personal.registry_key = json::hex_encode(test::test_registry_fingerprint().view());
    personal.registry_public = json::hex_encode(test::test_service_keys().registry_key.public_key().encoded());
    personal.org_id = "u.0123456789abcdef";
    personal.idp_issuer = "tuq:email";
    personal.idp_client_id = "tuq-desktop";
    personal.account = client::AccountConfig{"bob@example.org",
                                             "keychain:u.0123456789abcdef/00112233445566778899aabbccddeeff",
                                             "ffeeddccbbaa99887766554433221100"};
    if (!client::save_config(personal, config)) return 2;
  }
  client::testing::MemoryKeychain keychain;
  auto loaded = app::load_app_files(config, keychain.keychain);
  if (!loaded) return 2;
  auto prompt = std::make_shared<ShellPresencePrompt>(
      [](std::string_view) -> std::expected<void, client::ClientError> { return {}; });
  std::unique_ptr<app::App> app = app::new_app(std::move(*loaded), prompt);
  Pending pending;
  PendingUpdate pending_update;
  viewer::Views views;
  run.views = &views;

  auto built = build_shell_context_on_thread(program_test_assets(), nullptr, 32, nullptr);
  if (!built) return 101;
  auto context = std::make_shared<const ShellContext>(std::move(*built));
  Dispatcher dispatcher;
  bind_reports(dispatcher);
  gtk::ShellOptions options;
  options.application_id = application_id;
  options.single_instance = true;
  options.on_command_line = [&](std::vector<std::string> args, std::string cwd, bool remote) {
    on_command_line(pending, *prompt, std::move(args), std::move(cwd), remote);
  };
  gtk::GtkShell shell(context, dispatcher, std::move(options));
  run.shell = &shell;
  gtk::GtkFileDialogs dialogs;
  gtk::GioOpener opener;
  TestContentProtection protection;
  run.protection = &protection;
  WorkerPool pool;
  CommandEnv env{*app, pending, pending_update, views, shell, shell, opener, dialogs, protection};
  dispatcher.attach(env, pool);
  bool forgotten = false;
  shell.add_destroy_listener([&](const std::string& label) {
    forget_closed_view(views, label);
    if (run.view_id != 0 && label == "view-" + std::to_string(run.view_id)) {
      auto gone = views.get_for_window(run.view_id, label);
      forgotten = !gone && gone.error().detail() == "this view has been closed";
      check(forgotten, "closing the viewer window forgot its view");
      finish();
    }
  });
  if (!second_start) g_timeout_add_seconds(timeout_seconds, on_timeout, nullptr);

  const int status = second_start ? shell.run(argc, argv) : shell.run(1, argv);
  std::error_code ignored;
  std::filesystem::remove_all(config.parent_path(), ignored);
  if (second_start) return status;
  if (!run.finished) check(false, "the event loop ended before the test finished");
  check(run.main_report && run.forwarded && run.viewer_report && forgotten, "every step ran");
  std::fprintf(stderr, "%s\n", run.failures.empty() ? "program test passed" : "program test FAILED");
  std::fflush(nullptr);
  // The open's worker may still be finishing; nothing is left to write.
  std::_Exit(run.failures.empty() ? 0 : 1);
}
