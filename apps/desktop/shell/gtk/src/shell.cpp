#include "tuq/shell/gtk/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "file_dialogs.hpp"
#include "main_thread.hpp"
#include "native_dialogs.hpp"
#include "page_context.hpp"
#include "quit_question.hpp"
#include "quitting.hpp"
#include "tuq/client/glib_handles.hpp"
#include "tuq/shell/bridge.hpp"
#include "tuq/shell/builtin.hpp"
#include "windows.hpp"

namespace tuq::shell::gtk {

// The shell owns one of each of its state machines and decides between them:
// whether a close or a restart asks first, and what the way out takes down.
struct GtkShell::Impl final : WindowOwner {
  std::shared_ptr<const ShellContext> context;
  const Dispatcher& dispatcher;
  ShellOptions options;
  CommandRouter router;
  GtkApplication* app = nullptr;
  PageContext pages;
  Windows windows;
  QuitQuestion question;
  FileDialogTurn file_dialogs;
  Quitting quitting;
  std::vector<std::function<void(const std::string&)>> destroy_listeners;
  bool awaiting_automation = false;

  Impl(std::shared_ptr<const ShellContext> ctx, const Dispatcher& d, ShellOptions opts)
      : context(std::move(ctx)),
        dispatcher(d),
        options(std::move(opts)),
        router(*context->authority, dispatcher, builtin_shell_commands(*context)),
        pages(context, options.allow_automation ? std::function<WebKitWebView*()>([this] { return automation_view(); })
                                                : nullptr),
        windows(*context, router, pages, *this, {.page_again_at_once = options.page_again_at_once}),
        question(dispatcher.running_work(),
                 {.agreed = [this](Ending ending) { quitting.begin(ending); },
                  .settled = [this](Ending ending, const std::string& window) { go_ahead(ending, window); }}),
        file_dialogs([this](std::string_view window) { return quitting.begun() ? nullptr : windows.find(window); }),
        quitting(dispatcher.running_work(), options.work_grace,
                 {.stop = [this] { stop_for_the_way_out(); }, .hide_windows = [this] { windows.hide_all(); }}) {}

  // ---- decisions between the state machines ----

  // Closing the last window while an open or a send runs asks first; any
  // other close goes ahead, and the last one quits.
  bool may_close(const std::string& label, GtkWindow* window) override {
    if (quitting.begun()) return false;
    if (windows.count() > 1) return true;
    const auto asked = quit_question(dispatcher.running_work().counts());
    if (!asked) return true;
    if (!question.shown()) question.ask(window, *asked, Ending::quit, label);
    question.present();
    return false;
  }

  void window_gone(const std::string& label) override {
    file_dialogs.close(label);
    for (const auto& listener : destroy_listeners) listener(label);
    if (windows.count() == 0) quitting.begin();
  }

  // A restart ends the program as closing its last window does, every window
  // at once: it asks first while an open or a send runs, over the main
  // window, and waits for the work that writes files. A question already on
  // the screen is only brought forward.
  void end_for_restart() {
    if (quitting.begun()) return;
    if (!question.shown()) {
      const auto asked = restart_question(dispatcher.running_work().counts());
      if (!asked) {
        quitting.begin(Ending::restart);
        return;
      }
      const std::vector<std::string> labels = windows.labels();
      const std::string over = windows.find("main") != nullptr ? "main" : labels.empty() ? "" : labels.front();
      question.ask(windows.find(over), *asked, Ending::restart, over);
    }
    question.present();
  }

  // What the question held up, once nothing it asked about runs any more.
  void go_ahead(Ending ending, const std::string& window) {
    if (ending == Ending::restart) {
      end_for_restart();
    } else if (GtkWindow* closing = windows.find(window)) {
      gtk_window_close(closing);
    }
  }

  void stop_for_the_way_out() {
    question.close();
    file_dialogs.close(std::nullopt);
    if (options.stop_work) options.stop_work();
  }

  // ---- start-up ----

  std::expected<void, ShellError> create(WindowRequest request, bool automation = false) {
    return windows.create(app, std::move(request), automation);
  }

  void open_start_up_windows() {
    for (const auto& settings : context->config.windows) {
      if (!settings.create_at_start) continue;
      if (auto created = create(window_request_from(settings)); !created) {
        std::fprintf(stderr, "Quillora: cannot open the %s window: %s\n", settings.label.c_str(),
                     created.error().message.c_str());
      }
    }
  }

  // The session's browsing context is the first start-up window, opened
  // now as it would have been at start, with the same page, scheme, policy
  // and bridge; a session asks for one window only. WebKit ends a session
  // when the page's process ends: the next one drives the same window.
  WebKitWebView* automation_view() {
    for (const auto& settings : context->config.windows) {
      if (!settings.create_at_start) continue;
      if (windows.find(settings.label) != nullptr) return windows.view(settings.label);
      if (auto created = create(window_request_from(settings), true); !created) {
        std::fprintf(stderr, "Quillora: cannot open the %s window: %s\n", settings.label.c_str(),
                     created.error().message.c_str());
        return nullptr;
      }
      if (awaiting_automation) {
        awaiting_automation = false;
        g_application_release(G_APPLICATION(app));
      }
      return windows.view(settings.label);
    }
    return nullptr;
  }

  void set_default_icon() {
    const auto& icon = context->default_window_icon;
    if (!icon) return;
    auto* pixels = new std::vector<std::uint8_t>(icon->pixels);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        pixels->data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width), static_cast<int>(icon->height),
        static_cast<int>(icon->width * 4),
        [](guchar*, gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, pixels);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
  }

  static void on_startup(GApplication*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->set_default_icon();
    if (self->options.allow_automation) {
      // The context now, so that its inspector server is there for the
      // driver; without a window yet, the hold keeps the program running
      // until the session's window exists.
      self->pages.get();
      g_application_hold(G_APPLICATION(self->app));
      self->awaiting_automation = true;
      return;
    }
    self->open_start_up_windows();
  }

  static int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    gint argc = 0;
    gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
    std::vector<std::string> args;
    for (gint i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(command_line);
    const bool remote = g_application_command_line_get_is_remote(command_line) != FALSE;
    // A start that reached this instance just as it began its way out, before
    // it gave up its name: its window would never be shown.
    if (remote && self->quitting.begun()) {
      g_application_command_line_printerr(command_line,
                                          "Quillora is finishing its work and quitting: start it again in a moment.\n");
      return 1;
    }
    if (self->options.on_command_line)
      self->options.on_command_line(std::move(args), cwd != nullptr ? cwd : "", remote);
    return 0;
  }
};

GtkShell::GtkShell(std::shared_ptr<const ShellContext> context, const Dispatcher& dispatcher, ShellOptions options)
    : impl_(std::make_unique<Impl>(std::move(context), dispatcher, std::move(options))) {
  set_main_thread();
}

GtkShell::~GtkShell() {
  // The application may outlive the shell: its handlers must not reach it
  // once it is gone. The web context and the window records disconnect their
  // own as they go.
  if (impl_->app != nullptr) {
    g_signal_handlers_disconnect_by_data(impl_->app, impl_.get());
    g_object_unref(impl_->app);
  }
}

int GtkShell::run(int argc, char** argv) {
  auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                              (impl_->options.single_instance ? 0 : G_APPLICATION_NON_UNIQUE));
  impl_->app = gtk_application_new(impl_->options.application_id.c_str(), flags);
  g_signal_connect(impl_->app, "startup", G_CALLBACK(Impl::on_startup), impl_.get());
  g_signal_connect(impl_->app, "command-line", G_CALLBACK(Impl::on_command_line), impl_.get());
  GError* raw_error = nullptr;
  const bool registered = g_application_register(G_APPLICATION(impl_->app), nullptr, &raw_error) != FALSE;
  const client::GErrorPtr error(raw_error);
  if (!registered) {
    // Without a session bus there is no one to hand files to: run alone.
    std::fprintf(stderr, "warning: single-instance service unavailable: %s\n", error->message);
    g_application_set_flags(G_APPLICATION(impl_->app),
                            static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE));
  }
  impl_->quitting.attach(G_APPLICATION(impl_->app));
  return g_application_run(G_APPLICATION(impl_->app), argc, argv);
}

void GtkShell::quit() {
  post_to_main([this] { impl_->quitting.begin(); });
}

void GtkShell::end_for_restart() {
  post_to_main([this] { impl_->end_for_restart(); });
}

bool GtkShell::ended_for_restart() const { return impl_->quitting.for_restart(); }

bool GtkShell::waited_for_install() const { return impl_->quitting.waited_for_install(); }

std::optional<std::string> GtkShell::open_file(const DialogRequest& request) {
  return impl_->file_dialogs.choose(request, GTK_FILE_CHOOSER_ACTION_OPEN);
}

std::optional<std::string> GtkShell::open_folder(const DialogRequest& request) {
  return impl_->file_dialogs.choose(request, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
}

std::optional<std::string> GtkShell::save_file(const DialogRequest& request) {
  return impl_->file_dialogs.choose(request, GTK_FILE_CHOOSER_ACTION_SAVE);
}

std::expected<void, ShellError> GtkShell::create_window(WindowRequest request) {
  return call_on_main([&] { return impl_->create(std::move(request)); });
}

std::vector<std::string> GtkShell::window_labels() {
  return call_on_main([&] { return impl_->windows.labels(); });
}

namespace {

std::expected<void, ShellError> with_window(Windows& windows, std::string_view label, void (*op)(GtkWindow*)) {
  GtkWindow* window = windows.find(label);
  if (window == nullptr) return std::unexpected(ShellError{"no window labelled " + std::string(label)});
  op(window);
  return {};
}

}  // namespace

std::expected<void, ShellError> GtkShell::show(std::string_view label) {
  return call_on_main(
      [&] { return with_window(impl_->windows, label, [](GtkWindow* w) { gtk_widget_show_all(GTK_WIDGET(w)); }); });
}

std::expected<void, ShellError> GtkShell::focus(std::string_view label) {
  return call_on_main([&] { return with_window(impl_->windows, label, [](GtkWindow* w) { gtk_window_present(w); }); });
}

std::expected<void, ShellError> GtkShell::unminimise(std::string_view label) {
  return call_on_main(
      [&] { return with_window(impl_->windows, label, [](GtkWindow* w) { gtk_window_deiconify(w); }); });
}

std::expected<void, ShellError> GtkShell::destroy(std::string_view label) {
  return call_on_main(
      [&] { return with_window(impl_->windows, label, [](GtkWindow* w) { gtk_widget_destroy(GTK_WIDGET(w)); }); });
}

void GtkShell::add_destroy_listener(std::function<void(const std::string& label)> listener) {
  call_on_main([&] { impl_->destroy_listeners.push_back(std::move(listener)); });
}

void GtkShell::emit(std::string_view event, std::string payload_json) {
  std::string script = event_script(event, payload_json);
  auto deliver = [this, script = std::move(script)] { impl_->windows.run_in_every_page(script); };
  if (on_main_thread()) {
    deliver();
  } else {
    post_to_main(std::move(deliver));
  }
}

}  // namespace tuq::shell::gtk
