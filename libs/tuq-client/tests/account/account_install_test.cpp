/*
 * Installs a personal account's two keys and its configuration, then compares what reached the
 * keychain, the configuration file and the returned result. Both tests go through the fixture's
 * install, which passes the same arguments except for the key store: the in-memory keychain
 * itself, or a wrapper that refuses one chosen store. Together they pin the order of the steps:
 * the signing key is stored first, the KEM key second, and the configuration is written after
 * both.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "client/memory_credential_store.hpp"
#include "client_fixture.hpp"
#include "config_fixture.hpp"
#include "tuq/client/account/account_install.hpp"
#include "tuq/client/keys/keychain.hpp"
#include "tuq/client/setup/config_file.hpp"
#include "tuq/json/codec.hpp"

namespace tuq::client {
namespace {

namespace fs = std::filesystem;
using testing::MemoryKeychain;

// Passes everything on to the in-memory keychain, except that the store
// numbered `fail_at` (from 1) is refused.
class FailingNthStore final : public KeyStore {
 public:
  FailingNthStore(std::shared_ptr<KeyStore> inner, int fail_at) : inner_(std::move(inner)), fail_at_(fail_at) {}
  std::expected<std::optional<crypto::SecretBytes>, ClientError> get(std::string_view account) override {
    return inner_->get(account);
  }
  std::expected<void, ClientError> set(std::string_view account, const crypto::SecretBytes& secret) override {
    // The count goes up before the comparison, so fail_at 2 lets the first store through and
    // refuses the second. A refused call doesn't reach inner_, and a third would pass again,
    // because the match is exact.
    if (++sets_ == fail_at_) return std::unexpected(ClientError::other("saving to the keychain: refused"));
    return inner_->set(account, secret);
  }
  std::expected<void, ClientError> remove(std::string_view account) override { return inner_->remove(account); }

 private:
  std::shared_ptr<KeyStore> inner_;
  int fail_at_;
  int sets_ = 0;
};

struct AccountInstallFixture : ::testing::Test {
  fs::path folder;
  ConfigPaths paths;
  MemoryKeychain memory;
  const ServiceDefaults service{"https://localhost:8443", "", true};
  const AccountSignIn sign_in{"tuq:email", "tuq-desktop", std::nullopt};
  const protocol::wire::Account account{"u.0123456789abcdef", "ana@example.com", "tuq:email", 1700000000};

  void SetUp() override {
    // Eight random bytes, written as 16 hex digits, keep the folders of parallel runs apart. The
    // folder is only named here, not created.
    folder = fs::temp_directory_path() / ("tuq-account-install-" + crypto::to_hex(crypto::system_random().bytes(8)));
    paths = ConfigPaths{folder / "config.toml", folder / "session.json"};
  }
  void TearDown() override { fs::remove_all(folder); }

  // The test keeps its own reference in memory, so it can look into the keychain after the store
  // has been moved into the call.
  std::expected<InstalledAccount, ClientError> install(std::shared_ptr<KeyStore> store) {
    return install_account_keys(paths, std::move(store), service, testing::registry_public_key(), sign_in,
                                testing::account_keys(), account, "E-mail", folder / "out");
  }
};

TEST_F(AccountInstallFixture, StoresBothKeysAndWritesTheAccountConfiguration) {
  auto installed = install(memory.keychain);
  ASSERT_TRUE(installed) << installed.error().message();

  const auto& keys = testing::account_keys();
  const std::string signing_id = crypto::compute_signing_key_id(keys.signing.public_key()).hex();
  const std::string kem_id = crypto::compute_kem_key_id(keys.kem.public_key()).hex();
  EXPECT_TRUE(memory.credentials->value_of(signing_key_account(account.account, signing_id)));
  EXPECT_TRUE(memory.credentials->value_of(kem_key_account(account.account, kem_id)));

  auto saved = load_config(paths.config);
  ASSERT_TRUE(saved) << saved.error().message();
  ASSERT_TRUE(saved->account);
  // The configuration holds no key itself: the signing key is named by its keychain entry, the KEM
  // key by its id alone.
  EXPECT_EQ(*saved->account, (AccountConfig{"ana@example.com", "keychain:u.0123456789abcdef/" + signing_id, kem_id}));
  EXPECT_EQ(saved->registry_key, crypto::fingerprint_signing_key(testing::registry_public_key()).hex());
  EXPECT_EQ(saved->registry_public, crypto::to_hex(crypto::encode_signing_public_key(testing::registry_public_key())));
  // A personal account's own id stands where the configuration has an organization id.
  EXPECT_EQ(saved->org_id, account.account);
  EXPECT_EQ(saved->service_url, service.service_url);
  EXPECT_EQ(saved->group_claim, "groups");
  EXPECT_TRUE(saved->dev);
  EXPECT_EQ(saved->default_output_dir, folder / "out");
  EXPECT_FALSE(saved->idp_client_secret);
  EXPECT_EQ(installed->client.config, *saved);

  // The new client reads the keys just stored, not the desktop keychain.
  EXPECT_EQ(installed->client.keystore, memory.keychain);
  EXPECT_EQ(installed->info.account, account.account);
  EXPECT_EQ(installed->info.email, "ana@example.com");
  EXPECT_EQ(installed->info.provider, "E-mail");
  EXPECT_EQ(installed->info.signing_key_id, signing_id);
  EXPECT_EQ(installed->info.kem_key_id, kem_id);
}

TEST_F(AccountInstallFixture, KeychainFailureOnTheSecondKeyKeepsTheFirstAndWritesNoConfiguration) {
  auto installed = install(std::make_shared<FailingNthStore>(memory.keychain, 2));
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(), "saving to the keychain: refused");

  const std::string signing_id = crypto::compute_signing_key_id(testing::account_keys().signing.public_key()).hex();
  EXPECT_TRUE(memory.credentials->value_of(signing_key_account(account.account, signing_id)));
  // One entry is the signing key checked above, so the KEM key is missing and the first store
  // wasn't rolled back.
  EXPECT_EQ(memory.credentials->entries.size(), 1U);
  EXPECT_FALSE(fs::exists(paths.config));
}

}  // namespace
}  // namespace tuq::client
