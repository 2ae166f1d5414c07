#pragma once

// ID-token verification: the signature against the provider's published key
// set (found through its discovery document), issuer, audience, lifetime, age
// and nonce, then the identity the rest of the program shows and stores.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tuq/client/client_error.hpp"
#include "tuq/oidc/http.hpp"
#include "tuq/oidc/jws.hpp"
#include "tuq/oidc/records.hpp"
#include "tuq/protocol/sign_in.hpp"

namespace tuq::oidc {

// The failure of a verification, with the protocol layer's texts.
using protocol::TokenError;

// The per-call settings: the configured issuer, the audience the token must
// name and the claim that lists the user's groups.
struct IdpSettings {
  std::string issuer;
  std::string client_id;
  std::string group_claim = "groups";
};

struct VerifiedIdToken {
  std::string issuer;  // the configured issuer, which the token's `iss` equals
  std::string sub;
  std::vector<std::string> groups;
  std::optional<std::string> acr;
  std::optional<std::string> email;
  std::int64_t iat = 0;
  bool email_verified = false;
};

inline constexpr std::size_t max_token_length = 16384;
inline constexpr std::int64_t max_token_age_seconds = 600;
inline constexpr std::int64_t clock_leeway_seconds = 60;

// When a sign-in with this token ends: its age limit, or its expiry when that
// comes first. A token no longer verifies past either.
constexpr std::int64_t sign_in_ends_at(std::int64_t issued_at, std::int64_t expires_at) noexcept {
  if (issued_at > std::numeric_limits<std::int64_t>::max() - max_token_age_seconds) return expires_at;
  return std::min(issued_at + max_token_age_seconds, expires_at);
}
inline constexpr std::chrono::seconds key_set_lifetime{600};
inline constexpr std::chrono::seconds key_set_refetch_floor{30};

// Where the verifier reads the time; tests move the clocks by hand.
struct VerifierClocks {
  std::function<std::int64_t()> unix_now;
  std::function<std::chrono::steady_clock::time_point()> monotonic_now;
};
VerifierClocks system_clocks();

// One verifier serves tokens of any issuer; it keeps each issuer's key set for
// a while. Safe to share between threads.
class TokenVerifier {
 public:
  TokenVerifier(HttpClient http, VerifierClocks clocks = system_clocks());

  [[nodiscard]] std::expected<VerifiedIdToken, TokenError> verify_id_token(
      const IdpSettings& settings, std::string_view token, std::optional<std::string_view> expected_nonce) const;

  [[nodiscard]] bool dev() const noexcept { return http_.dev(); }
  // Now by the verifier's clock, in Unix seconds.
  [[nodiscard]] std::int64_t unix_now() const { return clocks_.unix_now(); }
  // The same verifier, sharing its key sets, with its clock `seconds` ahead:
  // a token judged by another clock than this computer's.
  [[nodiscard]] TokenVerifier with_clock_ahead(std::int64_t seconds) const;

  // For tests of the cache: the set held for an issuer and when it was stored.
  struct CachedKeySet {
    JwkSet key_set;
    std::chrono::steady_clock::time_point fetched_at;
  };
  [[nodiscard]] std::optional<CachedKeySet> cached(const std::string& issuer) const;
  void store(const std::string& issuer, CachedKeySet entry) const;

 private:
  [[nodiscard]] std::expected<VerificationKey, TokenError> signing_key(const std::string& issuer,
                                                                       const std::optional<std::string>& kid) const;
  [[nodiscard]] std::expected<JwkSet, TokenError> fetch_key_set(const std::string& issuer) const;

  HttpClient http_;
  VerifierClocks clocks_;
  // Copies of a verifier share one cache.
  struct KeyCache {
    std::shared_mutex mutex;
    std::map<std::string, CachedKeySet> entries;
  };
  std::shared_ptr<KeyCache> keys_;
};

// `IssuerUnavailable` with the protocol error's text when the HTTP client
// cannot be built.
std::expected<TokenVerifier, TokenError> new_token_verifier(bool dev);
// The same failure as the client error `Other` "issuer unavailable: {}".
std::expected<TokenVerifier, client::ClientError> make_token_verifier(bool dev);

// A token refused for its time: issued too long ago or too far ahead,
// expired, or not valid yet.
bool refused_for_its_time(const TokenError& error);

// The key of a set the token means: by key id the first usable key with that
// id; without one the set's only usable key. Keys of unknown or unusable
// types are passed over, never fatal to the set.
std::optional<VerificationKey> choose_key(const JwkSet& set, const std::optional<std::string>& kid);

}  // namespace tuq::oidc
