/*
 * Turns an account's keys into a working installation: both secret keys go into the key store, a
 * configuration that refers to them is saved, and a client built on the two is returned with the
 * account's description. The first failing step ends the call with its error, and what earlier
 * steps wrote stays in place.
 */
#include "tuq/client/account/account_install.hpp"

#include <utility>

#include "tuq/client/keys/key_ref.hpp"
#include "tuq/client/setup/config.hpp"
#include "tuq/client/setup/config_file.hpp"
#include "tuq/json/codec.hpp"

namespace tuq::client {

std::expected<InstalledAccount, ClientError> install_account_keys(
    const ConfigPaths& paths, std::shared_ptr<KeyStore> store, const ServiceDefaults& service,
    const crypto::SigningPublicKey& registry_key, const AccountSignIn& sign_in, const AccountKeys& keys,
    const protocol::wire::Account& account, std::string_view provider,
    const std::optional<std::filesystem::path>& default_output_dir) {
  // Both keys are stored before the configuration is saved, so a saved configuration refers to
  // keys the store has already accepted.
  auto signing = store_signing_key_in_keychain(*store, account.account, keys.signing);
  if (!signing) return std::unexpected(std::move(signing.error()));
  auto kem_key_id = store_kem_key_in_keychain(*store, account.account, keys.kem);
  if (!kem_key_id) return std::unexpected(std::move(kem_key_id.error()));

  ClientConfig config;
  config.service_url = service.service_url;
  config.registry_key = crypto::fingerprint_signing_key(registry_key).hex();
  config.registry_public = crypto::to_hex(crypto::encode_signing_public_key(registry_key));
  config.org_id = account.account;
  config.idp_issuer = sign_in.issuer;
  config.idp_client_id = sign_in.client_id;
  config.group_claim = std::string(default_group_claim());
  config.dev = service.dev;
  config.default_output_dir = default_output_dir;
  config.idp_client_secret = sign_in.client_secret;
  // Only references go in here while the secret keys stay in the store: the signing key as a text
  // built from the account and its key id, the other as the id its storing returned.
  config.account = AccountConfig{.email = account.email,
                                 .signing_key = keychain_key_ref_text(account.account, signing->key_id),
                                 .kem_key = std::move(*kem_key_id)};

  if (auto saved = save_config(config, paths.config); !saved) return std::unexpected(std::move(saved.error()));
  auto client = new_client(paths, std::move(config));
  if (!client) return std::unexpected(std::move(client.error()));
  ServiceClient installed = client_with_keystore(std::move(*client), std::move(store));
  auto info = describe_personal_account(installed, account, provider);
  if (!info) return std::unexpected(std::move(info.error()));
  return InstalledAccount{.client = std::move(installed), .info = std::move(*info)};
}

}  // namespace tuq::client
