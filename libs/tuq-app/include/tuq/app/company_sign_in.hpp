#pragma once

// The administrator's sign-in of a company setup: signing in with the
// organisation's identity provider stores "session.json", whose ID token is
// the bearer token of the administration requests; asking who is signed in
// checks that token with the provider again and forgets it once it no longer
// checks. Only a refused sign-in asks the service, for its clock.

#include <optional>

#include "tuq/app/app.hpp"
#include "tuq/app/ui_error.hpp"
#include "tuq/oidc/accept.hpp"
#include "tuq/oidc/sign_in.hpp"
#include "tuq/oidc/token_verifier.hpp"

namespace tuq::app {

// A fresh nonce binds the provider's ID token to this very sign-in; the
// session is replaced only by a token that verifies. A token refused for its
// time is told as this computer's clock when the service's clock says so.
// `cancel` stops it wherever it waits (the browser's answer included).
AppResult<oidc::SignInClaims> sign_in_company_user(const client::ServiceClient& client, oidc::SignInMethod method,
                                                   const oidc::CancelSignal& cancel = oidc::CancelSignal());
// The same, the token checked on the clocks given.
AppResult<oidc::SignInClaims> sign_in_company_user(const client::ServiceClient& client, oidc::SignInMethod method,
                                                   oidc::VerifierClocks clocks, const oidc::CancelSignal& cancel);

// Who is signed in: the user, whose `expires_at` is when the sign-in ends
// (its token's age limit, or its expiry when that comes first), or nobody;
// `ended` when a stored sign-in ran out. A token that no longer verifies is
// deleted; a provider that doesn't answer is `Unavailable` and keeps it.
struct CompanySession {
  std::optional<oidc::SignInClaims> claims;
  bool ended = false;
};
AppResult<CompanySession> signed_in_company_user(const client::ServiceClient& client);
// The same, on the clocks given.
AppResult<CompanySession> signed_in_company_user(const client::ServiceClient& client, oidc::VerifierClocks clocks);

}  // namespace tuq::app
