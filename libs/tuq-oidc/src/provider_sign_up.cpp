#include "tuq/oidc/provider_sign_up.hpp"

#include <algorithm>
#include <variant>

#include "tuq/client/setup/setup.hpp"
#include "tuq/protocol/http_client.hpp"
#include "tuq/protocol/signed_request.hpp"
#include "tuq/protocol/wire/decode.hpp"

namespace tuq::oidc {

using client::ClientError;

std::expected<protocol::PersonalIdp, ClientError> choose_personal_provider(const protocol::ServiceRecord& record,
                                                                           const std::optional<std::string>& issuer) {
  const auto& offered = record.personal_idps;
  const auto chosen = issuer ? std::ranges::find(offered, *issuer, &protocol::PersonalIdp::issuer) : offered.begin();
  if (chosen == offered.end()) return std::unexpected(ClientError::config(std::string(provider_not_offered_message)));
  return *chosen;
}

std::expected<client::InstalledAccount, ClientError> create_account_with_provider(
    const client::ConfigPaths& paths, std::shared_ptr<client::KeyStore> store, const client::ServiceDefaults& service,
    client::SignUpKeys keys, const std::optional<std::string>& issuer, SignInMethod method, bool replace,
    const CancelSignal& cancel) {
  if (auto free = client::check_no_configuration(paths, replace); !free)
    return std::unexpected(std::move(free.error()));
  auto http = protocol::build_http_client(service.dev);
  if (!http) return std::unexpected(client::client_error_from_service(std::move(http.error())));
  auto registry_key = client::check_service(*http, service.service_url, service.registry_fingerprint, service.dev);
  if (!registry_key) return std::unexpected(std::move(registry_key.error()));
  auto record = protocol::fetch_service_record(*http, service.service_url, *registry_key);
  if (!record) return std::unexpected(client::client_error_from_service(std::move(record.error())));
  auto provider = choose_personal_provider(*record, issuer);
  if (!provider) return std::unexpected(std::move(provider.error()));

  const bool reset = std::holds_alternative<client::ResetKeys>(keys);
  // Kept in the keychain before the browser opens: a keychain that can't
  // keep them ends the sign-up before the provider or the service hear of it.
  auto pending =
      client::PendingSignUp::hold(*store, client::provider_sign_up_holder(provider->issuer), std::move(keys));
  if (!pending) return std::unexpected(std::move(pending.error()));
  const client::AccountKeys& device_keys = pending->keys();
  crypto::Bytes signing_public = crypto::encode_signing_public_key(device_keys.signing.public_key());
  crypto::Bytes kem_public = crypto::encode_kem_public_key(device_keys.kem.public_key());

  // Until the request is sent, every failure leaves the service without these keys.
  const auto unsent = [&pending](ClientError error) {
    pending->not_registered();
    return std::unexpected(std::move(error));
  };
  auto sign_in_http = HttpClient::build(service.dev);
  if (!sign_in_http) return unsent(client::client_error_from_service(std::move(sign_in_http.error())));
  auto starter = personal_sign_in(
      *sign_in_http,
      ProviderIdp{
          .issuer = provider->issuer, .client_id = provider->client_id, .client_secret = provider->client_secret},
      service.dev, std::move(method));
  if (!starter) return unsent(std::move(starter.error()));
  SignInTask task = (*starter)(protocol::sign_up_nonce(signing_public, kem_public));
  auto id_token = task(cancel);
  if (!id_token) return unsent(std::move(id_token.error()));

  const protocol::wire::ProviderSignUpRequest request{.issuer = provider->issuer,
                                                      .id_token = std::move(*id_token),
                                                      .signing_public = std::move(signing_public),
                                                      .kem_public = std::move(kem_public),
                                                      .reset = reset};
  const auto body = protocol::wire::write_body(request);
  if (!body) return unsent(client::request_not_written(body.error()));
  auto account = protocol::fetch_record(
      *http, service.service_url,
      {.method = protocol::HttpMethod::Post, .path = "/v1/accounts", .headers = {}, .body = crypto::as_bytes(*body)},
      protocol::wire::decode_account);
  if (!account) {
    ClientError error = client::client_error_from_service(std::move(account.error()));
    pending->request_failed(error);
    return std::unexpected(std::move(error));
  }
  return client::finish_sign_up(
      paths, std::move(store), service, *registry_key,
      client::AccountSignIn{
          .issuer = provider->issuer, .client_id = provider->client_id, .client_secret = provider->client_secret},
      *pending, *account, provider->name);
}

}  // namespace tuq::oidc
