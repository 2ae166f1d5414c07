#pragma once

// Putting a personal account on this computer once the service has signed it
// up or restored it: its keys into the keychain, then "config.toml", then a
// client over both.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tuq/client/client_error.hpp"
#include "tuq/client/keys/device_keys.hpp"
#include "tuq/client/keys/keychain.hpp"
#include "tuq/client/service/service.hpp"
#include "tuq/client/setup/environment.hpp"
#include "tuq/client/setup/locations.hpp"
#include "tuq/crypto/keys.hpp"
#include "tuq/protocol/wire/account.hpp"

namespace tuq::client {

// The identity provider the new configuration signs in with.
struct AccountSignIn {
  std::string issuer;
  std::string client_id;
  std::optional<std::string> client_secret;
};

struct InstalledAccount {
  ServiceClient client;  // reads its keys from the key store given to the install
  AccountInfo info;
};

// Stores the signing key, then the encryption key, under the account id,
// then saves the configuration. A failure after a key was stored leaves that
// keychain entry in place; the configuration is written only once both are.
std::expected<InstalledAccount, ClientError> install_account_keys(
    const ConfigPaths& paths, std::shared_ptr<KeyStore> store, const ServiceDefaults& service,
    const crypto::SigningPublicKey& registry_key, const AccountSignIn& sign_in, const AccountKeys& keys,
    const protocol::wire::Account& account, std::string_view provider,
    const std::optional<std::filesystem::path>& default_output_dir = std::nullopt);

}  // namespace tuq::client
