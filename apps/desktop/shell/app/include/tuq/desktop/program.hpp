#pragma once

// The program put together once, for tuq-desktop and for every test program
// that starts it: the application object loaded from the state files beside
// the configuration, the shell's context built on its own thread, the GTK
// shell with the command dispatcher and its worker pool, the forwarding of
// files from later starts, the viewer windows' listener, and the way out.
// Quitting stops the work at once; however the loop ends, what an unfinished
// open or send left is discarded before the process ends or restarts into an
// installed update.
//
// Only what a test must put in place of the real thing is an option; left
// as it is, each option is what tuq-desktop uses.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tuq/app/app.hpp"
#include "tuq/client/keys/keychain.hpp"
#include "tuq/shell/assets.hpp"
#include "tuq/shell/dispatcher.hpp"
#include "tuq/shell/forwarding.hpp"
#include "tuq/shell/frame.hpp"
#include "tuq/shell/gtk/shell.hpp"
#include "tuq/shell/platform.hpp"
#include "tuq/shell/updater/install_update.hpp"
#include "tuq/shell/worker_pool.hpp"
#include "tuq/viewer/views.hpp"

namespace tuq::desktop {

struct ProgramOptions {
  // The configuration file; nullopt: where the environment says.
  std::optional<std::filesystem::path> config{};
  // nullptr: the desktop's keychain.
  std::shared_ptr<client::KeyStore> keystore{};
  // Empty: the operating system's own presence prompt.
  shell::ShellPresencePrompt::Confirm confirm_presence{};
  // nullopt: the program's own pages.
  std::optional<shell::AssetTable> pages{};
  // Empty: the built-in identifier.
  std::string application_id{};
  // nullopt: one instance, unless a configuration of its own (TUQ_CONFIG)
  // lets this one run beside the others.
  std::optional<bool> single_instance{};
  // A WebDriver session may drive the windows (gtk::ShellOptions), through
  // the remote inspector the environment names; without it the start removes
  // the inspector variables from the environment (tuq/shell/process.hpp).
  bool allow_automation = false;
  // nullopt: the shell's own bound.
  std::optional<std::chrono::seconds> page_again_at_once{};
  // Empty: the program's own updater.
  std::function<shell::updater::UpdaterServices()> updater{};
  // nullopt: the update endpoint and release key built into the program.
  std::optional<app::UpdateSource> update_source{};
  // nullptr: the desktop's own; each outlives the program.
  shell::Opener* opener = nullptr;
  shell::ContentProtection* protection = nullptr;
  shell::FileDialogs* dialogs = nullptr;
  // Shown each start's arguments, on the main thread, before the program
  // hands its files on.
  std::function<void(const std::vector<std::string>& args, bool remote)> watch_command_line{};
};

struct ProgramError {
  std::string message;  // the line the program says on its way out
  int exit_status;
};

class Program {
 public:
  static std::expected<std::unique_ptr<Program>, ProgramError> start(ProgramOptions options);

  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Runs the event loop until the last window is gone or an end signal
  // arrived, and the work that writes files has ended; then starts the
  // installed version if the loop ended for a restart, and discards what
  // unfinished work left. The exit status.
  int run(int argc, char** argv);

  shell::gtk::GtkShell& shell() noexcept { return *shell_; }
  // A handler bound before run replaces a command's body.
  shell::Dispatcher& dispatcher() noexcept { return dispatcher_; }
  app::App& app() noexcept { return *app_; }
  shell::Pending& pending() noexcept { return pending_; }
  shell::PendingUpdate& pending_update() noexcept { return *pending_update_; }
  viewer::Views& views() noexcept { return views_; }

 private:
  Program() = default;

  std::shared_ptr<shell::ShellPresencePrompt> prompt_;
  std::unique_ptr<app::App> app_;
  shell::Pending pending_;
  std::optional<shell::PendingUpdate> pending_update_;
  viewer::Views views_;
  shell::Dispatcher dispatcher_;
  std::optional<shell::gtk::GtkShell> shell_;
  shell::gtk::GioOpener own_opener_;
  shell::LinuxContentProtection own_protection_;
  std::optional<shell::CommandEnv> env_;
  // Last, so that it goes first: its workers run commands against the rest.
  std::optional<shell::WorkerPool> pool_;
};

}  // namespace tuq::desktop
