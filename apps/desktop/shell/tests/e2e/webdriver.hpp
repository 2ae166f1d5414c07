#pragma once

// A small WebDriver client for the end-to-end test: JSON over HTTP to
// WebKitWebDriver on loopback, one session, the few commands the test uses.
// Every call blocks; a refusal or a transport failure is the text of what
// went wrong.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tuq/json/value.hpp"
#include "tuq/protocol/http_client.hpp"

namespace tuq::e2e {

template <class T>
using Result = std::expected<T, std::string>;

// A web element as the session names it.
struct Element {
  std::string id;
};

class WebDriver {
 public:
  // `base` is the driver's own URL ("http://127.0.0.1:PORT").
  static Result<WebDriver> connect(std::string base);

  // True once the driver answers /status as ready.
  [[nodiscard]] Result<bool> ready() const;
  Result<void> new_session();
  Result<void> end_session();
  // Forgets the session without asking the driver to end it: the program
  // it drove has ended, and the driver would wait for it in vain.
  void forget_session() { session_.clear(); }

  // Runs `script` (a function body) in the page with `args`; its return value.
  Result<json::Value> execute(std::string_view script, json::Array args = {}) const;
  // The first element `script` returns, or nothing when it returns null.
  Result<std::optional<Element>> element_from(std::string_view script, json::Array args = {}) const;
  Result<void> click(const Element& element) const;
  Result<void> clear(const Element& element) const;
  Result<void> type(const Element& element, std::string_view text) const;
  // The page's visible area as PNG bytes.
  Result<std::vector<std::uint8_t>> screenshot() const;

  // An element as the page holds it, for script arguments.
  static json::Value reference(const Element& element);

 private:
  WebDriver(protocol::HttpClient http, std::string base) : http_(std::move(http)), base_(std::move(base)) {}
  Result<json::Value> call(protocol::HttpMethod method, std::string_view path, const json::Value* body) const;
  [[nodiscard]] std::string session_path(std::string_view rest) const;

  protocol::HttpClient http_;
  std::string base_;
  std::string session_;
};

// Calls `probe` until it gives a value or `limit` has passed; the last
// failure (or "timed out") otherwise. Waiting is for conditions the page
// reaches in its own time.
// A value as JSON text, for messages.
std::string json_text(const json::Value& value);

template <class T>
Result<T> wait_for(const std::function<Result<std::optional<T>>()>& probe, std::chrono::seconds limit,
                   std::string_view what) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string last = "not yet";
  for (;;) {
    auto got = probe();
    if (got && *got) return std::move(**got);
    if (!got) last = got.error();
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected("waited " + std::to_string(limit.count()) + " s for " + std::string(what) + ": " + last);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace tuq::e2e
