// tuq-desktop: loads the application object from the state files beside the
// configuration, builds the shell's context on its own thread, then runs the
// GTK shell with the command dispatcher, the forwarding of files and the
// viewer windows' listener. However the loop ends, the work that writes files
// was stopped and waited for, and what an unfinished one left is discarded
// before the process ends or restarts into an installed update.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "tuq/app/app.hpp"
#include "tuq/client/unfinished_work.hpp"
#include "tuq/shell/context.hpp"
#include "tuq/shell/dispatcher.hpp"
#include "tuq/shell/forwarding.hpp"
#include "tuq/shell/frame.hpp"
#include "tuq/shell/gtk/shell.hpp"
#include "tuq/shell/process.hpp"
#include "tuq/shell/viewer_window.hpp"
#include "tuq/shell/worker_pool.hpp"
#include "tuq/viewer/views.hpp"

namespace {

std::expected<tuq::shell::RgbaImage, std::string> load_program_icon(const tuq::shell::AssetTable& assets,
                                                                    std::uint32_t width, std::uint32_t height) {
  const auto svg = assets.get("/favicon.svg");
  if (!svg) return std::unexpected(std::string("the program's icon is missing"));
  return tuq::shell::gtk::render_svg_icon(*svg, width, height);
}

int run_desktop_app(int argc, char** argv) {
  using namespace tuq::shell;
  // Before anything secret is in memory.
  if (auto kept = keep_memory_out_of_core_dumps(); !kept) {
    std::fprintf(stderr, "Quillora: %s\n", kept.error().message.c_str());
    return 2;
  }
  // The TLS library initialises itself on first use; there is no provider
  // to install first.
  auto loaded = tuq::app::load_app();
  if (!loaded) {
    std::fprintf(stderr, "Quillora: %s\n", loaded.error().message.c_str());
    return 2;
  }
  auto prompt = std::make_shared<ShellPresencePrompt>();
  std::unique_ptr<tuq::app::App> app = tuq::app::new_app(std::move(*loaded), prompt);

  Pending pending;
  PendingUpdate pending_update;
  tuq::viewer::Views views;

  const AssetTable assets = embedded_assets();
  const IconLoader icon = [&assets](std::uint32_t w, std::uint32_t h) { return load_program_icon(assets, w, h); };
  std::string reason;
  auto built = build_shell_context_on_thread(assets, icon, 32, &reason);
  if (!built) {
    if (built.error() == ContextThreadError::thread_not_started) {
      std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", reason.c_str());
    } else {
      std::fprintf(stderr, "Quillora: building the shell's generated context failed\n");
    }
    return 101;
  }
  auto context = std::make_shared<const ShellContext>(std::move(*built));

  Dispatcher dispatcher;
  gtk::ShellOptions options;
  options.application_id = context->config.identifier;
  // With a configuration of its own, an instance runs beside the others.
  options.single_instance = std::getenv("TUQ_CONFIG") == nullptr;
  // Only the open has a cancel flag; a send is waited for.
  // Quitting stops the work at once: an open waiting on the service is
  // cancelled, and one writing its output stops at its next buffer, with
  // nothing of it left under a name.
  options.stop_work = [&app] {
    tuq::app::cancel_current_open(*app);
    tuq::client::discard_unfinished_work();
  };
  gtk::GtkShell* shell_ptr = nullptr;
  options.on_command_line = [&](std::vector<std::string> args, std::string cwd, bool remote) {
    // The first call is this process's own start, once its windows exist:
    // from now on presence confirmations reach the page as events.
    if (!remote) prompt->attach(*shell_ptr);
    forward_open_files(pending, *shell_ptr, *shell_ptr, args, cwd);
  };
  gtk::GtkShell shell(context, dispatcher, std::move(options));
  shell_ptr = &shell;

  gtk::GioOpener opener;
  // This desktop cannot keep a window out of screen capture, so view-only
  // files are refused before anything of them is decrypted.
  LinuxContentProtection protection;
  WorkerPool pool;
  CommandEnv env{*app, pending, pending_update, views, shell, shell, opener, shell, protection};
  dispatcher.attach(env, pool);
  shell.add_destroy_listener([&views](const std::string& label) { forget_closed_view(views, label); });

  const int status = shell.run(argc, argv);
  // Other commands may still wait for the user, the browser or the network;
  // every state file was written whole when it changed, so the process ends
  // here without waiting for them. A restart into an installed update ends
  // the same way, and the installed version starts in its place.
  if (shell.ended_for_restart() && !pending_update.install.restart())
    std::fprintf(stderr, "warning: a restart was asked with no update installed\n");
  tuq::client::discard_unfinished_work();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) { return run_desktop_app(argc, argv); }
