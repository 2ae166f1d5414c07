#pragma once

// A URL opener that plays the user's browser: it requests the authorization
// URL from the provider, takes the redirect and delivers it to the loopback
// callback, on a thread of its own as a browser would.

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tuq/oidc/sign_in.hpp"

namespace tuq::oidc::test {

class TestBrowser {
 public:
  enum class Mode {
    follow,             // deliver the provider's redirect as it is
    wrong_state,        // deliver it with another state, and nothing else
    wrong_state_first,  // deliver it with another state, then as it is
    error_callback,     // call back with error=access_denied and the right state
    error_first,        // that, then the provider's redirect as it is
    other_code_first,   // the right state with a code the provider never gave, then the redirect
    stay_away,          // never call back
    refuse,             // the opener itself fails
  };

  explicit TestBrowser(Mode mode = Mode::follow) : mode_(mode) {}
  ~TestBrowser();
  TestBrowser(const TestBrowser&) = delete;
  TestBrowser& operator=(const TestBrowser&) = delete;

  [[nodiscard]] UrlOpener opener();
  // Waits until every delivered callback has its answer.
  void finish();
  [[nodiscard]] std::vector<std::string> opened_urls() const;
  // The status the loopback server gave the last delivered callback.
  [[nodiscard]] std::optional<int> callback_status() const;
  // Each delivered callback's, in order.
  [[nodiscard]] std::vector<int> callback_statuses() const;
  [[nodiscard]] std::string callback_body() const;

 private:
  void browse(std::string url);
  void deliver(const std::string& callback);

  Mode mode_;
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  std::vector<int> callback_statuses_;
  std::string callback_body_;
  std::vector<std::thread> threads_;
};

}  // namespace tuq::oidc::test
