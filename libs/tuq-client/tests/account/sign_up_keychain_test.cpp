// A sign-up keeps the device keys in the keychain before it tells the
// service: a keychain that can't keep them stops it while the service holds
// nothing, and a sign-up the service accepted but this computer could not
// install is finished later with the same keys.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "client/memory_credential_store.hpp"
#include "personal_fixture.hpp"
#include "tuq/client/account/account_sign_up.hpp"
#include "tuq/client/account/pending_sign_up.hpp"
#include "tuq/client/account/personal_request.hpp"
#include "tuq/client/keys/backup_file.hpp"
#include "tuq/protocol/wire/decode.hpp"

namespace tuq::client {
namespace {

namespace fs = std::filesystem;
namespace wire = protocol::wire;
using testing::Device;
using testing::small_cost;
using testing::strong_password;

// The failure of a gnome-keyring without a login collection.
const CredentialStoreFailure no_login_collection{
    .unavailable = false,
    .text = "Object does not exist at path \u201c/org/freedesktop/secrets/collection/login\u201d"};

// One computer whose keychain is a SystemKeychain over a store that can be made to refuse.
struct KeyringDevice {
  explicit KeyringDevice(std::string_view label) : folder("tuq-" + std::string(label)) {}
  [[nodiscard]] ConfigPaths paths() const { return {folder.path() / "config.toml", folder.path() / "session.json"}; }
  testing::DeviceFolder folder;
  testing::MemoryKeychain memory;
};

// The account's active signing key ids as the service's registry lists them.
std::vector<std::string> active_signing_keys(test::TestService& service, const std::string& account) {
  std::vector<std::string> ids;
  const auto record = service.personal().account_record(account);
  if (!record) return ids;
  for (const wire::KeyEntry& key : record->keys)
    if (key.kind == crypto::KeyKind::Ed25519MlDsa87SlhDsa && key.status == wire::KeyStatus::active)
      ids.push_back(crypto::to_hex(key.key_id));
  return ids;
}

class SignUpKeychain : public testing::PersonalAccounts {
 protected:
  // Ana's account, signed up on her first computer, and a backup of its keys.
  void SetUp() override {
    InstalledAccount installed = sign_up(ana_device, "ana@example.org");
    ana_account = installed.info.account;
    backup = ana_device.folder.path() / "ana.tuqbackup";
    ASSERT_TRUE(save_key_backup(installed.client, backup, "recovery words 1234", crypto::system_random(), small_cost));
  }

  SignUpKeys restored_keys() {
    auto keys = restore_key_backup(backup, "recovery words 1234");
    EXPECT_TRUE(keys) << keys.error().message();
    return RestoredKeys{std::move(*keys)};
  }

  std::string ana_account;
  fs::path backup;
};

TEST_F(SignUpKeychain, AKeychainThatCannotStoreStopsTheSignUpBeforeTheServiceHearsOfIt) {
  struct Case {
    std::string_view name;
    std::string email;
    bool names;
    std::function<SignUpKeys()> keys;
  };
  const Case cases[] = {
      {"a new account", "cleo@example.org", true, [] { return SignUpKeys{NewKeys{}}; }},
      {"a restore from a backup", "ana@example.org", false, [this] { return restored_keys(); }},
      {"a key reset", "ana@example.org", false, [] { return SignUpKeys{ResetKeys{}}; }},
  };
  for (const Case& c : cases) {
    KeyringDevice device{"keyring"};
    device.memory.credentials->write_failure = no_login_collection;
    const std::size_t sent_before = service.requests_to("POST", "/v1/accounts/email").size();
    const std::vector<std::string> keys_before = active_signing_keys(service, ana_account);
    const auto account_before = service.personal().account_for(c.email);

    auto refused = create_account_by_email(device.paths(), device.memory.keychain, testing::loopback_defaults(service),
                                           form(c.email, strong_password, c.names), c.keys(), false);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().kind(), ClientErrorKind::Keychain) << c.name;
    EXPECT_EQ(refused.error().message(), keychain_failed_text) << c.name;
    // The service holds nothing it could not use: it never heard of these keys.
    EXPECT_EQ(service.requests_to("POST", "/v1/accounts/email").size(), sent_before) << c.name;
    EXPECT_EQ(active_signing_keys(service, ana_account), keys_before) << c.name;
    EXPECT_EQ(service.personal().account_for(c.email), account_before) << c.name;
    EXPECT_FALSE(fs::exists(device.paths().config)) << c.name;

    // Once the keyring works, the same sign-up goes through and the computer acts as the account.
    device.memory.credentials->write_failure.reset();
    auto mended = create_account_by_email(device.paths(), device.memory.keychain, testing::loopback_defaults(service),
                                          form(c.email, strong_password, c.names), c.keys(), false);
    ASSERT_TRUE(mended) << c.name << ": " << mended.error().message();
    auto me = signed_personal_request(mended->client, HttpMethod::Get, "/v1/me", std::nullopt, wire::decode_account);
    ASSERT_TRUE(me) << c.name << ": " << me.error().message();
    EXPECT_EQ(me->email, c.email) << c.name;
    EXPECT_FALSE(device.memory.credentials->value_of(pending_sign_up_account)) << c.name;
  }
}

TEST_F(SignUpKeychain, AnAcceptedSignUpThatCouldNotBeInstalledIsFinishedWithTheSameKeys) {
  KeyringDevice device{"keyring"};
  // The waiting entry is kept; the entries under the new account are refused.
  device.memory.credentials->write_failure = no_login_collection;
  device.memory.credentials->write_failure_under = "u.";
  auto failed = create_account_by_email(device.paths(), device.memory.keychain, testing::loopback_defaults(service),
                                        form("cleo@example.org", strong_password, true), NewKeys{}, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ClientErrorKind::Keychain);
  const auto account = service.personal().account_for("cleo@example.org");
  ASSERT_TRUE(account);
  const std::vector<std::string> registered = active_signing_keys(service, *account);
  ASSERT_EQ(registered.size(), 1U);
  EXPECT_TRUE(device.memory.credentials->value_of(pending_sign_up_account));

  // The person tries again, as the window lets them: the service gets the
  // keys it already holds, and keeps them.
  device.memory.credentials->write_failure.reset();
  auto finished = create_account_by_email(device.paths(), device.memory.keychain, testing::loopback_defaults(service),
                                          form("cleo@example.org", strong_password, true), NewKeys{}, false);
  ASSERT_TRUE(finished) << finished.error().message();
  EXPECT_EQ(finished->info.account, *account);
  EXPECT_EQ(finished->info.signing_key_id, registered.front());
  EXPECT_EQ(active_signing_keys(service, *account), registered);
  EXPECT_FALSE(device.memory.credentials->value_of(pending_sign_up_account));

  // Another address never takes keys left for this one.
  KeyringDevice other{"other"};
  other.memory.credentials->write_failure = no_login_collection;
  other.memory.credentials->write_failure_under = "u.";
  ASSERT_FALSE(create_account_by_email(other.paths(), other.memory.keychain, testing::loopback_defaults(service),
                                       form("dora@example.org", strong_password, true), NewKeys{}, false));
  other.memory.credentials->write_failure.reset();
  auto elsewhere = create_account_by_email(other.paths(), other.memory.keychain, testing::loopback_defaults(service),
                                           form("erin@example.org", strong_password, true), NewKeys{}, false);
  ASSERT_TRUE(elsewhere) << elsewhere.error().message();
  const auto dora = service.personal().account_for("dora@example.org");
  ASSERT_TRUE(dora);
  EXPECT_NE(active_signing_keys(service, *dora).front(), elsewhere->info.signing_key_id);
}

TEST_F(SignUpKeychain, ARefusedSignUpLeavesNoKeysBehind) {
  KeyringDevice device{"keyring"};
  auto refused = create_account_by_email(device.paths(), device.memory.keychain, testing::loopback_defaults(service),
                                         form("ana@example.org", strong_password, false), NewKeys{}, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ClientErrorKind::KeysOnAnotherDevice);
  EXPECT_TRUE(device.memory.credentials->entries.empty());
}

}  // namespace
}  // namespace tuq::client
