#include "tuq/app/company_sign_in.hpp"

#include <string>
#include <utility>

#include "tuq/client/service/wall_clock.hpp"
#include "tuq/client/service/session_file.hpp"
#include "tuq/crypto/random.hpp"
#include "tuq/json/codec.hpp"

namespace tuq::app {
namespace {

constexpr std::size_t nonce_bytes = 16;

std::string new_sign_in_nonce() { return crypto::to_hex(crypto::system_random().bytes(nonce_bytes)); }

}  // namespace

AppResult<oidc::SignInClaims> sign_in_company_user(const client::ServiceClient& client, oidc::SignInMethod method) {
  auto http = oidc::build_http_client(client.config.dev);
  if (!http) return std::unexpected(to_ui_error(client::client_error_from_service(std::move(http.error()))));
  // A development user on a production configuration is refused here,
  // before anything is sent.
  auto starter = oidc::org_sign_in(client.config, *http, std::move(method));
  if (!starter) return std::unexpected(to_ui_error(std::move(starter.error())));

  const std::string nonce = new_sign_in_nonce();
  oidc::SignInTask task = (*starter)(nonce);
  auto id_token = task(oidc::CancelSignal());
  if (!id_token) return std::unexpected(to_ui_error(std::move(id_token.error())));
  auto claims = oidc::accept_id_token(client.config, client.paths.session, std::move(*id_token), nonce);
  if (!claims) return std::unexpected(to_ui_error(std::move(claims.error())));
  return std::move(*claims);
}

AppResult<std::optional<oidc::SignInClaims>> signed_in_company_user(const client::ServiceClient& client) {
  auto session = client::require_session(client.paths.session, client::unix_now());
  if (!session) return std::nullopt;

  auto verifier = oidc::make_token_verifier(client.config);
  if (!verifier) return std::unexpected(to_ui_error(std::move(verifier.error())));
  auto verified = verifier->verify_id_token(oidc::idp_settings(client.config), session->id_token, std::nullopt);
  if (!verified) {
    // Whatever the reason, provider unreachable included, the administrator
    // signs in again rather than sending a token nobody could check.
    (void)client::remove_session_file(client.paths.session);
    return std::nullopt;
  }
  return oidc::SignInClaims{.sub = std::move(verified->sub),
                            .org_id = client.config.org_id,
                            .issuer = std::move(verified->issuer),
                            .email = std::move(verified->email),
                            .groups = std::move(verified->groups),
                            .acr = std::move(verified->acr),
                            .expires_at = session->exp};
}

}  // namespace tuq::app
