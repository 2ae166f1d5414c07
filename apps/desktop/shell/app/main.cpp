// tuq-desktop: builds the shell's context on its own thread, then runs the
// GTK shell with the command dispatcher.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "tuq/shell/context.hpp"
#include "tuq/shell/dispatcher.hpp"
#include "tuq/shell/gtk/shell.hpp"

namespace {

std::expected<tuq::shell::RgbaImage, std::string> load_program_icon(
    const tuq::shell::AssetTable& assets, std::uint32_t width, std::uint32_t height) {
  const auto svg = assets.get("/favicon.svg");
  if (!svg) return std::unexpected(std::string("the program's icon is missing"));
  return tuq::shell::gtk::render_svg_icon(*svg, width, height);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tuq::shell;
  const AssetTable assets = embedded_assets();
  const IconLoader icon = [&assets](std::uint32_t w, std::uint32_t h) {
    return load_program_icon(assets, w, h);
  };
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

  // The command bodies are bound here as they are built; a command without
  // one is answered as not found.
  const Dispatcher dispatcher;

  gtk::ShellOptions options;
  options.application_id = context->config.identifier;
  // With a configuration of its own, an instance runs beside the others.
  options.single_instance = std::getenv("TUQ_CONFIG") == nullptr;
  gtk::GtkShell* shell_ptr = nullptr;
  options.on_command_line = [&shell_ptr](std::vector<std::string>, std::string, bool remote) {
    if (remote && shell_ptr != nullptr) {
      (void)shell_ptr->unminimise("main");
      (void)shell_ptr->focus("main");
    }
  };
  gtk::GtkShell shell(context, dispatcher, std::move(options));
  shell_ptr = &shell;
  return shell.run(argc, argv);
}
