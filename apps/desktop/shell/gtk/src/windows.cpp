#include "windows.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "page_calls.hpp"
#include "page_restore.hpp"
#include "signal_handlers.hpp"
#include "tuq/crypto/keys.hpp"
#include "tuq/crypto/random.hpp"
#include "tuq/shell/bridge.hpp"
#include "tuq/shell/gtk/drop.hpp"
#include "tuq/shell/origin.hpp"

namespace tuq::shell::gtk {

// The shell's record of one window. Every signal handler it connects gets the
// record as its data, and each is disconnected by its id before the record
// goes, whether the window was destroyed or the shell ends first: the web view
// and its content manager may outlive both.
struct Windows::Window {
  Windows* windows = nullptr;
  // Shared with the answers of calls still running.
  std::shared_ptr<PageLoads> loads = std::make_shared<PageLoads>();
  std::string label;
  std::string token;  // in every call of the window's own document
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::function<bool(std::string_view)> navigation_filter;
  SignalHandlers handlers;
  std::unique_ptr<PageRestore> restore;

  Window() = default;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  ~Window() {
    loads->closed = true;
    disconnect();
    restore.reset();
    if (content != nullptr) g_object_unref(content);
    if (view != nullptr) g_object_unref(view);
    if (window != nullptr) g_object_unref(window);
  }

  void connect(gpointer instance, const char* signal, GCallback callback) {
    handlers.connect(instance, signal, callback, this);
  }

  void disconnect() noexcept {
    handlers.disconnect();
    if (restore) restore->disconnect();
  }
};

namespace {

// The "text/uri-list" data of a drag, kept on its drag context until the
// drop; it goes when the context goes.
constexpr const char* dropped_uris_key = "tuq-dropped-uris";

void forget_uri_list(gpointer data) { delete static_cast<std::string*>(data); }

}  // namespace

// The handlers of a window's signals; their data is the window's record.
struct Windows::Signals {
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* window = static_cast<Window*>(data);
    auto call = page_call(webkit_javascript_result_get_js_value(result), window->view, window->label, window->token,
                          window->loads);
    if (call) window->windows->router_.route(std::move(*call));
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

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  // alert, confirm and prompt show nothing.
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog*, gpointer) { return TRUE; }

  // The document is gone with its process: answers to its calls go nowhere.
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    ++static_cast<Window*>(data)->loads->current;
  }

  // A new document from here on: answers to the calls of the one before go nowhere.
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_COMMITTED) ++static_cast<Window*>(data)->loads->current;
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

  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    return window->windows->owner_.may_close(window->label, GTK_WINDOW(window->window)) ? FALSE : TRUE;
  }

  static void on_destroyed(GtkWidget*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    Windows* self = window->windows;
    const std::string label = window->label;
    auto it = self->windows_.find(label);
    if (it == self->windows_.end()) return;
    std::unique_ptr<Window> record = std::move(it->second);
    self->windows_.erase(it);
    // Nothing of the window or its web view may reach the record once it is gone.
    record->disconnect();
    self->owner_.window_gone(label);
  }
};

namespace {

// Sizes are in logical pixels, which a display scale multiplies: at 200 %
// a window may not ask for more of them than the screen has.
FittedSize fitted_to_screen(Size inner_size, std::optional<Size> min_inner_size) {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display != nullptr ? gdk_display_get_primary_monitor(display) : nullptr;
  if (monitor == nullptr && display != nullptr && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  if (monitor == nullptr) return {.inner_size = inner_size, .min_inner_size = min_inner_size};
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  if (area.width <= 0 || area.height <= 0) return {.inner_size = inner_size, .min_inner_size = min_inner_size};
  return fit_to_work_area(
      inner_size, min_inner_size,
      Size{.width = static_cast<std::uint32_t>(area.width), .height = static_cast<std::uint32_t>(area.height)});
}

void add_script(WebKitUserContentManager* content, const std::string& source) {
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

}  // namespace

Windows::Windows(const ShellContext& context, const CommandRouter& router, PageContext& pages, WindowOwner& owner,
                 Settings settings)
    : context_(context), router_(router), pages_(pages), owner_(owner), settings_(settings) {}

Windows::~Windows() = default;

std::expected<void, ShellError> Windows::create(GtkApplication* app, WindowRequest request, bool automation) {
  if (request.label.empty()) return std::unexpected(ShellError{"a window needs a label"});
  if (find(request.label) != nullptr) {
    return std::unexpected(ShellError{"a window labelled " + request.label + " already exists"});
  }
  if (app == nullptr) return std::unexpected(ShellError{"the shell is not running"});
  WebKitWebContext* web_context = pages_.get();
  auto record = std::make_unique<Window>();
  record->windows = this;
  record->label = request.label;
  record->navigation_filter = std::move(request.navigation_filter);

  record->content = webkit_user_content_manager_new();
  if (context_.config.security.freeze_prototype) add_script(record->content, std::string(freeze_prototype_script));
  record->token = crypto::to_hex(crypto::system_random().bytes(16));
  add_script(record->content, bridge_script(record->token));
  const std::string handler(bridge_handler_name);
  // Without replies: each answer goes to the page by a script of its own.
  webkit_user_content_manager_register_script_message_handler(record->content, handler.c_str());
  record->connect(record->content, ("script-message-received::" + handler).c_str(), G_CALLBACK(Signals::on_message));

  // The record owns a reference to its web view besides the window's.
  record->view = WEBKIT_WEB_VIEW(g_object_ref_sink(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", record->content,
                   "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr)));
  WebKitSettings* settings = webkit_web_view_get_settings(record->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, g_getenv("TUQ_SHELL_CONSOLE") != nullptr);
  record->connect(record->view, "decide-policy", G_CALLBACK(Signals::on_decide_policy));
  record->connect(record->view, "create", G_CALLBACK(Signals::on_create));
  record->connect(record->view, "script-dialog", G_CALLBACK(Signals::on_script_dialog));
  record->connect(record->view, "web-process-terminated", G_CALLBACK(Signals::on_web_process_terminated));
  record->connect(record->view, "load-changed", G_CALLBACK(Signals::on_load_changed));
  if (request.file_drops) {
    record->connect(record->view, "drag-data-received", G_CALLBACK(Signals::on_drag_data_received));
    record->connect(record->view, "drag-drop", G_CALLBACK(Signals::on_drag_drop));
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
  record->connect(record->window, "delete-event", G_CALLBACK(Signals::on_delete_event));
  record->connect(record->window, "destroy", G_CALLBACK(Signals::on_destroyed));
  record->restore =
      std::make_unique<PageRestore>(request.label, w, record->view, request.page, settings_.page_again_at_once);

  webkit_web_view_load_uri(record->view, page_url(request.page).c_str());
  Window* raw = record.get();
  windows_.emplace(request.label, std::move(record));
  if (request.visible) {
    gtk_widget_show_all(raw->window);
    if (request.focused) gtk_window_present(GTK_WINDOW(raw->window));
  } else {
    gtk_widget_show(GTK_WIDGET(raw->view));
  }
  return {};
}

GtkWindow* Windows::find(std::string_view label) const {
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : GTK_WINDOW(it->second->window);
}

WebKitWebView* Windows::view(std::string_view label) const {
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second->view;
}

std::vector<std::string> Windows::labels() const {
  std::vector<std::string> labels;
  for (const auto& [label, window] : windows_) labels.push_back(label);
  return labels;
}

void Windows::hide_all() {
  for (const auto& [label, window] : windows_) gtk_widget_hide(window->window);
}

void Windows::run_in_every_page(const std::string& script) {
  for (const auto& [label, window] : windows_) {
    webkit_web_view_evaluate_javascript(window->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

}  // namespace tuq::shell::gtk
