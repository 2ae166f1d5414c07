#pragma once

// The pieces of an authorization request: the PKCE pair (RFC 7636, S256) and
// the authorization URL opened in the browser or requested directly.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tuq/client/service_error.hpp"
#include "tuq/crypto/random.hpp"
#include "tuq/oidc/records.hpp"

namespace tuq::oidc {

struct PkcePair {
  std::string verifier;   // 32 random bytes as unpadded base64url: 43 characters
  std::string challenge;  // unpadded base64url of SHA-256 over the verifier's characters
};

PkcePair new_pkce_pair(crypto::RandomSource& random = crypto::system_random());
// The challenge of a given verifier.
std::string pkce_challenge(std::string_view verifier);

struct AuthorizationRequest {
  std::string client_id;
  std::string redirect_uri;
  std::string state;
  std::string nonce;
  std::string code_challenge;
  std::optional<std::string> login_hint;
};

// The endpoint with response_type, client_id, redirect_uri, scope, state,
// nonce, code_challenge, code_challenge_method and (when given) login_hint
// appended, form-encoded, after any query it already has. An endpoint that is
// no absolute URL gives `InvalidResponse` "authorization endpoint".
std::expected<std::string, client::ProtocolError> authorization_url(const Discovery& discovery,
                                                                    const AuthorizationRequest& request);

// 16 random bytes as 32 lower-case hex characters: the state of one sign-in.
std::string new_sign_in_state(crypto::RandomSource& random = crypto::system_random());

}  // namespace tuq::oidc
