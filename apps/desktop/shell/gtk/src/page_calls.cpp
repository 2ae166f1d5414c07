#include "page_calls.hpp"

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "main_thread.hpp"
#include "tuq/crypto/secret.hpp"
#include "tuq/shell/gtk/page_arguments.hpp"
#include "tuq/shell/origin.hpp"

namespace tuq::shell::gtk {

namespace {

// A reference to a web view that may be let go on any thread: the release
// itself is queued on the main loop.
class ViewHold {
 public:
  explicit ViewHold(WebKitWebView* view) : view_(WEBKIT_WEB_VIEW(g_object_ref(view))) {}
  ViewHold(const ViewHold&) = delete;
  ViewHold& operator=(const ViewHold&) = delete;
  ~ViewHold() {
    auto release = [view = view_] { g_object_unref(view); };
    if (on_main_thread()) {
      release();
    } else {
      post_to_main(std::move(release));
    }
  }
  WebKitWebView* view() const { return view_; }

 private:
  WebKitWebView* view_;
};

// Hands one answer to the document that made the call, on the main thread,
// by a script of its own, as events go: nothing of WebKit's script engine is
// kept past the message handler. A reply to the message would keep WebKit's
// script values and the context they belong to until the command ends;
// WebKit lets that context go after some seconds without messages (a file
// dialog left open) and makes a new one, and the late reply then made its
// strings in a context WebKit had moved on from, which crashed the program.
// An answer for a document the view has left since goes nowhere.
class PageAnswer final : public ReplyChannel {
 public:
  PageAnswer(WebKitWebView* view, std::shared_ptr<const PageLoads> loads, std::uint64_t call_id)
      : view_(std::make_shared<const ViewHold>(view)),
        loads_(std::move(loads)),
        load_(loads_->current),
        call_id_(call_id) {}

  void deliver(Answer answer) override {
    // Made on the calling thread, so that the main thread only hands it over.
    auto send = [view = view_, loads = loads_, load = load_, script = answer_script(call_id_, reply_envelope(answer))] {
      if (loads->closed || loads->current != load) return;
      webkit_web_view_evaluate_javascript(view->view(), script.data(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    };
    if (on_main_thread()) {
      send();
    } else {
      post_to_main(std::move(send));
    }
  }

 private:
  std::shared_ptr<const ViewHold> view_;
  std::shared_ptr<const PageLoads> loads_;  // read on the main thread only
  std::uint64_t load_;
  std::uint64_t call_id_;
};

// Raw bytes of a call; anything else as its JSON.
CallPayload payload_of(JSCValue* message) {
  JSCValue* args = jsc_value_object_get_property(message, "args");
  CallPayload payload;
  gsize size = 0;
  if (jsc_value_is_array_buffer(args)) {
    auto* data = static_cast<std::uint8_t*>(jsc_value_array_buffer_get_data(args, &size));
    payload = BridgeBytes(data, data + size);
  } else if (jsc_value_is_typed_array(args)) {
    auto* data = static_cast<std::uint8_t*>(jsc_value_typed_array_get_data(args, &size));
    payload = BridgeBytes(data, data + jsc_value_typed_array_get_size(args));
  } else {
    // Wiped before it goes back: the text may hold a password.
    gchar* json = jsc_value_to_json(args, 0);
    payload = JsonText{json != nullptr ? json : "{}"};
    if (json != nullptr)
      crypto::wipe(crypto::MutableByteView(reinterpret_cast<std::uint8_t*>(json), std::strlen(json)));
    g_free(json);
  }
  g_object_unref(args);
  return payload;
}

std::string string_of(JSCValue* value) {
  gchar* text = jsc_value_to_string(value);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

}  // namespace

std::optional<CommandCall> page_call(JSCValue* message, WebKitWebView* view, std::string_view label,
                                     std::string_view window_token, std::shared_ptr<const PageLoads> loads) {
  const std::string window(label);
  if (!jsc_value_is_object(message)) {
    std::fprintf(stderr, "warning: the %s window's page sent a message that is no call\n", window.c_str());
    return std::nullopt;
  }
  JSCValue* token = jsc_value_object_get_property(message, "token");
  const bool own_document = jsc_value_is_string(token) && string_of(token) == window_token;
  g_object_unref(token);
  if (!own_document) {
    std::fprintf(stderr, "warning: a frame of the %s window's page sent a call; it is refused\n", window.c_str());
    return std::nullopt;
  }
  JSCValue* id = jsc_value_object_get_property(message, "id");
  const auto call_id = jsc_value_is_number(id) ? call_id_of(jsc_value_to_double(id)) : std::nullopt;
  g_object_unref(id);
  if (!call_id) {
    // Without its id no answer could find the call.
    std::fprintf(stderr, "warning: the %s window's page sent a call without an id\n", window.c_str());
    return std::nullopt;
  }
  auto channel = std::make_shared<PageAnswer>(view, std::move(loads), *call_id);
  CommandCall call;
  call.window_label = window;
  call.webview_label = window;
  const gchar* uri = webkit_web_view_get_uri(view);
  if (uri != nullptr && is_own_page(uri)) {
    call.origin = LocalOrigin{};
  } else {
    call.origin = RemoteOrigin{uri != nullptr ? uri : ""};
  }
  JSCValue* name = jsc_value_object_get_property(message, "cmd");
  if (!jsc_value_is_string(name)) {
    g_object_unref(name);
    Responder(channel, "").error_text("the bridge expects a command name");
    return std::nullopt;
  }
  call.name = string_of(name);
  g_object_unref(name);
  // The arguments' JSON text as the bridge script sends it, or raw bytes.
  JSCValue* json = jsc_value_object_get_property(message, "json");
  if (jsc_value_is_array(json)) {
    auto text = page_arguments_json(json);
    g_object_unref(json);
    if (!text) {
      Responder(channel, call.name).error_text(text.error());
      return std::nullopt;
    }
    call.payload = JsonText{std::move(*text)};
  } else {
    g_object_unref(json);
    call.payload = payload_of(message);
  }
  call.responder = Responder(channel, call.name);
  return call;
}

}  // namespace tuq::shell::gtk
