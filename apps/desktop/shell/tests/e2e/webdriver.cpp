/*
 * Turns each browser command into one blocking HTTP request to the driver and its JSON reply into
 * a value or an error text. The command methods build a body and a path, and `call` does the
 * sending, parsing and error handling for them. `connect` makes the client, and `new_session` must
 * succeed before any command whose path comes from `session_path`, since it stores the id used
 * there. Elements pass between page and test as JSON objects holding an id under `element_key`.
 */
#include "webdriver.hpp"

#include "tuq/json/codec.hpp"

namespace tuq::e2e {

namespace {

// The key under which WebDriver names an element in JSON.
constexpr std::string_view element_key = "element-6066-11e4-a52e-4f735466cecf";

// Members keep the order given, and a repeated key is not merged.
json::Value object(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Object out;
  for (const auto& [key, value] : members) out.push_back(json::Member{std::string(key), value});
  return out;
}

// A missing member and one that is not a string both give the fallback, so callers can pass the
// result of `find` unchecked.
std::string text_or(const json::Value* value, std::string_view fallback) {
  const std::string* text = value != nullptr ? value->as_string() : nullptr;
  return text != nullptr ? *text : std::string(fallback);
}

}  // namespace

Result<WebDriver> WebDriver::connect(std::string base) {
  protocol::HttpClientSettings settings;
  // A page load or a script may take a while on a busy machine.
  settings.total_timeout = std::chrono::milliseconds(120'000);
  auto http = protocol::build_http_client(true, settings);
  if (!http) return std::unexpected(http.error().message());
  return WebDriver(std::move(*http), std::move(base));
}

// The reply must be JSON with a top-level "value", whatever its status. Failures at each stage
// come back as text that names the path.
Result<json::Value> WebDriver::call(protocol::HttpMethod method, std::string_view path, const json::Value* body) const {
  protocol::HttpRequest request;
  request.method = method;
  request.url = base_ + std::string(path);
  // Declared outside the `if` because `request.body` only views these bytes, which must live until
  // `send` returns.
  std::string text;
  if (body != nullptr) {
    auto encoded = json::to_json(*body);
    if (!encoded) return std::unexpected(std::string(path) + ": the request cannot be written as JSON");
    text = std::move(*encoded);
    request.headers.push_back({"content-type", "application/json; charset=utf-8"});
    request.body = crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  }
  auto reply = http_.send(request);
  if (!reply)
    return std::unexpected(std::string(protocol::method_name(method)) + " " + std::string(path) + ": " +
                           reply.error().message());
  // Tested before parsing, so a body failure is reported in its own words and not as bad JSON.
  if (reply->body_failure) return std::unexpected(std::string(path) + ": " + *reply->body_failure);
  const std::string_view reply_text(reinterpret_cast<const char*>(reply->body.data()), reply->body.size());
  auto parsed = json::parse_value(reply_text);
  if (!parsed)
    return std::unexpected(std::string(path) + ": reply is not JSON: " + std::string(reply_text.substr(0, 200)));
  const json::Value* value = parsed->find("value");
  if (value == nullptr) return std::unexpected(std::string(path) + ": reply has no value");
  // An error reply also has a "value", holding "error" and "message". A 404 for /session/a/url
  // with "no such window" and "closed" reads "/session/a/url: no such window: closed".
  if (reply->status != 200) {
    return std::unexpected(std::string(path) + ": " + text_or(value->find("error"), "error") + ": " +
                           text_or(value->find("message"), ""));
  }
  return *value;
}

// With session "a", "/screenshot" gives "/session/a/screenshot", and an empty `rest` names the
// session itself.
std::string WebDriver::session_path(std::string_view rest) const { return "/session/" + session_ + std::string(rest); }

Result<bool> WebDriver::ready() const {
  auto status = call(protocol::HttpMethod::Get, "/status", nullptr);
  if (!status) return std::unexpected(status.error());
  const json::Value* ready = status->find("ready");
  // A missing or non-boolean "ready" counts as not ready; only a failed call is an error.
  return ready != nullptr && ready->as_bool() != nullptr && *ready->as_bool();
}

Result<void> WebDriver::new_session() {
  // An empty "alwaysMatch" demands no particular capability of the browser.
  const json::Value body = object({{"capabilities", object({{"alwaysMatch", json::Object{}}})}});
  auto value = call(protocol::HttpMethod::Post, "/session", &body);
  if (!value) return std::unexpected(value.error());
  const std::string* id = value->find("sessionId") != nullptr ? value->find("sessionId")->as_string() : nullptr;
  if (id == nullptr) return std::unexpected(std::string("the new session has no id"));
  session_ = *id;
  return {};
}

// Without a session this succeeds and sends nothing, so a second call is harmless.
Result<void> WebDriver::end_session() {
  if (session_.empty()) return {};
  auto done = call(protocol::HttpMethod::Delete, session_path(""), nullptr);
  // Cleared before the result is looked at, so the id is dropped even when the driver refuses.
  session_.clear();
  if (!done) return std::unexpected(done.error());
  return {};
}

Result<json::Value> WebDriver::execute(std::string_view script, json::Array args) const {
  const json::Value body = object({{"script", json::Value(script)}, {"args", json::Value(std::move(args))}});
  return call(protocol::HttpMethod::Post, session_path("/execute/sync"), &body);
}

// Null from the script is an empty optional, not an error. `wait_for` retries on both, but keeps
// only an error's text for its timeout message.
Result<std::optional<Element>> WebDriver::element_from(std::string_view script, json::Array args) const {
  auto value = execute(script, std::move(args));
  if (!value) return std::unexpected(value.error());
  if (value->is_null()) return std::optional<Element>{};
  const json::Value* id = value->find(element_key);
  if (id == nullptr || id->as_string() == nullptr) {
    return std::unexpected("the script gave " + json_text(*value) + ", not an element");
  }
  return std::optional<Element>{Element{*id->as_string()}};
}

Result<void> WebDriver::click(const Element& element) const {
  // WebDriver expects a JSON object with a POST even when there is nothing to say; a null body
  // would send none.
  const json::Value body = json::Object{};
  auto done = call(protocol::HttpMethod::Post, session_path("/element/" + element.id + "/click"), &body);
  if (!done) return std::unexpected(done.error());
  return {};
}

Result<void> WebDriver::clear(const Element& element) const {
  const json::Value body = json::Object{};
  auto done = call(protocol::HttpMethod::Post, session_path("/element/" + element.id + "/clear"), &body);
  if (!done) return std::unexpected(done.error());
  return {};
}

Result<void> WebDriver::type(const Element& element, std::string_view text) const {
  const json::Value body = object({{"text", json::Value(text)}});
  auto done = call(protocol::HttpMethod::Post, session_path("/element/" + element.id + "/value"), &body);
  if (!done) return std::unexpected(done.error());
  return {};
}

Result<std::vector<std::uint8_t>> WebDriver::screenshot() const {
  auto value = call(protocol::HttpMethod::Get, session_path("/screenshot"), nullptr);
  if (!value) return std::unexpected(value.error());
  if (value->as_string() == nullptr) return std::unexpected(std::string("the screenshot is not a text"));
  // The driver sends the image as base64 text inside the JSON reply.
  auto png = json::base64_decode(*value->as_string());
  if (!png) return std::unexpected("the screenshot is not base64: " + png.error());
  return std::move(*png);
}

std::string json_text(const json::Value& value) {
  auto text = json::to_json(value);
  return text ? std::move(*text) : std::string("(a value that is not JSON text)");
}

// The reverse of `element_from`: put in the `args` of `execute`, it reaches the script as the
// element itself.
json::Value WebDriver::reference(const Element& element) { return object({{element_key, json::Value(element.id)}}); }

}  // namespace tuq::e2e
