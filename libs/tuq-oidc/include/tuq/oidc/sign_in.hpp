#pragma once

// Company and provider sign-in: a starter is prepared from the settings, called
// once with the caller's nonce, and gives the task that runs the sign-in and
// resolves to the provider's ID token text.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tuq/client/client_error.hpp"
#include "tuq/client/setup/config.hpp"
#include "tuq/oidc/cancel.hpp"
#include "tuq/oidc/http.hpp"

namespace tuq::oidc {

// Shows a URL to the user; callable from any thread. An error text ends the
// sign-in with that text.
using UrlOpener = std::function<std::expected<void, std::string>(const std::string& url)>;

inline constexpr std::chrono::seconds callback_time_limit{300};
// The server an `Unavailable` error names when the sign-in provider (a
// company's identity provider, or a personal account's) didn't answer.
inline constexpr std::string_view sign_in_provider_server = "sign_in_provider";
inline constexpr std::string_view dev_redirect_uri = "http://127.0.0.1:9/callback";

// Told, from the sign-in's thread, what the sign-in provider reported while
// the wait goes on: bounded words without control characters.
using SignInProblem = std::function<void(const std::string& words)>;

struct BrowserMethod {
  UrlOpener opener;
  // How long the callback is waited for once the URL is shown.
  std::chrono::seconds time_limit = callback_time_limit;
  SignInProblem on_problem = {};
};
struct DevUserMethod {
  std::string user;
};
using SignInMethod = std::variant<BrowserMethod, DevUserMethod>;

// Runs the sign-in on the calling thread; the signal stops it wherever it is
// (`Cancelled`). Gives the ID token text.
using SignInTask = std::move_only_function<std::expected<std::string, client::ClientError>(const CancelSignal&)>;
// One-shot: called with the nonce, gives the task.
using SignInStarter = std::move_only_function<SignInTask(std::string nonce)>;

// The company identity provider of the configuration.
struct CompanyIdp {
  std::string issuer;
  std::string client_id;
  std::optional<std::string> client_secret;
  bool dev = false;
};

// A provider the service offers to personal accounts.
struct ProviderIdp {
  std::string issuer;
  std::string client_id;
  std::optional<std::string> client_secret;
};

std::expected<SignInStarter, client::ClientError> org_sign_in(const CompanyIdp& idp, const HttpClient& http,
                                                              SignInMethod method);
// The company provider of a configuration: `idp_issuer`, `idp_client_id`,
// `idp_client_secret` and `dev`.
std::expected<SignInStarter, client::ClientError> org_sign_in(const client::ClientConfig& config,
                                                              const HttpClient& http, SignInMethod method);
std::expected<SignInStarter, client::ClientError> personal_sign_in(const HttpClient& http, const ProviderIdp& idp,
                                                                   bool development_service, SignInMethod method);

struct BrowserSignIn {
  HttpClient http;
  std::string issuer;
  std::string client_id;
  std::optional<std::string> client_secret;
  UrlOpener opener;
  std::chrono::seconds time_limit = callback_time_limit;
  std::string nonce;
  SignInProblem on_problem = {};
};
// Only the browser's real answer ends the wait: a callback with an error, or
// whose code doesn't exchange, is told to `on_problem` and the wait goes on
// until its deadline; a time-out then names the last problem told.
std::expected<std::string, client::ClientError> browser_sign_in(const BrowserSignIn& sign_in,
                                                                const CancelSignal& cancel);

struct DevSignIn {
  HttpClient http;
  std::string issuer;
  std::string client_id;
  std::string user;
  std::string nonce;
};
std::expected<std::string, client::ClientError> dev_sign_in(const DevSignIn& sign_in, const CancelSignal& cancel);

// The user's default browser through GIO, given the URL as an argument, never
// through a shell. When none starts, the URL goes to the standard error stream
// and the result is success all the same, so the sign-in keeps waiting.
std::expected<void, std::string> open_url_or_print(const std::string& url);
UrlOpener system_url_opener();

// "Google" for the public provider's issuer, "Email" for "tuq:email", any
// other text unchanged.
std::string provider_display_name(std::string_view issuer);

}  // namespace tuq::oidc
