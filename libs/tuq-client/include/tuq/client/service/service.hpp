#pragma once

// The client handle of one loaded configuration: every client operation
// reaches the service, the device's keys and the user's confirmation through
// it. A new handle is built after each load of "config.toml".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "tuq/client/client_error.hpp"
#include "tuq/client/keys/device_keys.hpp"
#include "tuq/client/keys/keychain.hpp"
#include "tuq/client/keys/presence.hpp"
#include "tuq/client/setup/config.hpp"
#include "tuq/client/setup/locations.hpp"
#include "tuq/crypto/keys.hpp"
#include "tuq/protocol/http_client.hpp"
#include "tuq/protocol/wire/account.hpp"

namespace tuq::client {

struct ServiceClient {
  ConfigPaths paths;
  ClientConfig config;        // passed validate_config
  protocol::HttpClient http;  // copies share one connection pool
  std::shared_ptr<KeyStore> keystore;
  std::shared_ptr<PresenceLock> presence_lock;  // none: protected operations do not ask
};

// A personal account's device keys; wiped when dropped.
struct PersonalKeys {
  crypto::SigningSecretKey signing;
  std::string account;  // the configuration's org_id
  crypto::KemSecretKey encryption;
};

// The account details the interface shows.
struct AccountInfo {
  std::string account;
  std::string email;
  std::string provider;
  std::string issuer;
  std::optional<std::int64_t> created_at;
  std::string signing_key_id;
  std::string kem_key_id;
  std::string kem_public;
};

inline constexpr std::string_view company_setup_message = "this is a company setup, not a personal account";

std::expected<ServiceClient, ClientError> new_client(ConfigPaths paths, ClientConfig config);
ServiceClient client_with_presence(ServiceClient client, std::shared_ptr<PresenceLock> lock);
ServiceClient client_with_keystore(ServiceClient client, std::shared_ptr<KeyStore> store);

std::expected<ImportedSigningKey, ClientError> import_signing_key_confirmed(const ServiceClient& client,
                                                                            const std::filesystem::path& key_file);
std::expected<ExportedKemKey, ClientError> new_agent_encryption_key_confirmed(const ServiceClient& client,
                                                                              const std::filesystem::path& folder);

// Removes "session.json" only; true when there was one.
std::expected<bool, ClientError> sign_out_session(const ServiceClient& client);

// The bearer token of organisation requests: the stored session's ID token,
// only when the session was made for this configuration's identity provider.
std::expected<std::string, ClientError> load_session_token(const ServiceClient& client);

std::expected<std::reference_wrapper<const AccountConfig>, ClientError> personal_account_config(
    const ServiceClient& client);
std::expected<PersonalKeys, ClientError> load_personal_signer(const ServiceClient& client);
std::expected<AccountInfo, ClientError> describe_personal_account(const ServiceClient& client,
                                                                  const protocol::wire::Account& account,
                                                                  std::string_view provider);
// Asks first (forced), then deletes the keychain entries and "config.toml".
std::expected<void, ClientError> remove_personal_keys(const ServiceClient& client);

}  // namespace tuq::client
