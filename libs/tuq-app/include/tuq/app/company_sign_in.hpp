#pragma once

// The administrator's sign-in of a company setup: signing in with the
// organisation's identity provider stores "session.json", whose ID token is
// the bearer token of the administration requests; asking who is signed in
// checks that token with the provider again and forgets it once it no longer
// checks. Neither talks to the service.

#include <optional>

#include "tuq/app/app.hpp"
#include "tuq/app/ui_error.hpp"
#include "tuq/oidc/accept.hpp"
#include "tuq/oidc/sign_in.hpp"

namespace tuq::app {

// A fresh nonce binds the provider's ID token to this very sign-in; the
// session is replaced only by a token that verifies.
AppResult<oidc::SignInClaims> sign_in_company_user(const client::ServiceClient& client, oidc::SignInMethod method);

// The signed-in user, or nothing when there is no usable session or its
// token no longer verifies (the session is then deleted). Only a verifier
// that cannot be built is an error.
AppResult<std::optional<oidc::SignInClaims>> signed_in_company_user(const client::ServiceClient& client);

}  // namespace tuq::app
