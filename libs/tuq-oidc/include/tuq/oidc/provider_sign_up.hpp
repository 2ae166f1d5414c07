#pragma once

// Creating a personal account, or setting it up on this computer, by signing
// in with one of the providers the service's signed record offers. The sign-in
// nonce is derived from the device's two public keys, so the provider's ID
// token binds the sign-in to exactly the keys the request registers; the
// service checks the token, the client only carries it.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "tuq/client/account/account_sign_up.hpp"
#include "tuq/client/client_error.hpp"
#include "tuq/client/keys/keychain.hpp"
#include "tuq/client/setup/environment.hpp"
#include "tuq/client/setup/locations.hpp"
#include "tuq/oidc/cancel.hpp"
#include "tuq/oidc/sign_in.hpp"
#include "tuq/protocol/service_record.hpp"

namespace tuq::oidc {

inline constexpr std::string_view provider_not_offered_message = "the service doesn't offer this sign-in provider";

// The offered provider whose issuer equals `issuer` byte for byte, or the
// first one without an issuer; Config "the service doesn't offer this sign-in
// provider" when there is none.
std::expected<protocol::PersonalIdp, client::ClientError> choose_personal_provider(
    const protocol::ServiceRecord& record, const std::optional<std::string>& issuer);

// Checks for an existing configuration, the service and its record, chooses
// the provider, makes or takes the keys, signs in (the cancel signal stops the
// sign-in), posts "/v1/accounts" (unsigned) and installs the account. Nothing
// is written on this computer before the service has accepted it.
std::expected<client::InstalledAccount, client::ClientError> create_account_with_provider(
    const client::ConfigPaths& paths, std::shared_ptr<client::KeyStore> store, const client::ServiceDefaults& service,
    client::SignUpKeys keys, const std::optional<std::string>& issuer, SignInMethod method, bool replace,
    const CancelSignal& cancel);

}  // namespace tuq::oidc
