#include "tuq/oidc/provider_sign_up.hpp"

#include <algorithm>
#include <variant>

#include "tuq/client/service/service_clock.hpp"
#include "tuq/client/setup/setup.hpp"
#include "tuq/protocol/http_client.hpp"
#include "tuq/protocol/signed_request.hpp"
#include "tuq/protocol/wire/decode.hpp"

namespace tuq::oidc {

using client::ClientError;

namespace {

// A failed step of a sign-up, and whether its request reached the service.
struct SentOrNot {
  ClientError error;
  bool sent;
};

}  // namespace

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

  // Until the request is sent, every failure leaves the service without these keys.
  const auto unsent = [&pending](ClientError error) {
    pending->not_registered();
    return std::unexpected(std::move(error));
  };
  auto sign_in_http = HttpClient::build(service.dev);
  if (!sign_in_http) return unsent(client::client_error_from_service(std::move(sign_in_http.error())));
  const ProviderIdp idp{
      .issuer = provider->issuer, .client_id = provider->client_id, .client_secret = provider->client_secret};
  // One sign-in whose token names `offered`, then their request; a sign-in
  // that fails sends nothing.
  const auto sign_in_and_send = [&](const client::AccountKeys& offered, SignInMethod way,
                                    bool reset_keys) -> std::expected<protocol::wire::Account, SentOrNot> {
    crypto::Bytes signing = crypto::encode_signing_public_key(offered.signing.public_key());
    crypto::Bytes kem = crypto::encode_kem_public_key(offered.kem.public_key());
    auto starter = personal_sign_in(*sign_in_http, idp, service.dev, std::move(way));
    if (!starter) return std::unexpected(SentOrNot{.error = std::move(starter.error()), .sent = false});
    SignInTask task = (*starter)(protocol::sign_up_nonce(signing, kem));
    auto id_token = task(cancel);
    if (!id_token) return std::unexpected(SentOrNot{.error = std::move(id_token.error()), .sent = false});
    const protocol::wire::ProviderSignUpRequest request{.issuer = provider->issuer,
                                                        .id_token = std::move(*id_token),
                                                        .signing_public = std::move(signing),
                                                        .kem_public = std::move(kem),
                                                        .reset = reset_keys};
    const auto body = protocol::wire::write_body(request);
    if (!body) return std::unexpected(SentOrNot{.error = client::request_not_written(body.error()), .sent = false});
    auto answered = protocol::send_service_request(
        *http, service.service_url,
        {.method = protocol::HttpMethod::Post, .path = "/v1/accounts", .headers = {}, .body = crypto::as_bytes(*body)});
    if (!answered)
      return std::unexpected(
          SentOrNot{.error = client::client_error_from_service(std::move(answered.error())), .sent = true});
    auto account = protocol::read_response(*answered, protocol::wire::decode_account);
    if (!account) {
      // The provider's token, refused: this computer's clock when the
      // service's says it is off.
      if (auto clock = client::token_refused_for_the_clock(*http, *answered))
        return std::unexpected(SentOrNot{.error = std::move(*clock), .sent = true});
      return std::unexpected(
          SentOrNot{.error = client::client_error_from_service(std::move(account.error())), .sent = true});
    }
    return std::move(*account);
  };

  // A second sign-in may be needed below, with the same way of signing in.
  SignInMethod again = method;
  auto account = sign_in_and_send(pending->keys(), std::move(method), reset);
  if (!account) {
    SentOrNot& failed = account.error();
    if (!failed.sent) return unsent(std::move(failed.error));
    pending->request_failed(failed.error);
    // The account holds keys other than these fresh ones: those this
    // holder's entry held before may be the ones an earlier attempt of this
    // person registered, its reply lost. Asked only with kept keys, which the
    // service takes for an account that exists only when it holds them; the
    // token must name those keys, so the provider is asked once more.
    if (failed.error.kind() == client::ClientErrorKind::KeysOnAnotherDevice && pending->has_unproven()) {
      std::optional<client::PendingSignUp> earlier = pending->take_unproven();
      auto held = sign_in_and_send(earlier->keys(), std::move(again), false);
      if (held) {
        if (auto kept = earlier->service_holds(); !kept) return std::unexpected(std::move(kept.error()));
        return client::finish_sign_up(
            paths, std::move(store), service, *registry_key,
            client::AccountSignIn{
                .issuer = provider->issuer, .client_id = provider->client_id, .client_secret = provider->client_secret},
            *earlier, *held, provider->name);
      }
      // A person who stopped that second sign-in is told so; otherwise the
      // service's first refusal stands.
      if (!held.error().sent && held.error().error.kind() == client::ClientErrorKind::Cancelled)
        return std::unexpected(std::move(held.error().error));
    }
    return std::unexpected(std::move(failed.error));
  }
  return client::finish_sign_up(
      paths, std::move(store), service, *registry_key,
      client::AccountSignIn{
          .issuer = provider->issuer, .client_id = provider->client_id, .client_secret = provider->client_secret},
      *pending, *account, provider->name);
}

}  // namespace tuq::oidc
