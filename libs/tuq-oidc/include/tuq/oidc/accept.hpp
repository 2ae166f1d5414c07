#pragma once

// Turning a company sign-in into the client's session: the ID token is
// verified against the organisation's identity provider with the nonce of that
// very sign-in, stored in "session.json", and the identity it proves returned.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tuq/client/client_error.hpp"
#include "tuq/client/setup/config.hpp"
#include "tuq/json/value.hpp"
#include "tuq/oidc/token_verifier.hpp"

namespace tuq::oidc {

// The identity given to the interface after a sign-in; written as a JSON
// object with the members in this order.
struct SignInClaims {
  std::string sub;
  std::string org_id;
  std::string issuer;
  std::optional<std::string> email;
  std::vector<std::string> groups;
  std::optional<std::string> acr;
  std::int64_t expires_at = 0;
  friend bool operator==(const SignInClaims&, const SignInClaims&) = default;
};
json::RecordDescriptor<SignInClaims> describe(json::Tag<SignInClaims>);

// A claim the window shows (the signed-in address), as the provider's words
// are shown: without the format characters that hide or reverse text.
std::optional<std::string> shown_claim(std::optional<std::string> claim);

// The identity-provider settings of a configuration.
IdpSettings idp_settings(const client::ClientConfig& config);

// What the service's clock reads now (client::service_time_now), asked only
// when a token is refused for its time; nothing when it can't be told.
using ServiceTime = std::function<std::optional<std::int64_t>()>;

// Nothing is written unless the token verifies and carries an `exp`; a
// refused token leaves the previous session as it was. A token refused for
// its time that holds by the service's clock, when that stands at least
// client::clock_off_seconds from this computer's, is ClientError::Clock (sign
// in again once the clock is set); otherwise, as every other refusal, Login
// "the IdP returned an invalid token: {}".
std::expected<SignInClaims, client::ClientError> accept_id_token(const client::ClientConfig& config,
                                                                 const std::filesystem::path& session_path,
                                                                 std::string id_token,
                                                                 std::optional<std::string_view> expected_nonce,
                                                                 const ServiceTime& service_time = {});
// The same with a verifier of the caller's (tests hand in their clocks).
std::expected<SignInClaims, client::ClientError> accept_id_token(
    const TokenVerifier& verifier, const client::ClientConfig& config, const std::filesystem::path& session_path,
    std::string id_token, std::optional<std::string_view> expected_nonce, const ServiceTime& service_time = {});

// The stored token for the bearer header of organisation requests, or
// `NotLoggedIn`; it is not verified again here.
std::expected<std::string, client::ClientError> load_session_token(const std::filesystem::path& session_path);
std::expected<std::string, client::ClientError> load_session_token(const std::filesystem::path& session_path,
                                                                   std::int64_t now);

std::expected<TokenVerifier, client::ClientError> make_token_verifier(const client::ClientConfig& config);

}  // namespace tuq::oidc
