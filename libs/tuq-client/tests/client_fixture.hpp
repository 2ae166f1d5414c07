#pragma once

// A personal client whose keys live in memory.

#include <map>
#include <memory>
#include <string>

#include "config_fixture.hpp"
#include "tuq/client/keys/device_keys.hpp"
#include "tuq/client/keys/key_ref.hpp"
#include "tuq/client/open/personal_release.hpp"
#include "tuq/client/service/service.hpp"
#include "tuq/core/backup.hpp"

namespace tuq::client::testing {

// Backups with small stored costs, for every test but the one with the real ones.
inline constexpr core::BackupCost small_cost{8, 1, 1};
// Release polling at test speed: the loopback service answers at once.
inline constexpr ReleasePolling quick_polling{std::chrono::milliseconds(50), std::chrono::milliseconds(10)};

class MapKeyStore final : public KeyStore {
 public:
  std::expected<std::optional<crypto::SecretBytes>, ClientError> get(std::string_view account) override {
    auto found = entries.find(std::string(account));
    if (found == entries.end()) return std::nullopt;
    return found->second.clone();
  }
  std::expected<void, ClientError> set(std::string_view account, const crypto::SecretBytes& secret) override {
    entries.insert_or_assign(std::string(account), secret.clone());
    return {};
  }
  std::expected<void, ClientError> remove(std::string_view account) override {
    if (fail_remove) return std::unexpected(ClientError::other("deleting from the keychain: refused"));
    entries.erase(std::string(account));
    return {};
  }
  std::map<std::string, crypto::SecretBytes> entries;
  bool fail_remove = false;
};

inline const AccountKeys& account_keys() {
  static const AccountKeys keys = [] {
    crypto::DeterministicRandom random(11);
    return generate_account_keys(random);
  }();
  return keys;
}

// A personal client of account `org_id` with its keys in `store`.
inline ServiceClient personal_client(std::shared_ptr<MapKeyStore> store, const ConfigPaths& paths) {
  ClientConfig config = personal_config();
  const std::string account = config.org_id;
  auto signing = store_signing_key_in_keychain(*store, account, account_keys().signing);
  auto kem = store_kem_key_in_keychain(*store, account, account_keys().kem);
  config.account->signing_key = keychain_key_ref_text(account, signing->key_id);
  config.account->kem_key = *kem;
  return ServiceClient{paths, std::move(config), *protocol::build_http_client(false), std::move(store), nullptr};
}

}  // namespace tuq::client::testing
