/*
 * Signs a person in with an OpenID Connect provider and gives back the ID token as text.
 * org_sign_in and personal_sign_in choose the browser or the dev way and return a starter; the
 * starter takes the nonce and returns a task; the task takes the cancel signal and does the
 * network work. Both ways read the provider's discovery, send the nonce with a fresh state and
 * PKCE pair in an authorization URL, and exchange the returned code for the token. They differ in
 * how the code arrives: through a loopback listener the browser is redirected to, or straight from
 * an HTTP redirect.
 */
#include "tuq/oidc/sign_in.hpp"

#include <gio/gio.h>

#include <cstdio>

#include "tuq/client/glib_handles.hpp"
#include "tuq/oidc/authorization.hpp"
#include "tuq/oidc/callback_server.hpp"
#include "tuq/oidc/provider.hpp"
#include "tuq/protocol/wire/text.hpp"

namespace tuq::oidc {
namespace {

using client::ClientError;

// Compared character for character in provider_display_name, so an issuer with a trailing slash
// would not match.
constexpr std::string_view google_issuer = "https://accounts.google.com";

// Only a passed deadline gets the timeout text; any other reason to stop counts as a cancel, and
// last_problem is then dropped.
ClientError stopped_error(WaitEnd reason, const std::optional<std::string>& last_problem) {
  if (reason != WaitEnd::timed_out) return client::ClientError::Cancelled{};
  std::string text = "timed out waiting for sign-in";
  if (last_problem) text += "; the sign-in provider reported a problem (" + *last_problem + ")";
  return ClientError::login(std::move(text));
}

SignInStarter browser_starter(HttpClient http, std::string issuer, std::string client_id,
                              std::optional<std::string> client_secret, BrowserMethod method) {
  // The call moves the captured strings and the opener into the sign-in, so a starter serves one
  // nonce. Another sign-in needs a new starter from org_sign_in or personal_sign_in.
  return [http, issuer = std::move(issuer), client_id = std::move(client_id), client_secret = std::move(client_secret),
          method = std::move(method)](std::string nonce) mutable -> SignInTask {
    BrowserSignIn sign_in{.http = http,
                          .issuer = std::move(issuer),
                          .client_id = std::move(client_id),
                          .client_secret = std::move(client_secret),
                          .opener = std::move(method.opener),
                          .time_limit = method.time_limit,
                          .nonce = std::move(nonce),
                          .on_problem = method.on_problem};
    // The task holds its own BrowserSignIn and so may outlive the starter. Nothing is fetched or
    // opened until the task is run with a cancel signal.
    return [sign_in = std::move(sign_in)](const CancelSignal& cancel) { return browser_sign_in(sign_in, cancel); };
  };
}

SignInStarter dev_starter(HttpClient http, std::string issuer, std::string client_id, std::string user) {
  return [http, issuer = std::move(issuer), client_id = std::move(client_id),
          user = std::move(user)](std::string nonce) mutable -> SignInTask {
    // Moved out of the captures as in browser_starter, so this starter also serves one call. There
    // is no opener and no time limit: only the cancel signal is passed on to the requests.
    DevSignIn sign_in{.http = http,
                      .issuer = std::move(issuer),
                      .client_id = std::move(client_id),
                      .user = std::move(user),
                      .nonce = std::move(nonce)};
    return [sign_in = std::move(sign_in)](const CancelSignal& cancel) { return dev_sign_in(sign_in, cancel); };
  };
}

// A request the caller stopped ends the sign-in as a stop; any other failure
// of a step is a failed sign-in, with the step named before its text.
// A provider that didn't answer refused nothing: that is told as its own.
ClientError login_or_cancelled(const client::ProtocolError& error, std::string_view step) {
  if (error.kind() == client::ProtocolError::Kind::Cancelled) return ClientError::Cancelled{};
  // The kind chosen here steers browser_sign_in: Unavailable and Cancelled end it, while Login
  // after a failed code exchange lets it wait for another callback.
  if (error.kind() == client::ProtocolError::Kind::Network)
    return ClientError::Unavailable{.message = std::string(step) + error.message(),
                                    .server = std::string(sign_in_provider_server),
                                    .host = error.host()};
  return ClientError::login(std::string(step) + error.message());
}

// Takes the authorization code out of the Location header without following it, so the response
// must be the redirect itself. The code is looked up only after the state has matched, which ties
// the redirect to this request.
std::expected<std::string, client::ProtocolError> read_dev_redirect(const HttpResponse& response,
                                                                    std::string_view expected_state) {
  using client::ProtocolError;
  if (response.status < 300 || response.status > 399) return std::unexpected(ProtocolError::status(response.status));
  if (!response.location) return std::unexpected(ProtocolError::invalid_response("no redirect"));
  // Bytes outside printable ASCII, tab excepted, refuse the redirect before it is parsed: a line
  // feed (10) is below 32, and 0xC3 (195) is above 126.
  for (const char c : *response.location) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 32 || byte > 126))
      return std::unexpected(ProtocolError::invalid_response("no redirect"));
  }
  const auto url = parse_url(*response.location);
  if (!url) return std::unexpected(ProtocolError::invalid_response("bad redirect"));
  const auto query = parse_form_last_wins(url->query.value_or(""));
  const auto state = query.find("state");
  if (state == query.end() || state->second != expected_state)
    return std::unexpected(ProtocolError::invalid_response("state mismatch"));
  const auto code = query.find("code");
  if (code == query.end()) return std::unexpected(ProtocolError::invalid_response("no code"));
  return code->second;
}

}  // namespace

std::expected<SignInStarter, ClientError> org_sign_in(const CompanyIdp& idp, const HttpClient& http,
                                                      SignInMethod method) {
  if (auto* dev = std::get_if<DevUserMethod>(&method)) {
    // Refused before a starter exists, so a dev user name is never sent to a provider whose
    // configuration isn't a dev one.
    if (!idp.dev) return std::unexpected(ClientError::config("dev login is only available with a dev configuration"));
    return dev_starter(http, idp.issuer, idp.client_id, std::move(dev->user));
  }
  return browser_starter(http, idp.issuer, idp.client_id, idp.client_secret,
                         std::move(std::get<BrowserMethod>(method)));
}

std::expected<SignInStarter, ClientError> org_sign_in(const client::ClientConfig& config, const HttpClient& http,
                                                      SignInMethod method) {
  return org_sign_in(CompanyIdp{.issuer = config.idp_issuer,
                                .client_id = config.idp_client_id,
                                .client_secret = config.idp_client_secret,
                                .dev = config.dev},
                     http, std::move(method));
}

// Same choice as org_sign_in, but the dev way is allowed by the service being a development one,
// as the provider's own settings carry no such flag.
std::expected<SignInStarter, ClientError> personal_sign_in(const HttpClient& http, const ProviderIdp& idp,
                                                           bool development_service, SignInMethod method) {
  if (auto* dev = std::get_if<DevUserMethod>(&method)) {
    if (!development_service)
      return std::unexpected(ClientError::config("dev sign-in is only available with a development service"));
    return dev_starter(http, idp.issuer, idp.client_id, std::move(dev->user));
  }
  return browser_starter(http, idp.issuer, idp.client_id, idp.client_secret,
                         std::move(std::get<BrowserMethod>(method)));
}

std::expected<std::string, ClientError> browser_sign_in(const BrowserSignIn& sign_in, const CancelSignal& cancel) {
  auto discovery = fetch_discovery(sign_in.http, sign_in.issuer, &cancel);
  if (!discovery) return std::unexpected(login_or_cancelled(discovery.error(), "IdP discovery: "));

  // Bound before the browser opens, so the redirect has somewhere to arrive however fast the
  // person is. The port is known only from here on, and the redirect URI needs it.
  auto listener = LoopbackListener::bind();
  if (!listener) return std::unexpected(std::move(listener.error()));
  // The same string goes into the authorization URL and the code exchange; OAuth has the provider
  // compare the two and refuse the code when they differ.
  const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(listener->port()) + "/callback";
  const PkcePair pkce = new_pkce_pair();
  const std::string state = new_sign_in_state();

  auto url = authorization_url(*discovery, sign_in.client_id, redirect_uri, state, sign_in.nonce, pkce, std::nullopt);
  if (!url) return std::unexpected(ClientError::login(url.error().message()));
  if (auto shown = sign_in.opener(*url); !shown) return std::unexpected(ClientError::login(shown.error()));

  // One deadline covers every round of the loop, counted from when the opener returned. With a
  // limit of 300 seconds, a code that fails after 100 leaves 200 to wait, not a new 300.
  const StopCondition stop{.cancel = &cancel, .deadline = std::chrono::steady_clock::now() + sign_in.time_limit};
  std::optional<std::string> last_problem;
  // Used for problems met while serving the callback and for failed exchanges below. The latest
  // words are kept so that a later timeout can say what went wrong, even when the caller gave no
  // on_problem.
  const CallbackProblem told = [&](const std::string& words) {
    last_problem = words;
    if (sign_in.on_problem) sign_in.on_problem(words);
  };
  for (;;) {
    // Each round waits on the same listener with the same state, so the page already open in the
    // browser can still finish after an earlier code failed.
    auto served = serve_sign_in_callback(*listener, state, stop, {}, told);
    if (const auto* stopped = std::get_if<CallbackStopped>(&served))
      return std::unexpected(stopped_error(stopped->reason, last_problem));
    auto& result = std::get<CallbackResult>(served);
    if (!result) return std::unexpected(std::move(result.error()));
    const CallbackCode& code = std::get<CallbackCode>(*result);
    const CodeExchange exchange{.client_id = sign_in.client_id,
                                .client_secret = sign_in.client_secret,
                                .redirect_uri = redirect_uri,
                                .code = code.code,
                                .code_verifier = pkce.verifier};
    auto token = exchange_code(sign_in.http, *discovery, exchange, &cancel);
    if (token) return std::move(*token);
    ClientError failed = login_or_cancelled(token.error(), "code exchange: ");
    // Only a failed login is worth another round. A cancel or a provider that didn't answer ends
    // the sign-in at once.
    if (failed.kind() != client::ClientErrorKind::Login) return std::unexpected(std::move(failed));
    // A code of someone else's, or one used already: the browser's own may
    // still come.
    told(protocol::wire::sanitize_text("code exchange: " + token.error().message(), callback_words_limit));
  }
}

std::expected<std::string, ClientError> dev_sign_in(const DevSignIn& sign_in, const CancelSignal& cancel) {
  // Gathers the steps so that each can return its ProtocolError as it is; the one conversion to
  // ClientError follows the call.
  auto run = [&]() -> std::expected<std::string, client::ProtocolError> {
    auto discovery = fetch_discovery(sign_in.http, sign_in.issuer, &cancel);
    if (!discovery) return std::unexpected(std::move(discovery.error()));
    const PkcePair pkce = new_pkce_pair();
    const std::string state = new_sign_in_state();
    // The user is named in the request itself, where browser_sign_in passes nullopt and leaves the
    // choice to the provider's page.
    auto url =
        authorization_url(*discovery, sign_in.client_id, dev_redirect_uri, state, sign_in.nonce, pkce, sign_in.user);
    if (!url) return std::unexpected(std::move(url.error()));
    // No listener is needed: the code is read from the redirect this request is answered with, so
    // nothing has to run at dev_redirect_uri.
    auto response = sign_in.http.get(*url, &cancel);
    if (!response) return std::unexpected(std::move(response.error()));
    auto code = read_dev_redirect(*response, state);
    if (!code) return std::unexpected(std::move(code.error()));
    return exchange_code(sign_in.http, *discovery,
                         {.client_id = sign_in.client_id,
                          .client_secret = std::nullopt,
                          .redirect_uri = std::string(dev_redirect_uri),
                          .code = *code,
                          .code_verifier = pkce.verifier},
                         &cancel);
  };
  auto token = run();
  if (!token) return std::unexpected(login_or_cancelled(token.error(), ""));
  return std::move(*token);
}

std::expected<void, std::string> open_url_or_print(const std::string& url) {
  // GLib fills this in when the launch fails, and the caller must free it; the GErrorPtr takes it
  // over right after the call.
  GError* raw_error = nullptr;
  const bool launched = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &raw_error) != FALSE;
  // Why no browser started is not told: the URL is printed instead.
  const client::GErrorPtr error(raw_error);
  // Both outcomes return success, since a person can open the printed URL by hand. browser_sign_in
  // then goes on to wait for the callback either way.
  if (launched) return {};
  std::fprintf(stderr, "Open this URL in your browser to sign in:\n  %s\n", url.c_str());
  std::fflush(stderr);
  return {};
}

UrlOpener system_url_opener() { return open_url_or_print; }

// An issuer without a name of its own is shown as its full text.
std::string provider_display_name(std::string_view issuer) {
  if (issuer == google_issuer) return "Google";
  if (issuer == "tuq:email") return "Email";
  return std::string(issuer);
}

}  // namespace tuq::oidc
