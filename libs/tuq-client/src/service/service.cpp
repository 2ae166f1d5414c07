/*
 * Builds a ServiceClient and runs the key, session and account operations that need its paths,
 * configuration and key store. new_client checks the configuration and sets up HTTP; the
 * client_with_ functions then swap in a presence lock or another store. Importing, making and
 * removing keys first ask for a forced confirmation, and nothing is touched when it fails.
 * Functions for a personal account depend on config.account and answer with the company setup
 * error when it is absent.
 */
#include "tuq/client/service/service.hpp"

#include <cerrno>

#include <unistd.h>

#include "tuq/client/service/wall_clock.hpp"
#include "tuq/client/keys/key_ref.hpp"
#include "tuq/client/service/session_file.hpp"

namespace tuq::client {
namespace {

// A forced confirmation when the client holds a presence lock.
std::expected<void, ClientError> confirm_forced(const ServiceClient& client, PresenceReason reason) {
  // Without a lock nothing is asked. new_client leaves it null, so a caller that wants the
  // confirmation attaches one with client_with_presence.
  if (!client.presence_lock) return {};
  return presence_confirm(*client.presence_lock, true, reason.text);
}

std::unexpected<ClientError> company_setup() {
  return std::unexpected(ClientError::config(std::string(company_setup_message)));
}

}  // namespace

std::expected<ServiceClient, ClientError> new_client(ConfigPaths paths, ClientConfig config) {
  // Comes first, so that the HTTP client is built from a configuration that passed the check.
  if (auto valid = validate_config(config); !valid) return std::unexpected(std::move(valid.error()));
  auto http = protocol::build_http_client(config.dev);
  if (!http) return std::unexpected(client_error_from_service(std::move(http.error())));
  return ServiceClient{.paths = std::move(paths),
                       .config = std::move(config),
                       .http = std::move(*http),
                       .keystore = shared_keychain(),
                       .presence_lock = nullptr};
}

// Works on its own copy: the caller's client keeps its old lock unless it was moved in.
ServiceClient client_with_presence(ServiceClient client, std::shared_ptr<PresenceLock> lock) {
  client.presence_lock = std::move(lock);
  return client;
}

ServiceClient client_with_keystore(ServiceClient client, std::shared_ptr<KeyStore> store) {
  client.keystore = std::move(store);
  return client;
}

std::expected<ImportedSigningKey, ClientError> import_signing_key_confirmed(const ServiceClient& client,
                                                                            const std::filesystem::path& key_file) {
  // The question comes before the key file is opened, so a refusal leaves both file and key store
  // as they were.
  if (auto ok = confirm_forced(client, presence_reasons::import_signing_key); !ok) return std::unexpected(ok.error());
  return import_signing_key_file(client.config.org_id, *client.keystore, key_file);
}

std::expected<ExportedKemKey, ClientError> new_agent_encryption_key_confirmed(const ServiceClient& client,
                                                                              const std::filesystem::path& folder) {
  if (auto ok = confirm_forced(client, presence_reasons::make_agent_encryption_key); !ok)
    return std::unexpected(ok.error());
  return write_agent_kem_key_files(client.config.org_id, folder);
}

std::expected<bool, ClientError> sign_out_session(const ServiceClient& client) {
  return remove_session_file(client.paths.session);
}

std::expected<std::string, ClientError> load_session_token(const ServiceClient& client) {
  auto session = load_session_for_issuer(client.paths.session, client.config.idp_issuer, unix_now());
  // Whatever kept the session from loading, the caller sees the one answer that leads to signing
  // in.
  if (!session) return std::unexpected(ClientError(ClientError::NotLoggedIn{}));
  return std::move(session->id_token);
}

// The reference points into `client`, so it must not outlive it; do not call this with a
// temporary.
std::expected<std::reference_wrapper<const AccountConfig>, ClientError> personal_account_config(
    const ServiceClient& client) {
  if (!client.config.account) return company_setup();
  return std::cref(*client.config.account);
}

// Both keys are needed: if either cannot be loaded, the caller gets that error and no half-filled
// result. In a personal setup config.org_id holds the account, which is why it fills `account`
// here.
std::expected<PersonalKeys, ClientError> load_personal_signer(const ServiceClient& client) {
  if (!client.config.account) return company_setup();
  // signing_key is a reference that must be parsed first, while kem_key goes to the store as it
  // stands.
  auto ref = parse_key_ref(client.config.account->signing_key);
  if (!ref) return std::unexpected(std::move(ref.error()));
  auto signing = load_signing_key(*client.keystore, *ref);
  if (!signing) return std::unexpected(std::move(signing.error()));
  auto encryption = load_encryption_key(*client.keystore, client.config.org_id, client.config.account->kem_key);
  if (!encryption) return std::unexpected(std::move(encryption.error()));
  return PersonalKeys{
      .signing = std::move(signing->key), .account = client.config.org_id, .encryption = std::move(*encryption)};
}

// Mixes two sources: account, email, issuer and creation time come from the `account` passed in,
// while the key ids and the public key are worked out from the keys on this computer. It therefore
// fails when those cannot be loaded.
std::expected<AccountInfo, ClientError> describe_personal_account(const ServiceClient& client,
                                                                  const protocol::wire::Account& account,
                                                                  std::string_view provider) {
  auto keys = load_personal_signer(client);
  if (!keys) return std::unexpected(std::move(keys.error()));
  const auto& kem_public = keys->encryption.public_key();
  return AccountInfo{
      .account = account.account,
      .email = account.email,
      .provider = std::string(provider),
      .issuer = account.issuer,
      .created_at = account.created_at,
      .signing_key_id = crypto::compute_signing_key_id(crypto::derive_signing_public_key(keys->signing)).hex(),
      .kem_key_id = crypto::compute_kem_key_id(kem_public).hex(),
      .kem_public = crypto::to_hex(crypto::encode_kem_public_key(kem_public))};
}

// Removes the signing key, then the encryption key, and the configuration file last. That file
// names both keys, so if a removal fails it is still there to find them by.
std::expected<void, ClientError> remove_personal_keys(const ServiceClient& client) {
  if (auto ok = confirm_forced(client, presence_reasons::remove_keys); !ok) return std::unexpected(ok.error());
  if (!client.config.account) return company_setup();
  auto ref = parse_key_ref(client.config.account->signing_key);
  if (!ref) return std::unexpected(std::move(ref.error()));
  // A signing key that the reference places outside the keychain is left where it is.
  if (const auto* entry = ref->keychain()) {
    if (auto ok = client.keystore->remove(signing_key_account(entry->organisation, entry->key_id)); !ok) return ok;
  }
  if (auto ok = client.keystore->remove(kem_key_account(client.config.org_id, client.config.account->kem_key)); !ok)
    return ok;
  // A file that is already gone counts as removed.
  if (::unlink(client.paths.config.c_str()) != 0 && errno != ENOENT) {
    // errno is captured first, because building the message may change it.
    const std::error_code code(errno, std::system_category());
    return std::unexpected(ClientError::io(code, "removing " + client.paths.config.string() + ": " + code.message()));
  }
  return {};
}

}  // namespace tuq::client
