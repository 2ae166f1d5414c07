#include "tuq/app/company_sign_in.hpp"

#include <filesystem>
#include <string>
#include <utility>

#include "tuq/client/service/service_clock.hpp"
#include "tuq/client/service/wall_clock.hpp"
#include "tuq/client/service/session_file.hpp"
#include "tuq/crypto/random.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/oidc/token_verifier.hpp"

namespace tuq::app {
namespace {

constexpr std::size_t nonce_bytes = 16;

std::string new_sign_in_nonce() { return crypto::to_hex(crypto::system_random().bytes(nonce_bytes)); }

}  // namespace

AppResult<oidc::SignInClaims> sign_in_company_user(const client::ServiceClient& client, oidc::SignInMethod method,
                                                   const oidc::CancelSignal& cancel) {
  return sign_in_company_user(client, std::move(method), oidc::system_clocks(), cancel);
}

AppResult<oidc::SignInClaims> sign_in_company_user(const client::ServiceClient& client, oidc::SignInMethod method,
                                                   oidc::VerifierClocks clocks, const oidc::CancelSignal& cancel) {
  auto http = oidc::build_http_client(client.config.dev);
  if (!http) return std::unexpected(to_ui_error(client::client_error_from_service(std::move(http.error()))));
  // A development user on a production configuration is refused here,
  // before anything is sent.
  auto starter = oidc::org_sign_in(client.config, *http, std::move(method));
  if (!starter) return std::unexpected(to_ui_error(std::move(starter.error())));

  const std::string nonce = new_sign_in_nonce();
  oidc::SignInTask task = (*starter)(nonce);
  auto id_token = task(cancel);
  if (!id_token) return std::unexpected(to_ui_error(std::move(id_token.error())));
  const oidc::TokenVerifier verifier(*http, std::move(clocks));
  const oidc::ServiceTime service_time = [&client] {
    return client::service_time_now(client.http, client.config.service_url);
  };
  auto claims =
      oidc::accept_id_token(verifier, client.config, client.paths.session, std::move(*id_token), nonce, service_time);
  if (!claims) return std::unexpected(to_ui_error(std::move(claims.error())));
  return std::move(*claims);
}

AppResult<CompanySession> signed_in_company_user(const client::ServiceClient& client, oidc::VerifierClocks clocks) {
  const std::int64_t now = clocks.unix_now();
  std::error_code ignored;
  const bool stored = std::filesystem::exists(client.paths.session, ignored);
  auto session = client::require_session(client.paths.session, now);
  // A stored sign-in that has run out ended; no file at all is no sign-in.
  if (!session) return CompanySession{.claims = std::nullopt, .ended = stored};

  // Past its age limit it has ended whatever the provider would say, and
  // whether or not it answers.
  const auto issued_at = client::id_token_issued_at(session->id_token);
  if (issued_at && now >= oidc::sign_in_ends_at(*issued_at, session->exp)) {
    (void)client::remove_session_file(client.paths.session);
    return CompanySession{.claims = std::nullopt, .ended = true};
  }
  auto http = oidc::build_http_client(client.config.dev);
  if (!http) return std::unexpected(to_ui_error(client::client_error_from_service(std::move(http.error()))));
  const oidc::TokenVerifier verifier(*http, std::move(clocks));
  auto verified = verifier.verify_id_token(oidc::idp_settings(client.config), session->id_token, std::nullopt);
  if (!verified) {
    // A provider that didn't answer says nothing about the sign-in: it is
    // kept, and the person is told who didn't answer.
    if (verified.error().kind() == oidc::TokenError::Kind::IssuerUnavailable)
      return std::unexpected(to_ui_error(client::ClientError::Unavailable{
          .message = verified.error().message(), .server = std::string(oidc::sign_in_provider_server)}));
    // Otherwise the administrator signs in again rather than sending a token
    // nobody could check; one past its age limit ran its time.
    (void)client::remove_session_file(client.paths.session);
    return CompanySession{.claims = std::nullopt, .ended = verified.error().kind() == oidc::TokenError::Kind::TooOld};
  }
  return CompanySession{.claims = oidc::SignInClaims{.sub = std::move(verified->sub),
                                                     .org_id = client.config.org_id,
                                                     .issuer = std::move(verified->issuer),
                                                     .email = oidc::shown_claim(std::move(verified->email)),
                                                     .groups = std::move(verified->groups),
                                                     .acr = std::move(verified->acr),
                                                     .expires_at = oidc::sign_in_ends_at(verified->iat, session->exp)},
                        .ended = false};
}

AppResult<CompanySession> signed_in_company_user(const client::ServiceClient& client) {
  return signed_in_company_user(client, oidc::system_clocks());
}

}  // namespace tuq::app
