/*
 * Runs an OpenID Connect provider on a loopback port, in a thread of its own. The authorize route
 * stores a grant under a new code, and the token route checks that grant, uses it up and answers
 * with a signed ID token, which it also records for the test to look up. What each route answers
 * depends on behaviour_, which tests change through set while the server runs. mutex_ guards that
 * behaviour, the grants and the recorded requests and tokens.
 */
#include "oidc/test_identity_provider.hpp"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "oidc/form_text.hpp"
#include "tuq/oidc/authorization.hpp"
#include "tuq/oidc/url.hpp"

namespace tuq::oidc::test {
namespace {

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Each override first removes the claim of that key, then adds its own value unless that is null.
// So {"nonce": null} drops the nonce, and {"aud": "x"} replaces the audience without leaving the
// key in twice.
void apply_overrides(json::Object& claims, const json::Object& overrides) {
  for (const auto& [key, value] : overrides) {
    std::erase_if(claims, [&](const json::Member& member) { return member.key == key; });
    if (!value.is_null()) claims.push_back({key, value});
  }
}

// Keeps a query the redirect URI already has: /cb becomes /cb?code=c, while /cb?a=1 becomes
// /cb?a=1&code=c.
std::string with_query(const std::string& redirect_uri, const std::string& query) {
  return redirect_uri + (redirect_uri.find('?') == std::string::npos ? "?" : "&") + query;
}

}  // namespace

TestIdentityProvider::TestIdentityProvider(std::uint16_t port) : server_(std::make_unique<httplib::Server>()) {
  install_routes();
  // As the test service: a reply's body never waits on the acknowledgement of its head.
  server_->set_tcp_nodelay(true);
  // Port 0 asks for any free port, and the one the system gave is kept for issuer. A fixed port
  // that is taken ends the test program at once.
  if (port != 0) {
    if (!server_->bind_to_port("127.0.0.1", port)) {
      std::fprintf(stderr, "test identity provider: cannot bind 127.0.0.1:%u (is the port in use?)\n", unsigned{port});
      std::abort();
    }
    port_ = port;
  } else {
    const int bound = server_->bind_to_any_port("127.0.0.1");
    if (bound <= 0) std::abort();
    port_ = static_cast<std::uint16_t>(bound);
  }
  // Shared with the thread, which goes on running after the constructor's locals are gone.
  auto listening_ended = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([this, listening_ended] {
    server_->listen_after_bind();
    *listening_ended = true;
  });
  // Seconds for the server's thread to start, however busy the machine; a
  // server that stopped listening or never started is a clear failure, not a
  // test that hangs until its time limit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Ends when the server runs, when listening has already failed, or at the deadline; the check
  // after the loop tells the first from the other two.
  while (!server_->is_running() && !*listening_ended && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!server_->is_running()) {
    std::fprintf(stderr, "test identity provider: cannot serve on 127.0.0.1:%u\n", unsigned{port_});
    std::abort();
  }
}

TestIdentityProvider::~TestIdentityProvider() {
  // stop makes listen_after_bind return; without it the join would wait forever.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

// Takes no lock, because the discovery route and claims_locked call it with mutex_ held. port_ is
// set before the server's thread starts.
std::string TestIdentityProvider::issuer() const { return "http://127.0.0.1:" + std::to_string(port_); }

// The change runs with mutex_ held, so a route holding the lock sees all of it or none. It must
// not call this object's locking methods.
void TestIdentityProvider::set(std::function<void(Behaviour&)> change) {
  const std::lock_guard lock(mutex_);
  change(behaviour_);
}

std::map<std::string, std::string> TestIdentityProvider::last_authorization_query() const {
  const std::lock_guard lock(mutex_);
  return last_authorization_query_;
}

std::vector<std::pair<std::string, std::string>> TestIdentityProvider::last_token_form() const {
  const std::lock_guard lock(mutex_);
  return last_token_form_;
}

json::Value TestIdentityProvider::standard_claims(const std::string& sub,
                                                  const std::optional<std::string>& nonce) const {
  const std::lock_guard lock(mutex_);
  return claims_locked(sub, nonce);
}

// The caller must hold mutex_. The token route already does, which is why the locking is left to
// standard_claims.
json::Value TestIdentityProvider::claims_locked(const std::string& sub, const std::optional<std::string>& nonce) const {
  const std::int64_t now = unix_now();
  const std::int64_t lifetime = behaviour_.token_lifetime;
  // With a domain set, the subject bob gets bob@ that domain; without one, the address is the same
  // for every subject.
  const std::string email = behaviour_.email_domain ? sub + "@" + *behaviour_.email_domain : "alice@example.com";
  json::Array groups{"staff", "admins"};
  if (behaviour_.user_groups) {
    // Once a group table is set, a subject it does not list gets an empty array, not the default
    // groups.
    groups.clear();
    if (const auto found = behaviour_.user_groups->find(sub); found != behaviour_.user_groups->end())
      for (const std::string& group : found->second) groups.emplace_back(group);
  }
  json::Object claims{
      {"iss", issuer()},
      {"aud", std::string(test_client_id)},
      {"sub", sub},
      {"iat", now},
      {"exp", now + lifetime},
      {"email", email},
      {"email_verified", true},
      {"groups", std::move(groups)},
  };
  // Without a nonce the claim is left out altogether.
  if (nonce) claims.push_back({"nonce", *nonce});
  return claims;
}

std::optional<TestIdentityProvider::IssuedToken> TestIdentityProvider::issued(std::string_view id_token) const {
  const std::lock_guard lock(mutex_);
  const auto found = issued_.find(id_token);
  if (found == issued_.end()) return std::nullopt;
  return found->second;
}

// Locks mutex_ itself, so a caller must not hold it.
std::string TestIdentityProvider::jwks_body() const {
  const std::lock_guard lock(mutex_);
  json::Array keys = behaviour_.extra_jwks;
  for (const std::string& name : behaviour_.published_keys) keys.push_back(test_key(name).jwk());
  return json::to_json(json::Object{{"keys", keys}}).value();
}

void TestIdentityProvider::install_routes() {
  server_->Get("/.well-known/openid-configuration", [this](const httplib::Request&, httplib::Response& response) {
    // Counted before the behaviour is looked at, so requests that get an error status count as
    // well.
    ++discovery_requests_;
    const std::lock_guard lock(mutex_);
    const std::string base = issuer();
    response.status = behaviour_.discovery_status;
    // A body set by the test replaces the whole document but still goes out with the status chosen
    // above.
    if (behaviour_.discovery_body) {
      response.set_content(*behaviour_.discovery_body, "application/json");
      return;
    }
    const json::Object document{
        {"issuer", behaviour_.discovery_issuer.value_or(base)},
        {"authorization_endpoint", base + "/authorize"},
        {"token_endpoint", behaviour_.token_endpoint.value_or(base + "/token")},
        {"jwks_uri", base + "/jwks"},
        {"response_types_supported", json::Array{"code"}},
        {"id_token_signing_alg_values_supported", json::Array{"RS256", "ES256", "EdDSA"}},
    };
    response.set_content(json::to_json(document).value(), "application/json");
  });

  server_->Get("/jwks", [this](const httplib::Request&, httplib::Response& response) {
    ++jwks_requests_;
    int status = 200;
    {
      const std::lock_guard lock(mutex_);
      status = behaviour_.jwks_status;
    }
    response.status = status;
    // A redirect needs a target to be one; the key set is still sent as its body.
    if (status == 302) response.set_header("Location", "/elsewhere");
    response.set_content(jwks_body(), "application/json");
  });

  server_->Get("/authorize", [this](const httplib::Request& request, httplib::Response& response) {
    std::map<std::string, std::string> query;
    // If a name is repeated, its last value stays.
    for (const auto& [name, value] : request.params) query.insert_or_assign(name, value);
    const std::lock_guard lock(mutex_);
    // Copied before the lookups below, since [] adds an empty entry for each missing name and the
    // test should see only what was sent.
    last_authorization_query_ = query;
    const std::string redirect_uri = query["redirect_uri"];
    const std::string state = query["state"];
    if (behaviour_.authorize_mode == "page") {
      response.status = 200;
      response.set_content("<p>sign in</p>", "text/html");
      return;
    }
    // An error reply returns the state but creates no code and no grant.
    if (behaviour_.authorize_mode == "error") {
      response.status = 302;
      response.set_header("Location",
                          with_query(redirect_uri, form_text({{"error", "access_denied"}, {"state", state}})));
      return;
    }
    const std::string code = "code-" + std::to_string(next_code_++);
    // find tells a missing hint from an empty one: only a missing hint gives user-1. The redirect
    // URI and challenge are kept for the token route to compare.
    const auto hint = query.find("login_hint");
    grants_[code] = {redirect_uri, query["code_challenge"], query["nonce"],
                     hint != query.end() ? hint->second : std::string("user-1")};
    response.status = 302;
    response.set_header("Location", with_query(redirect_uri, form_text({{"code", code}, {"state", state}})));
  });

  server_->Post("/token", [this](const httplib::Request& request, httplib::Response& response) {
    const auto form = parse_form(request.body);
    // This map keeps the first value of a repeated name, while last_token_form_ keeps every pair
    // in order.
    std::map<std::string, std::string> fields(form.begin(), form.end());
    const std::lock_guard lock(mutex_);
    last_token_form_ = form;
    // Both set replies return before the grant is looked up, so the code stays unused and a later
    // request can still redeem it.
    if (behaviour_.token_status != 200) {
      response.status = behaviour_.token_status;
      response.set_content(R"({"error":"server_error"})", "application/json");
      return;
    }
    if (behaviour_.token_body) {
      response.set_content(*behaviour_.token_body, "application/json");
      return;
    }
    // The end check comes before any use of the grant. The challenge is computed again from the
    // verifier and must equal the one given to the authorize route. A refused request leaves the
    // grant in place.
    const auto grant = grants_.find(fields["code"]);
    if (fields["grant_type"] != "authorization_code" || grant == grants_.end() ||
        fields["redirect_uri"] != grant->second.redirect_uri || fields["client_id"] != test_client_id ||
        pkce_challenge(fields["code_verifier"]) != grant->second.challenge) {
      response.status = 400;
      response.set_content(R"({"error":"invalid_grant"})", "application/json");
      return;
    }
    // Copied first, because erase ends the life of what the iterator points to. With the grant
    // gone, the same code sent again gets invalid_grant.
    const Grant granted = grant->second;
    grants_.erase(grant);
    json::Value claims = claims_locked(granted.sub, granted.nonce);
    // Overrides come after the standard claims and before signing, so the signature covers the
    // changed values.
    apply_overrides(*claims.as_object(), behaviour_.claim_overrides);
    const std::string token =
        sign_token(test_key(behaviour_.signing_key), behaviour_.signing_alg, claims, behaviour_.signing_with_kid);
    // The record is read back from the claims as signed, overrides included. A claim that is
    // missing or not a string is recorded as empty text, and an exp that is missing or not an
    // integer as 0.
    const auto claim_text = [&claims](std::string_view name) {
      const json::Value* value = claims.find(name);
      const std::string* text = value != nullptr ? value->as_string() : nullptr;
      return text != nullptr ? *text : std::string();
    };
    const json::Value* exp = claims.find("exp");
    const json::Number* exp_number = exp != nullptr ? exp->as_number() : nullptr;
    issued_.insert_or_assign(token, IssuedToken{claim_text("sub"), claim_text("email"), claim_text("nonce"),
                                                exp_number != nullptr ? exp_number->as_i64().value_or(0) : 0});
    const json::Object reply{
        {"access_token", "opaque"}, {"token_type", "Bearer"}, {"expires_in", 300}, {"id_token", token}};
    response.set_content(json::to_json(reply).value(), "application/json");
  });
}

}  // namespace tuq::oidc::test
