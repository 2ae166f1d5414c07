#include "tuq/desktop/program.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "tuq/client/files/unfinished_work.hpp"
#include "tuq/shell/context.hpp"
#include "tuq/shell/updater/install_update.hpp"
#include "tuq/shell/process.hpp"
#include "tuq/shell/viewer_window.hpp"

namespace tuq::desktop {

namespace {

// What the last run's "Finish and quit" could not finish, beside the
// configuration file.
std::filesystem::path quit_outcome_path(const client::ConfigPaths& paths) {
  return paths.config.parent_path() / shell::updater::quit_outcome_file_name;
}

std::expected<shell::RgbaImage, std::string> load_program_icon(const shell::AssetTable& assets, std::uint32_t width,
                                                               std::uint32_t height) {
  const auto svg = assets.get("/favicon.svg");
  if (!svg) return std::unexpected(std::string("the program's icon is missing"));
  return shell::gtk::render_svg_icon(*svg, width, height);
}

std::expected<std::shared_ptr<const shell::ShellContext>, ProgramError> built_context(shell::AssetTable pages) {
  const shell::AssetTable& assets = pages;
  const shell::IconLoader icon = [&assets](std::uint32_t w, std::uint32_t h) {
    return load_program_icon(assets, w, h);
  };
  std::string reason;
  auto built = shell::build_shell_context_on_thread(pages, icon, 32, &reason);
  if (!built) {
    if (built.error() == shell::ContextThreadError::thread_not_started) {
      return std::unexpected(
          ProgramError{.message = "unable to create thread with 8MiB stack: " + reason, .exit_status = 101});
    }
    return std::unexpected(
        ProgramError{.message = "Quillora: building the shell's generated context failed", .exit_status = 101});
  }
  return std::make_shared<const shell::ShellContext>(std::move(*built));
}

}  // namespace

std::expected<std::unique_ptr<Program>, ProgramError> Program::start(ProgramOptions options) {
  // A WebDriver session reaches the windows through the inspector server its
  // test program names; every other start leaves none for another user.
  if (!options.allow_automation) shell::forget_remote_inspector_servers();
  // The TLS library initialises itself on first use; there is no provider
  // to install first.
  auto loaded = options.keystore ? app::load_app_files(options.config, std::move(options.keystore))
                                 : app::load_app(options.config);
  if (!loaded) return std::unexpected(ProgramError{.message = "Quillora: " + loaded.error().message, .exit_status = 2});
  std::unique_ptr<Program> program(new Program());
  Program& self = *program;
  self.prompt_ = std::make_shared<shell::ShellPresencePrompt>(std::move(options.confirm_presence));
  self.app_ = app::new_app(std::move(*loaded), self.prompt_);
  if (options.updater) {
    self.pending_update_.emplace(std::move(options.updater));
  } else {
    self.pending_update_.emplace();
  }
  if (options.update_source) self.pending_update_->source = std::move(options.update_source);
  self.pending_update_->not_installed_at_quit = shell::updater::take_quit_outcome(quit_outcome_path(self.app_->paths));

  auto context = built_context(options.pages ? std::move(*options.pages) : shell::embedded_assets());
  if (!context) return std::unexpected(std::move(context.error()));

  shell::gtk::ShellOptions shell_options;
  shell_options.application_id =
      options.application_id.empty() ? (*context)->config.identifier : std::move(options.application_id);
  // With a configuration of its own, an instance runs beside the others.
  shell_options.single_instance = options.single_instance.value_or(std::getenv("TUQ_CONFIG") == nullptr);
  shell_options.allow_automation = options.allow_automation;
  if (options.page_again_at_once) shell_options.page_again_at_once = *options.page_again_at_once;
  // Only the open has a cancel flag; a send is waited for.
  // Quitting stops the work at once: an open waiting on the service is
  // cancelled, and one writing its output stops at its next buffer, with
  // nothing of it left under a name.
  shell_options.stop_work = [&self] {
    app::cancel_every_open(*self.app_);
    client::discard_unfinished_work();
  };
  shell_options.on_command_line = [&self, watch = std::move(options.watch_command_line)](std::vector<std::string> args,
                                                                                         std::string cwd, bool remote) {
    if (watch) watch(args, remote);
    // The first call is this process's own start, once its windows exist:
    // from now on presence confirmations reach the page as events.
    if (!remote) self.prompt_->attach(*self.shell_);
    shell::forward_open_files(self.pending_, *self.shell_, *self.shell_, args, cwd);
  };
  self.shell_.emplace(std::move(*context), self.dispatcher_, std::move(shell_options));

  shell::gtk::GtkShell& shell = *self.shell_;
  // This desktop cannot keep a window out of screen capture, so view-only
  // files are refused before anything of them is decrypted.
  shell::ContentProtection& protection = options.protection != nullptr ? *options.protection : self.own_protection_;
  shell::Opener& opener = options.opener != nullptr ? *options.opener : self.own_opener_;
  shell::FileDialogs& dialogs = options.dialogs != nullptr ? *options.dialogs : shell;
  self.env_.emplace(shell::CommandEnv{.app = *self.app_,
                                      .pending = self.pending_,
                                      .pending_update = *self.pending_update_,
                                      .views = self.views_,
                                      .windows = shell,
                                      .events = shell,
                                      .opener = opener,
                                      .dialogs = dialogs,
                                      .protection = protection});
  self.pool_.emplace();
  self.dispatcher_.attach(*self.env_, *self.pool_);
  shell.add_destroy_listener([&self](const std::string& label) { shell::forget_closed_view(self.views_, label); });
  return program;
}

Program::~Program() = default;

int Program::run(int argc, char** argv) {
  const int status = shell_->run(argc, argv);
  // Discarded first: the installed version takes this process's place, and
  // nothing of this one runs after it.
  client::discard_unfinished_work();
  if (shell_->ended_for_restart() && !pending_update_->install.restart())
    std::fprintf(stderr, "warning: a restart was asked with no update installed\n");
  // "Finish and quit" waited for an install that failed: no window is left
  // to say so, so it is said here and again at the next start.
  const auto failure = pending_update_->install.last_failure();
  if (shell_->waited_for_install() && !pending_update_->install.installed_version() && failure) {
    const auto offer = pending_update_->offer.with([](const std::optional<app::UpdateOffer>& held) { return held; });
    const std::string text = shell::updater::quit_outcome_text(offer ? offer->version : "", *failure);
    std::fprintf(stderr, "Quillora: %s\n", text.c_str());
    shell::updater::keep_quit_outcome(quit_outcome_path(app_->paths), text);
  }
  return status;
}

}  // namespace tuq::desktop
