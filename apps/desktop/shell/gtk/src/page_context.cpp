/*
 * Makes one web context on first use and answers the page scheme's requests from the asset table.
 * The scheme handler has its own shared reference to the ShellContext, so serving does not need
 * the PageContext to be alive. When a view callback was given, automation sessions are tracked as
 * well: each gets a signal handler carrying this object's pointer, and the list of live sessions
 * lets the destructor cut those handlers.
 */
#include "page_context.hpp"

#include <libsoup/soup.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tuq/client/glib_handles.hpp"
#include "tuq/crypto/random.hpp"
#include "tuq/shell/assets.hpp"
#include "tuq/shell/origin.hpp"

namespace tuq::shell::gtk {

namespace {

// The scheme's handler holds the context it serves from, not the shell: the
// web context may outlive the shell (a web view holds its context).
void serve_page(WebKitURISchemeRequest* request, gpointer data) {
  const ShellContext& context = **static_cast<std::shared_ptr<const ShellContext>*>(data);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const std::string origin = std::string(page_scheme) + "://" + std::string(page_host);
  std::optional<ServedAsset> served;
  if (is_own_page(uri)) {
    // The lookup gets what follows the scheme and host. A URI that is not the program's own skips
    // it and ends in the same not-found error as a missing asset.
    served = serve_asset(context.assets, std::string_view(uri).substr(origin.size()),
                         context.config.security.content_security_policy, crypto::system_random());
  }
  if (!served) {
    std::fprintf(stderr, "error: asset not found: %s\n", uri.c_str());
    const client::GErrorPtr error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found: %s", uri.c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  // Moved to the heap because WebKit reads the stream after this function has returned. The GBytes
  // owns the body and deletes it with its last reference.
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
  // The request, the response and the stream hold references of their own by now, so these calls
  // drop only the ones made here.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Called by WebKit when the scheme's registration goes; deletes the shared_ptr that get()
// allocated for it, not the ShellContext other holders still use.
void forget_served_context(gpointer data) { delete static_cast<std::shared_ptr<const ShellContext>*>(data); }

}  // namespace

PageContext::PageContext(std::shared_ptr<const ShellContext> context, std::function<WebKitWebView*()> automation_view)
    : context_(std::move(context)), automation_view_(std::move(automation_view)) {}

PageContext::~PageContext() {
  // Both ties to a session are cut, since either callback would otherwise reach a PageContext that
  // is gone.
  for (GObject* session : sessions_) {
    g_object_weak_unref(session, forget_session, this);
    g_signal_handlers_disconnect_by_data(session, this);
  }
  if (web_context_ != nullptr) {
    // A web view may keep the context alive past the unref below, so its handler has to go first.
    g_signal_handlers_disconnect_by_data(web_context_, this);
    g_object_unref(web_context_);
  }
}

WebKitWebContext* PageContext::get() {
  if (web_context_ != nullptr) return web_context_;
  web_context_ = webkit_web_context_new();
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const std::string scheme(page_scheme);
  webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), serve_page,
                                         new std::shared_ptr<const ShellContext>(context_), forget_served_context);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  // The only place that turns automation on, so the session callbacks below run only when
  // automation_view_ can be called.
  if (automation_view_) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }
  return web_context_;
}

void PageContext::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* self = static_cast<PageContext*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Quillora");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  self->sessions_.push_back(G_OBJECT(session));
  // Takes the session's pointer off the list when the session goes, so the destructor never
  // touches a dead one.
  g_object_weak_ref(G_OBJECT(session), forget_session, self);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_web_view), data);
}

// The session is already being disposed of here: its pointer is compared with the list's entries
// and not used otherwise.
void PageContext::forget_session(gpointer data, GObject* session) {
  std::erase(static_cast<PageContext*>(data)->sessions_, session);
}

WebKitWebView* PageContext::on_automation_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<PageContext*>(data)->automation_view_();
}

}  // namespace tuq::shell::gtk
