#pragma once

// An OpenID Connect identity provider on 127.0.0.1 for tests: discovery, a key
// set, an authorization endpoint that redirects straight back to the caller's
// redirect URI, and a token endpoint that checks the code, the redirect URI and
// the PKCE verifier before it signs an ID token. Every answer can be bent.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "oidc/test_keys.hpp"
#include "tuq/json/value.hpp"

namespace httplib {
class Server;
}

namespace tuq::oidc::test {

inline constexpr std::string_view test_client_id = "tuq-desktop";

class TestIdentityProvider {
 public:
  // On an ephemeral port, or on the given one.
  explicit TestIdentityProvider(std::uint16_t port = 0);
  ~TestIdentityProvider();
  TestIdentityProvider(const TestIdentityProvider&) = delete;
  TestIdentityProvider& operator=(const TestIdentityProvider&) = delete;

  // "http://127.0.0.1:{port}"
  [[nodiscard]] std::string issuer() const;
  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }

  // What the provider answers; each setter takes effect for the next request.
  struct Behaviour {
    std::optional<std::string> discovery_issuer;  // else issuer()
    int discovery_status = 200;
    std::optional<std::string> discovery_body;  // replaces the document
    std::optional<std::string> token_endpoint;  // replaces the advertised one
    int jwks_status = 200;
    std::vector<std::string> published_keys = {"rsa", "p256", "p384", "ed25519"};
    std::vector<json::Value> extra_jwks;  // published before the test keys
    // "redirect" (302 back with code and state), "page" (200 sign-in page),
    // "error" (302 back with error=access_denied)
    std::string authorize_mode = "redirect";
    int token_status = 200;
    std::optional<std::string> token_body;  // replaces the token reply
    std::string signing_key = "rsa";
    std::string signing_alg = "RS256";
    bool signing_with_kid = true;
    // Applied to the claims of every issued ID token: members replaced or added;
    // a null value removes the member.
    json::Object claim_overrides;
    // Seconds from `iat` to `exp`.
    std::int64_t token_lifetime = 300;
    // When set, the `email` claim is "{sub}@{domain}" instead of the fixed address.
    std::optional<std::string> email_domain;
    // When set, the `groups` claim of each user is its entry here (none for a
    // user not listed) instead of the fixed "staff", "admins".
    std::optional<std::map<std::string, std::vector<std::string>>> user_groups;
  };
  void set(std::function<void(Behaviour&)> change);

  // What the provider saw.
  [[nodiscard]] int discovery_requests() const noexcept { return discovery_requests_; }
  [[nodiscard]] int jwks_requests() const noexcept { return jwks_requests_; }
  [[nodiscard]] std::map<std::string, std::string> last_authorization_query() const;
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> last_token_form() const;

  // The claims the provider would sign now for a user and nonce.
  [[nodiscard]] json::Value standard_claims(const std::string& sub, const std::optional<std::string>& nonce) const;
  // The issuer's key set as served.
  [[nodiscard]] std::string jwks_body() const;

  // An ID token this provider signed, with what it said.
  struct IssuedToken {
    std::string sub;
    std::string email;
    std::string nonce;
    std::int64_t exp = 0;
  };
  [[nodiscard]] std::optional<IssuedToken> issued(std::string_view id_token) const;

 private:
  struct Grant {
    std::string redirect_uri;
    std::string challenge;
    std::string nonce;
    std::string sub;
  };
  void install_routes();
  // standard_claims with the lock held.
  [[nodiscard]] json::Value claims_locked(const std::string& sub, const std::optional<std::string>& nonce) const;

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  Behaviour behaviour_;
  std::map<std::string, Grant> grants_;
  std::map<std::string, std::string> last_authorization_query_;
  std::vector<std::pair<std::string, std::string>> last_token_form_;
  std::map<std::string, IssuedToken, std::less<>> issued_;
  std::atomic<int> discovery_requests_{0};
  std::atomic<int> jwks_requests_{0};
  std::atomic<int> next_code_{1};
};

}  // namespace tuq::oidc::test
