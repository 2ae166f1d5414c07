#include "tuq/shell/gtk/shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <map>
#include <future>
#include <mutex>
#include <utility>
#include <vector>

#include "main_thread.hpp"
#include "native_dialogs.hpp"
#include "page_calls.hpp"
#include "tuq/crypto/random.hpp"
#include "tuq/shell/builtin.hpp"
#include "tuq/shell/gtk/drop.hpp"

namespace tuq::shell::gtk {

namespace {

// The shell's record of one window. Every signal handler it connects gets the
// record as its data, and each is disconnected by its id before the record
// goes, whether the window was destroyed or the shell ends first: the web view
// and its content manager may outlive both. The record holds a reference to
// each object it connected to, so that they are still there to disconnect from.
struct Window {
  GtkShell::Impl* shell = nullptr;
  // Shared with the answers of calls still running.
  std::shared_ptr<PageLoads> loads = std::make_shared<PageLoads>();
  std::string label;
  std::string page;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::function<bool(std::string_view)> navigation_filter;
  // After its web process ended, the page is loaded again: `restoring` until
  // that load finished, then the time it did.
  bool restoring = false;
  std::optional<std::chrono::steady_clock::time_point> restored_at;
  PageEnd last_end = PageEnd::crashed;
  // The message shown when it ended again at once, while on the screen.
  GtkWidget* stopped_message = nullptr;

  Window() = default;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  ~Window() {
    loads->closed = true;
    disconnect();
    close_stopped_message();
    if (content != nullptr) g_object_unref(content);
    if (view != nullptr) g_object_unref(view);
    if (window != nullptr) g_object_unref(window);
  }

  void connect(gpointer instance, const char* signal, GCallback callback) {
    handlers_.emplace_back(instance, g_signal_connect(instance, signal, callback, this));
  }

  void disconnect() noexcept {
    for (const auto& [instance, id] : handlers_)
      if (g_signal_handler_is_connected(instance, id)) g_signal_handler_disconnect(instance, id);
    handlers_.clear();
  }

  // The message holds a reference of the record's, so that it is still there
  // to disconnect from once its parent destroyed it.
  void show_stopped_message(GtkWidget* message, GCallback on_response) {
    close_stopped_message();
    stopped_message = GTK_WIDGET(g_object_ref(message));
    g_signal_connect(message, "response", on_response, this);
    gtk_widget_show(message);
  }

  void close_stopped_message() noexcept {
    if (stopped_message == nullptr) return;
    g_signal_handlers_disconnect_by_data(stopped_message, this);
    gtk_widget_destroy(stopped_message);
    g_object_unref(stopped_message);
    stopped_message = nullptr;
  }

 private:
  std::vector<std::pair<gpointer, gulong>> handlers_;
};

// The "text/uri-list" data of a drag, kept on its drag context until the
// drop; it goes when the context goes.
constexpr const char* dropped_uris_key = "tuq-dropped-uris";

void forget_uri_list(gpointer data) { delete static_cast<std::string*>(data); }

PageEnd page_end_of(WebKitWebProcessTerminationReason reason) {
  return reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? PageEnd::out_of_memory : PageEnd::crashed;
}

// The page loaded again after its web process ended, told why.
std::string restored_page(std::string_view page, PageEnd end) {
  const std::string_view why = end == PageEnd::out_of_memory ? "out-of-memory" : "crashed";
  return std::string(page) + (page.find('?') == std::string_view::npos ? "?" : "&") + "restored=" + std::string(why);
}

constexpr int end_signals[] = {SIGTERM, SIGINT, SIGHUP};

// A file chooser on the screen and the caller waiting for its answer.
struct ShownChooser {
  GtkShell::Impl* shell = nullptr;
  std::string window;
  GtkNativeDialog* dialog = nullptr;
  gulong response = 0;
  std::shared_ptr<std::promise<std::optional<std::string>>> answer;
};

}  // namespace

struct GtkShell::Impl {
  std::shared_ptr<const ShellContext> context;
  const Dispatcher& dispatcher;
  ShellOptions options;
  CommandRouter router;
  GtkApplication* app = nullptr;
  WebKitWebContext* web_context = nullptr;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
  std::vector<std::function<void(const std::string&)>> destroy_listeners;
  bool awaiting_automation = false;

  // Quitting, once begun, is never undone.
  bool quitting = false;
  std::chrono::steady_clock::time_point quit_deadline;
  guint quit_poll = 0;
  GtkWidget* question_dialog = nullptr;  // holds a reference while on the screen
  // The question on the screen asks about a restart; once the way out has
  // begun for one, the caller starts the installed version after the loop.
  bool question_restarts = false;
  // The window whose close the question holds up, and the watch that keeps
  // the question true while it is on the screen.
  std::string question_window;
  guint question_poll = 0;
  bool restart_after_loop = false;
  std::vector<guint> signal_sources;
  // One file dialog at a time; those on the screen, by the window they belong to.
  std::mutex dialog_turn;
  std::vector<std::unique_ptr<ShownChooser>> file_dialogs;

  Impl(std::shared_ptr<const ShellContext> ctx, const Dispatcher& d, ShellOptions opts)
      : context(std::move(ctx)),
        dispatcher(d),
        options(std::move(opts)),
        router(*context->authority, dispatcher, builtin_shell_commands(*context)) {}

  ~Impl() {
    close_file_dialogs(std::nullopt);
    close_quit_question();
    for (const guint source : signal_sources) g_source_remove(source);
    if (quit_poll != 0) g_source_remove(quit_poll);
  }

  Window* find(std::string_view label) {
    const auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  static void serve_page(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    const std::string origin = std::string(page_scheme) + "://" + std::string(page_host);
    std::optional<ServedAsset> served;
    if (is_own_page(uri)) {
      served = serve_asset(self->context->assets, std::string_view(uri).substr(origin.size()),
                           self->context->config.security.content_security_policy, crypto::system_random());
    }
    if (!served) {
      std::fprintf(stderr, "error: asset not found: %s\n", uri.c_str());
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found: %s", uri.c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    auto* body = new AssetBytes(std::move(served->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<AssetBytes*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
    // WebKit takes the type from these headers once they are set.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
    if (served->content_security_policy) {
      soup_message_headers_append(headers, "Content-Security-Policy", served->content_security_policy->c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  void ensure_web_context() {
    if (web_context != nullptr) return;
    web_context = webkit_web_context_new();
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    const std::string scheme(page_scheme);
    webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), serve_page, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    if (options.allow_automation) {
      webkit_web_context_set_automation_allowed(web_context, TRUE);
      g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), this);
    }
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Quillora");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_web_view), data);
  }

  // The session's browsing context is the first start-up window, opened
  // now as it would have been at start, with the same page, scheme, policy
  // and bridge; a session asks for one window only.
  static WebKitWebView* on_automation_web_view(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    for (const auto& settings : self->context->config.windows) {
      if (!settings.create_at_start) continue;
      if (self->find(settings.label) != nullptr) break;
      if (auto created = self->create(window_request_from(settings), true); !created) {
        std::fprintf(stderr, "Quillora: cannot open the %s window: %s\n", settings.label.c_str(),
                     created.error().message.c_str());
        return nullptr;
      }
      if (self->awaiting_automation) {
        self->awaiting_automation = false;
        g_application_release(G_APPLICATION(self->app));
      }
      Window* window = self->find(settings.label);
      return window != nullptr ? window->view : nullptr;
    }
    return nullptr;
  }

  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* window = static_cast<Window*>(data);
    auto call = page_call(webkit_javascript_result_get_js_value(result), window->view, window->label, window->loads);
    if (call) window->shell->router.route(std::move(*call));
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      const std::string_view url = uri != nullptr ? uri : "";
      // Dropped files and links would navigate away: only the own pages
      // are ever shown, and a window's own filter may narrow that.
      const bool allowed = is_own_page(url) && (!window->navigation_filter || window->navigation_filter(url));
      if (!allowed) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  // WebKit asks for every target of a drag while the pointer moves over the
  // view, so that the page sees its DOM drag events; its own handlers run
  // after this one, which only keeps a copy of the file list.
  static void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                                    guint, gpointer) {
    if (gtk_selection_data_get_target(data) != gdk_atom_intern_static_string("text/uri-list")) return;
    gint length = 0;
    const guchar* bytes = gtk_selection_data_get_data_with_length(data, &length);
    if (bytes == nullptr || length <= 0) return;
    auto* uris = new std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    g_object_set_data_full(G_OBJECT(context), dropped_uris_key, uris, forget_uri_list);
  }

  // Tells this window's page which local files were dropped on it, before
  // WebKit's own handler runs. FALSE lets WebKit finish the drop as usual: it
  // ends the drag and, as it hands a native file drop to the page's default
  // action, asks to load the first file, which the navigation policy refuses.
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer data) {
    auto* window = static_cast<Window*>(data);
    std::unique_ptr<std::string> uris(
        static_cast<std::string*>(g_object_steal_data(G_OBJECT(context), dropped_uris_key)));
    if (!uris) return FALSE;
    const auto paths = local_paths_from_uri_list(*uris, g_get_host_name());
    if (auto payload = drop_event_payload(paths)) {
      const std::string script = event_script(event_drag_drop, *payload);
      webkit_web_view_evaluate_javascript(window->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
    }
    return FALSE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  // alert, confirm and prompt show nothing.
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog*, gpointer) { return TRUE; }

  static void on_destroyed(GtkWidget*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    Impl* self = window->shell;
    const std::string label = window->label;
    auto it = self->windows.find(label);
    if (it == self->windows.end()) return;
    std::unique_ptr<Window> record = std::move(it->second);
    self->windows.erase(it);
    // Nothing of the window or its web view may reach the record once it is gone.
    record->disconnect();
    self->close_file_dialogs(label);
    for (const auto& listener : self->destroy_listeners) listener(label);
    if (self->windows.empty()) self->begin_quit();
  }

  // ---- the page's web process ----

  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* window = static_cast<Window*>(data);
    // The document is gone with its process: answers to its calls go nowhere.
    ++window->loads->current;
    const PageEnd end = page_end_of(reason);
    window->last_end = end;
    const auto now = std::chrono::steady_clock::now();
    const bool ended_at_once =
        window->restoring ||
        (window->restored_at && now - *window->restored_at < window->shell->options.page_again_at_once);
    std::fprintf(stderr, "warning: the %s window's page ended (%s)\n", window->label.c_str(),
                 end == PageEnd::out_of_memory ? "out of memory" : "crashed");
    if (!ended_at_once) {
      restore_page(*window, end);
      return;
    }
    window->restoring = false;
    window->show_stopped_message(new_page_stopped_message(GTK_WINDOW(window->window), end),
                                 G_CALLBACK(on_stopped_message_answer));
  }

  static void restore_page(Window& window, PageEnd end) {
    window.restoring = true;
    webkit_web_view_load_uri(window.view, page_url(restored_page(window.page, end)).c_str());
  }

  // A message put away without an answer (Escape) loads the page too: the
  // window never stays blank.
  static void on_stopped_message_answer(GtkDialog*, gint response, gpointer data) {
    auto* window = static_cast<Window*>(data);
    window->close_stopped_message();
    if (response == GTK_RESPONSE_CLOSE) {
      gtk_window_close(GTK_WINDOW(window->window));
    } else {
      restore_page(*window, window->last_end);
    }
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* window = static_cast<Window*>(data);
    // A new document from here on: answers to the calls of the one before go nowhere.
    if (event == WEBKIT_LOAD_COMMITTED) ++window->loads->current;
    if (event != WEBKIT_LOAD_FINISHED || !window->restoring) return;
    window->restoring = false;
    window->restored_at = std::chrono::steady_clock::now();
  }

  // ---- quitting ----

  // Closing the last window while an open or a send runs asks first; any
  // other close goes ahead, and the last one quits.
  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    Impl* self = window->shell;
    if (self->quitting) return TRUE;
    if (self->windows.size() > 1) return FALSE;
    const auto question = quit_question(self->dispatcher.running_work().counts());
    if (!question) return FALSE;
    if (self->question_dialog == nullptr) self->ask(GTK_WINDOW(window->window), *question, Ending::quit, window->label);
    gtk_window_present(GTK_WINDOW(self->question_dialog));
    return TRUE;
  }

  void ask(GtkWindow* parent, std::string_view question, Ending ending, std::string window_label) {
    question_dialog = GTK_WIDGET(g_object_ref(new_quit_question(parent, question, ending)));
    question_restarts = ending == Ending::restart;
    question_window = std::move(window_label);
    g_signal_connect(question_dialog, "response", G_CALLBACK(on_quit_answer), this);
    question_poll = g_timeout_add(200, on_question_poll, this);
    gtk_widget_show(question_dialog);
  }

  // The question stays true while it is on the screen: it says what still
  // runs, and once nothing it asks about runs any more it goes, and the close
  // or the restart goes ahead as it would have without it.
  static gboolean on_question_poll(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const auto counts = self->dispatcher.running_work().counts();
    if (const auto question = self->question_restarts ? restart_question(counts) : quit_question(counts)) {
      gchar* shown = nullptr;
      g_object_get(self->question_dialog, "text", &shown, nullptr);
      if (shown == nullptr || *question != shown) {
        g_object_set(self->question_dialog, "text", std::string(*question).c_str(), nullptr);
      }
      g_free(shown);
      return G_SOURCE_CONTINUE;
    }
    self->question_poll = 0;
    const bool restarts = self->question_restarts;
    const std::string label = self->question_window;
    self->close_quit_question();
    if (restarts) {
      self->end_for_restart();
    } else if (Window* window = self->find(label)) {
      gtk_window_close(GTK_WINDOW(window->window));
    }
    return G_SOURCE_REMOVE;
  }

  static void on_quit_answer(GtkDialog*, gint response, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const bool restarts = self->question_restarts;
    self->close_quit_question();
    if (response != GTK_RESPONSE_ACCEPT) return;
    if (restarts) self->restart_after_loop = true;
    self->begin_quit();
  }

  void close_quit_question() noexcept {
    if (question_dialog == nullptr) return;
    if (question_poll != 0) g_source_remove(std::exchange(question_poll, 0U));
    g_signal_handlers_disconnect_by_data(question_dialog, this);
    gtk_widget_destroy(question_dialog);
    g_object_unref(question_dialog);
    question_dialog = nullptr;
    question_restarts = false;
    question_window.clear();
  }

  // A restart ends the program as closing its last window does, every window
  // at once: it asks first while an open or a send runs, over the main
  // window, and waits for the work that writes files. A question already on
  // the screen is only brought forward.
  void end_for_restart() {
    if (quitting) return;
    if (question_dialog == nullptr) {
      const auto question = restart_question(dispatcher.running_work().counts());
      if (!question) {
        restart_after_loop = true;
        begin_quit();
        return;
      }
      Window* over = find("main");
      if (over == nullptr && !windows.empty()) over = windows.begin()->second.get();
      GtkWindow* parent = over != nullptr ? GTK_WINDOW(over->window) : nullptr;
      ask(parent, *question, Ending::restart, over != nullptr ? over->label : std::string());
    }
    gtk_window_present(GTK_WINDOW(question_dialog));
  }

  // A second request to end does not wait any more.
  static gboolean on_end_signal(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->quitting) {
      self->end_loop();
    } else {
      self->begin_quit();
    }
    return G_SOURCE_CONTINUE;
  }

  // Stops what has a cancel flag, and ends the loop once every command that
  // writes files has ended or the grace time is over; the windows leave the
  // screen meanwhile. The process must not end in the middle of a write.
  void begin_quit() {
    if (quitting) return;
    quitting = true;
    close_quit_question();
    close_file_dialogs(std::nullopt);
    if (options.stop_work) options.stop_work();
    if (dispatcher.running_work().counts().none()) {
      end_loop();
      return;
    }
    for (const auto& [label, window] : windows) gtk_widget_hide(window->window);
    // The last window may be gone already.
    if (app != nullptr) g_application_hold(G_APPLICATION(app));
    quit_deadline = std::chrono::steady_clock::now() + options.work_grace;
    quit_poll = g_timeout_add(100, on_quit_poll, this);
  }

  static gboolean on_quit_poll(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const bool done = self->dispatcher.running_work().counts().none();
    if (!done && std::chrono::steady_clock::now() < self->quit_deadline) return G_SOURCE_CONTINUE;
    if (!done) std::fprintf(stderr, "warning: quitting while commands still write files\n");
    self->quit_poll = 0;
    self->end_loop();
    return G_SOURCE_REMOVE;
  }

  void end_loop() {
    if (quit_poll != 0) g_source_remove(std::exchange(quit_poll, 0U));
    if (app != nullptr) g_application_quit(G_APPLICATION(app));
  }

  // ---- file dialogs ----

  // The chooser is shown without a loop of its own and answered through its
  // "response" signal: a nested loop would serve the pages' calls and
  // WebKit's own messages from inside this one, while the caller waits on a
  // worker for the answer alone.
  std::optional<std::string> choose(const DialogRequest& request, GtkFileChooserAction action) {
    if (on_main_thread()) {
      // The main thread cannot wait for an answer that its own loop delivers.
      std::fprintf(stderr, "warning: a file dialog was asked for on the main thread; answered as cancelled\n");
      return std::nullopt;
    }
    std::lock_guard turn(dialog_turn);
    auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
    auto chosen = answer->get_future();
    post_to_main([this, request, action, answer]() mutable { show_chooser(request, action, std::move(answer)); });
    return chosen.get();
  }

  void show_chooser(const DialogRequest& request, GtkFileChooserAction action,
                    std::shared_ptr<std::promise<std::optional<std::string>>> answer) {
    Window* asking = find(request.window);
    if (asking == nullptr || quitting) {
      answer->set_value(std::nullopt);
      return;
    }
    auto shown = std::make_unique<ShownChooser>();
    shown->shell = this;
    shown->window = request.window;
    shown->dialog = GTK_NATIVE_DIALOG(new_file_chooser(GTK_WINDOW(asking->window), request, action));
    shown->answer = std::move(answer);
    shown->response = g_signal_connect(shown->dialog, "response", G_CALLBACK(on_chooser_response), shown.get());
    GtkNativeDialog* dialog = shown->dialog;
    file_dialogs.push_back(std::move(shown));
    gtk_native_dialog_show(dialog);
  }

  static void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* shown = static_cast<ShownChooser*>(data);
    std::optional<std::string> chosen;
    if (response == GTK_RESPONSE_ACCEPT) chosen = chosen_path(GTK_FILE_CHOOSER(dialog));
    shown->shell->end_chooser(shown, std::move(chosen));
  }

  // Gives the waiting caller its answer. GTK is still inside the dialog's
  // own handlers as it answers: the chooser itself goes once they are done.
  void end_chooser(ShownChooser* shown, std::optional<std::string> chosen) {
    const auto it = std::ranges::find_if(file_dialogs, [shown](const auto& each) { return each.get() == shown; });
    if (it == file_dialogs.end()) return;
    std::unique_ptr<ShownChooser> ended = std::move(*it);
    file_dialogs.erase(it);
    g_signal_handler_disconnect(ended->dialog, ended->response);
    ended->answer->set_value(std::move(chosen));
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer dialog) -> gboolean {
          g_object_unref(dialog);
          return G_SOURCE_REMOVE;
        },
        ended->dialog, nullptr);
  }

  // Those of one window, or all: each answers as cancelled. Hiding a chooser
  // aborts it without a response, so the answer is given here.
  void close_file_dialogs(std::optional<std::string_view> label) {
    std::vector<ShownChooser*> closing;
    for (const auto& shown : file_dialogs)
      if (!label || shown->window == *label) closing.push_back(shown.get());
    for (ShownChooser* shown : closing) {
      gtk_native_dialog_hide(shown->dialog);
      end_chooser(shown, std::nullopt);
    }
  }

  // Sizes are in logical pixels, which a display scale multiplies: at 200 %
  // a window may not ask for more of them than the screen has.
  static FittedSize fitted_to_screen(Size inner_size, std::optional<Size> min_inner_size) {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display != nullptr ? gdk_display_get_primary_monitor(display) : nullptr;
    if (monitor == nullptr && display != nullptr && gdk_display_get_n_monitors(display) > 0) {
      monitor = gdk_display_get_monitor(display, 0);
    }
    if (monitor == nullptr) return {inner_size, min_inner_size};
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    if (area.width <= 0 || area.height <= 0) return {inner_size, min_inner_size};
    return fit_to_work_area(inner_size, min_inner_size,
                            Size{static_cast<std::uint32_t>(area.width), static_cast<std::uint32_t>(area.height)});
  }

  std::expected<void, ShellError> create(WindowRequest request, bool automation = false) {
    if (request.label.empty()) return std::unexpected(ShellError{"a window needs a label"});
    if (find(request.label) != nullptr) {
      return std::unexpected(ShellError{"a window labelled " + request.label + " already exists"});
    }
    if (app == nullptr) return std::unexpected(ShellError{"the shell is not running"});
    ensure_web_context();
    auto record = std::make_unique<Window>();
    record->shell = this;
    record->label = request.label;
    record->page = request.page;
    record->navigation_filter = std::move(request.navigation_filter);

    record->content = webkit_user_content_manager_new();
    const std::string bridge(bridge_script());
    if (context->config.security.freeze_prototype) {
      const std::string freeze(freeze_prototype_script);
      WebKitUserScript* s = webkit_user_script_new(freeze.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(record->content, s);
      webkit_user_script_unref(s);
    }
    WebKitUserScript* s = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(record->content, s);
    webkit_user_script_unref(s);
    const std::string handler(bridge_handler_name);
    // Without replies: each answer goes to the page by a script of its own.
    webkit_user_content_manager_register_script_message_handler(record->content, handler.c_str());
    record->connect(record->content, ("script-message-received::" + handler).c_str(), G_CALLBACK(on_message));

    // The record owns a reference to its web view besides the window's.
    record->view = WEBKIT_WEB_VIEW(g_object_ref_sink(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", record->content,
                     "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr)));
    WebKitSettings* settings = webkit_web_view_get_settings(record->view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, g_getenv("TUQ_SHELL_CONSOLE") != nullptr);
    record->connect(record->view, "decide-policy", G_CALLBACK(on_decide_policy));
    record->connect(record->view, "create", G_CALLBACK(on_create));
    record->connect(record->view, "script-dialog", G_CALLBACK(on_script_dialog));
    record->connect(record->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated));
    record->connect(record->view, "load-changed", G_CALLBACK(on_load_changed));
    if (request.file_drops) {
      record->connect(record->view, "drag-data-received", G_CALLBACK(on_drag_data_received));
      record->connect(record->view, "drag-drop", G_CALLBACK(on_drag_drop));
    }

    // GTK owns a new top-level window; the record takes a reference of its own.
    record->window = GTK_WIDGET(g_object_ref(gtk_application_window_new(app)));
    GtkWindow* w = GTK_WINDOW(record->window);
    gtk_window_set_title(w, request.title.c_str());
    const FittedSize size = fitted_to_screen(request.inner_size, request.min_inner_size);
    gtk_window_set_default_size(w, static_cast<gint>(size.inner_size.width), static_cast<gint>(size.inner_size.height));
    if (size.min_inner_size) {
      GdkGeometry geometry{};
      geometry.min_width = static_cast<gint>(size.min_inner_size->width);
      geometry.min_height = static_cast<gint>(size.min_inner_size->height);
      gtk_window_set_geometry_hints(w, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(w, request.resizable ? TRUE : FALSE);
    gtk_window_set_decorated(w, request.decorations ? TRUE : FALSE);
    gtk_container_add(GTK_CONTAINER(record->window), GTK_WIDGET(record->view));
    record->connect(record->window, "delete-event", G_CALLBACK(on_delete_event));
    record->connect(record->window, "destroy", G_CALLBACK(on_destroyed));

    webkit_web_view_load_uri(record->view, page_url(request.page).c_str());
    Window* raw = record.get();
    windows.emplace(request.label, std::move(record));
    if (request.visible) {
      gtk_widget_show_all(raw->window);
      if (request.focused) gtk_window_present(GTK_WINDOW(raw->window));
    } else {
      gtk_widget_show(GTK_WIDGET(raw->view));
    }
    return {};
  }

  std::expected<void, ShellError> with_window(std::string_view label, void (*op)(GtkWindow*)) {
    Window* window = find(label);
    if (window == nullptr) return std::unexpected(ShellError{"no window labelled " + std::string(label)});
    op(GTK_WINDOW(window->window));
    return {};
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
      self->ensure_web_context();
      g_application_hold(G_APPLICATION(self->app));
      self->awaiting_automation = true;
      return;
    }
    for (const auto& settings : self->context->config.windows) {
      if (!settings.create_at_start) continue;
      if (auto created = self->create(window_request_from(settings)); !created) {
        std::fprintf(stderr, "Quillora: cannot open the %s window: %s\n", settings.label.c_str(),
                     created.error().message.c_str());
      }
    }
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
  // The application and the web context may outlive the shell (a web view
  // holds its context): their handlers must not reach it once it is gone.
  // The window records disconnect their own as they go.
  if (impl_->app != nullptr) {
    g_signal_handlers_disconnect_by_data(impl_->app, impl_.get());
    g_object_unref(impl_->app);
  }
  if (impl_->web_context != nullptr) {
    g_signal_handlers_disconnect_by_data(impl_->web_context, impl_.get());
    g_object_unref(impl_->web_context);
  }
}

int GtkShell::run(int argc, char** argv) {
  auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                              (impl_->options.single_instance ? 0 : G_APPLICATION_NON_UNIQUE));
  impl_->app = gtk_application_new(impl_->options.application_id.c_str(), flags);
  g_signal_connect(impl_->app, "startup", G_CALLBACK(Impl::on_startup), impl_.get());
  g_signal_connect(impl_->app, "command-line", G_CALLBACK(Impl::on_command_line), impl_.get());
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(impl_->app), nullptr, &error)) {
    // Without a session bus there is no one to hand files to: run alone.
    std::fprintf(stderr, "warning: single-instance service unavailable: %s\n", error->message);
    g_error_free(error);
    g_application_set_flags(G_APPLICATION(impl_->app),
                            static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE));
  }
  for (const int signal : end_signals)
    impl_->signal_sources.push_back(g_unix_signal_add(signal, Impl::on_end_signal, impl_.get()));
  return g_application_run(G_APPLICATION(impl_->app), argc, argv);
}

void GtkShell::quit() {
  post_to_main([this] { impl_->begin_quit(); });
}

void GtkShell::end_for_restart() {
  post_to_main([this] { impl_->end_for_restart(); });
}

bool GtkShell::ended_for_restart() const { return impl_->restart_after_loop; }

std::optional<std::string> GtkShell::open_file(const DialogRequest& request) {
  return impl_->choose(request, GTK_FILE_CHOOSER_ACTION_OPEN);
}

std::optional<std::string> GtkShell::open_folder(const DialogRequest& request) {
  return impl_->choose(request, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
}

std::optional<std::string> GtkShell::save_file(const DialogRequest& request) {
  return impl_->choose(request, GTK_FILE_CHOOSER_ACTION_SAVE);
}

std::expected<void, ShellError> GtkShell::create_window(WindowRequest request) {
  return call_on_main([&] { return impl_->create(std::move(request)); });
}

std::vector<std::string> GtkShell::window_labels() {
  return call_on_main([&] {
    std::vector<std::string> labels;
    for (const auto& [label, window] : impl_->windows) labels.push_back(label);
    return labels;
  });
}

std::expected<void, ShellError> GtkShell::show(std::string_view label) {
  return call_on_main(
      [&] { return impl_->with_window(label, [](GtkWindow* w) { gtk_widget_show_all(GTK_WIDGET(w)); }); });
}

std::expected<void, ShellError> GtkShell::focus(std::string_view label) {
  return call_on_main([&] { return impl_->with_window(label, [](GtkWindow* w) { gtk_window_present(w); }); });
}

std::expected<void, ShellError> GtkShell::unminimise(std::string_view label) {
  return call_on_main([&] { return impl_->with_window(label, [](GtkWindow* w) { gtk_window_deiconify(w); }); });
}

std::expected<void, ShellError> GtkShell::destroy(std::string_view label) {
  return call_on_main(
      [&] { return impl_->with_window(label, [](GtkWindow* w) { gtk_widget_destroy(GTK_WIDGET(w)); }); });
}

void GtkShell::add_destroy_listener(std::function<void(const std::string& label)> listener) {
  call_on_main([&] { impl_->destroy_listeners.push_back(std::move(listener)); });
}

void GtkShell::emit(std::string_view event, std::string payload_json) {
  std::string script = event_script(event, payload_json);
  auto deliver = [this, script = std::move(script)] {
    for (const auto& [label, window] : impl_->windows) {
      webkit_web_view_evaluate_javascript(window->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
    }
  };
  if (on_main_thread()) {
    deliver();
  } else {
    post_to_main(std::move(deliver));
  }
}

std::expected<RgbaImage, std::string> render_svg_icon(std::span<const std::uint8_t> svg, std::uint32_t width,
                                                      std::uint32_t height) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", &error);
  if (loader == nullptr) {
    std::string message = error->message;
    g_error_free(error);
    return std::unexpected(message);
  }
  gdk_pixbuf_loader_set_size(loader, static_cast<int>(width), static_cast<int>(height));
  const bool written =
      gdk_pixbuf_loader_write(loader, svg.data(), svg.size(), &error) && gdk_pixbuf_loader_close(loader, &error);
  if (!written) {
    std::string message = error != nullptr ? error->message : "the icon could not be decoded";
    if (error != nullptr) g_error_free(error);
    g_object_unref(loader);
    return std::unexpected(message);
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  RgbaImage image;
  if (pixbuf == nullptr || !gdk_pixbuf_get_has_alpha(pixbuf) || gdk_pixbuf_get_n_channels(pixbuf) != 4) {
    g_object_unref(loader);
    return std::unexpected(std::string("the icon has no RGBA form"));
  }
  image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf));
  image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf));
  const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const guint8* row = pixels + y * stride;
    image.pixels.insert(image.pixels.end(), row, row + std::size_t{image.width} * 4);
  }
  g_object_unref(loader);
  return image;
}

}  // namespace tuq::shell::gtk
