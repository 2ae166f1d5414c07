/*
 * Hands out an opener that notes each URL and, unless the mode forbids it, starts a thread to
 * fetch it. That thread reads the redirect without following it and sends one or two callbacks,
 * altered as the mode says. mutex_ guards the noted URLs, the answers and the thread list, which
 * the test and the browsing threads share. Call finish before reading the answers, or they may not
 * be there yet.
 */
#include "oidc/test_browser.hpp"

#include <httplib.h>

#include "oidc/form_text.hpp"
#include "tuq/oidc/url.hpp"

namespace tuq::oidc::test {
namespace {

struct Target {
  std::string host;
  int port = 80;
  std::string path_and_query;
};

std::optional<Target> target_of(const std::string& text) {
  const auto url = parse_url(text);
  if (!url) return std::nullopt;
  // A URL without a port goes to 80, and the scheme is not looked at.
  Target target{url->host, url->port ? std::stoi(*url->port) : 80, url->path};
  if (url->query) target.path_and_query += "?" + *url->query;
  return target;
}

std::string replace_query(const Url& url, const std::vector<std::pair<std::string, std::string>>& pairs) {
  Url changed = url;
  // The old query is dropped whole, so a parameter missing from pairs does not reach the callback.
  changed.query = form_text(pairs);
  return url_text(changed);
}

}  // namespace

// The threads use this object's members, so they must end before it does.
TestBrowser::~TestBrowser() { finish(); }

void TestBrowser::finish() {
  std::vector<std::thread> threads;
  {
    // The threads are moved out under the lock and joined without it: deliver needs the same mutex
    // to store its answer, and joining while holding it would deadlock.
    const std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (std::thread& thread : threads)
    if (thread.joinable()) thread.join();
}

UrlOpener TestBrowser::opener() {
  // The opener keeps a pointer to this browser, which must outlive it. The URL is noted before the
  // mode is looked at, so it shows up even when the opener fails.
  return [this](const std::string& url) -> std::expected<void, std::string> {
    {
      const std::lock_guard lock(mutex_);
      opened_.push_back(url);
    }
    if (mode_ == Mode::refuse) return std::unexpected(std::string("no browser here"));
    if (mode_ == Mode::stay_away) return {};
    const std::lock_guard lock(mutex_);
    threads_.emplace_back([this, url] { browse(url); });
    return {};
  };
}

std::vector<std::string> TestBrowser::opened_urls() const {
  const std::lock_guard lock(mutex_);
  return opened_;
}

std::optional<int> TestBrowser::callback_status() const {
  const std::lock_guard lock(mutex_);
  if (callback_statuses_.empty()) return std::nullopt;
  return callback_statuses_.back();
}

std::vector<int> TestBrowser::callback_statuses() const {
  const std::lock_guard lock(mutex_);
  return callback_statuses_;
}

std::string TestBrowser::callback_body() const {
  const std::lock_guard lock(mutex_);
  return callback_body_;
}

void TestBrowser::browse(std::string url) {
  const auto authorization = target_of(url);
  if (!authorization) return;
  httplib::Client provider(authorization->host, authorization->port);
  // The redirect has to be seen here, not followed, so that its query can be changed first.
  provider.set_follow_location(false);
  const auto redirect = provider.Get(authorization->path_and_query.c_str());
  // A provider that answers with a page or not at all ends the visit without a callback, and no
  // status is stored.
  if (!redirect || !redirect->has_header("Location")) return;
  auto callback_url = parse_url(redirect->get_header_value("Location"));
  if (!callback_url) return;

  const auto query = parse_form(callback_url->query.value_or(""));
  const auto authorization_query = parse_form_last_wins(parse_url(url)->query.value_or(""));
  if (mode_ == Mode::wrong_state || mode_ == Mode::wrong_state_first) {
    auto forged = query;
    // Only the state changes; the code stays the one the provider gave.
    for (auto& [name, value] : forged)
      if (name == "state") value = "0123456789abcdef0123456789abcdef";
    deliver(replace_query(*callback_url, forged));
    if (mode_ == Mode::wrong_state) return;
  }
  // Taken from the authorization request, not from the redirect. at throws if the URL carried no
  // state, so these modes need one.
  const std::string& state = authorization_query.at("state");
  if (mode_ == Mode::error_first) deliver(replace_query(*callback_url, {{"error", "access_denied"}, {"state", state}}));
  if (mode_ == Mode::other_code_first) deliver(replace_query(*callback_url, {{"code", "not-given"}, {"state", state}}));
  if (mode_ == Mode::error_callback) {
    deliver(replace_query(*callback_url, {{"error", "access_denied"}, {"state", state}}));
  } else {
    deliver(url_text(*callback_url));
  }
}

void TestBrowser::deliver(const std::string& callback_text) {
  const auto callback = target_of(callback_text);
  if (!callback) return;
  httplib::Client loopback(callback->host, callback->port);
  // Waits for the answer before taking the lock, so readers are not held up. A request that fails
  // adds no status.
  const auto answer = loopback.Get(callback->path_and_query.c_str());
  const std::lock_guard lock(mutex_);
  if (answer) {
    callback_statuses_.push_back(answer->status);
    callback_body_ = answer->body;
  }
}

}  // namespace tuq::oidc::test
