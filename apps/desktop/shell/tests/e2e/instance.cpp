#include "instance.hpp"

#include <glib.h>
#include <gtk/gtk.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "client/memory_credential_store.hpp"
#include "tuq/app/app.hpp"
#include "tuq/client/unfinished_work.hpp"
#include "tuq/shell/assets.hpp"
#include "tuq/shell/context.hpp"
#include "tuq/shell/dispatcher.hpp"
#include "tuq/shell/forwarding.hpp"
#include "tuq/shell/frame.hpp"
#include "tuq/shell/gtk/shell.hpp"
#include "tuq/shell/viewer_window.hpp"
#include "tuq/shell/worker_pool.hpp"
#include "tuq/viewer/views.hpp"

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

// The test's lines, until its end of input; then the program quits.
void serve_test(PreparedDialogs& dialogs, Pending& pending, gtk::GtkShell& shell) {
  std::string line;
  for (unsigned long count = 1; std::getline(std::cin, line); ++count) {
    if (line.starts_with("dialog ")) {
      dialogs.prepare(line.substr(7));
    } else if (line.starts_with("hand ")) {
      // As a later start of the program hands its file over.
      const std::vector<std::string> arguments{"tuq-desktop", line.substr(5)};
      on_main_loop([&] { forward_open_files(pending, shell, shell, arguments, ""); });
    } else if (line == "scheme dark" || line == "scheme light") {
      const gboolean dark = line == "scheme dark" ? TRUE : FALSE;
      on_main_loop(
          [dark] { g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr); });
    } else {
      std::fprintf(stderr, "e2e instance: unknown line \"%s\"\n", line.c_str());
    }
    std::printf("e2e-ack %lu\n", count);
    std::fflush(stdout);
  }
  on_main_loop([&shell] { shell.quit(); });
}

}  // namespace

int run_instance(const fs::path& config) {
  // No update check that would leave this computer.
  fs::create_directories(config.parent_path());
  std::ofstream(config.parent_path() / "desktop.json") << "{\"check_updates\": false}\n";

  client::testing::MemoryKeychain keychain;
  auto loaded = app::load_app_files(config, keychain.keychain);
  if (!loaded) {
    std::fprintf(stderr, "e2e instance: loading the program's state: %s\n", loaded.error().message.c_str());
    return 1;
  }
  auto prompt = std::make_shared<ShellPresencePrompt>(
      [](std::string_view) -> std::expected<void, client::ClientError> { return {}; });
  std::unique_ptr<app::App> application = app::new_app(std::move(*loaded), prompt);
  Pending pending;
  PendingUpdate pending_update;
  viewer::Views views;

  auto built = build_shell_context_on_thread(embedded_assets(), nullptr, 32, nullptr);
  if (!built) return 101;
  auto context = std::make_shared<const ShellContext>(std::move(*built));
  Dispatcher dispatcher;
  gtk::ShellOptions options;
  options.application_id = application_id;
  options.single_instance = false;
  options.allow_automation = true;
  options.stop_work = [&application] { app::cancel_current_open(*application); };
  gtk::GtkShell* shell_ptr = nullptr;
  options.on_command_line = [&](std::vector<std::string> args, std::string cwd, bool remote) {
    if (!remote) prompt->attach(*shell_ptr);
    forward_open_files(pending, *shell_ptr, *shell_ptr, args, cwd);
  };
  gtk::GtkShell shell(context, dispatcher, std::move(options));
  shell_ptr = &shell;
  PreparedDialogs dialogs;
  QuietOpener opener;
  TestContentProtection protection;
  WorkerPool pool;
  CommandEnv env{*application, pending, pending_update, views, shell, shell, opener, dialogs, protection};
  dispatcher.attach(env, pool);
  shell.add_destroy_listener([&views](const std::string& label) { forget_closed_view(views, label); });

  std::thread test(serve_test, std::ref(dialogs), std::ref(pending), std::ref(shell));
  test.detach();  // it may be reading a line when the program quits
  char name[] = "tuq-shell-e2e-test";
  char* argv[] = {name, nullptr};
  const int status = shell.run(1, argv);
  tuq::client::discard_unfinished_work();
  std::fflush(nullptr);
  // Commands that write nothing may still be running on the worker pool.
  std::_Exit(status);
}

}  // namespace tuq::e2e
