// Sign-up, restore and key reset against a real gnome-keyring that can't
// store: first one without a login collection (a minimal desktop session),
// then one whose login collection is locked (an unlock that was cancelled).
// The service hears of no keys while the keyring refuses, and each retry
// succeeds once the keyring is unlocked.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "personal_fixture.hpp"
#include "tuq/client/account/account_sign_up.hpp"
#include "tuq/client/account/personal_request.hpp"
#include "tuq/client/keys/backup_file.hpp"
#include "tuq/client/keys/keychain.hpp"
#include "tuq/protocol/wire/decode.hpp"

namespace tuq::client {
namespace {

namespace fs = std::filesystem;
namespace wire = protocol::wire;
using testing::strong_password;

bool keyring_without_login_collection() {
  const char* flag = std::getenv("TUQ_PRIVATE_KEYRING");
  return flag != nullptr && std::string_view(flag) == "without-login-collection";
}

// The keyring of this session bus, started anew: with its login collection
// created or unlocked by the password, or (without one) as a session that
// never unlocked it.
void restart_keyring(bool unlocked) {
  const int status = std::system(unlocked ? "printf pw | gnome-keyring-daemon --replace --unlock --components=secrets "
                                            ">/dev/null 2>&1"
                                          : "gnome-keyring-daemon --replace --components=secrets >/dev/null 2>&1");
  ASSERT_EQ(status, 0);
}

// What the keyring said, where the person reads only what to do.
std::string detail_of(const ClientError& error) {
  if (const auto* keychain = error.get_if<ClientError::Keychain>()) return keychain->detail;
  return error.message();
}

class KeyringSignUp : public testing::PersonalAccounts {
 protected:
  void SetUp() override {
    if (!keyring_without_login_collection())
      GTEST_SKIP() << "needs dbus-run-session and gnome-keyring-daemon; ctest runs this program through "
                      "tests/integration/with_private_keyring.sh, which starts a keyring of its own";
  }

  std::expected<InstalledAccount, ClientError> create(const std::shared_ptr<KeyStore>& keychain, std::string_view email,
                                                      bool names, SignUpKeys keys) {
    return create_account_by_email(device.paths(), keychain, testing::loopback_defaults(service),
                                   form(email, strong_password, names), std::move(keys), true);
  }

  testing::Device device{"keyring"};
};

TEST_F(KeyringSignUp, WaitsForTheKeyringAndThenSucceeds) {
  // Each keychain is a process's own: a fresh one per step reads what the keyring holds now.
  auto keychain = [] { return std::make_shared<SystemKeychain>(secret_service_store()); };

  auto refused = create(keychain(), "ana@example.org", true, NewKeys{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ClientErrorKind::Keychain) << refused.error().message();
  EXPECT_EQ(refused.error().message(), keychain_failed_text);
  EXPECT_TRUE(service.requests_to("POST", "/v1/accounts/email").empty());
  EXPECT_FALSE(service.personal().account_for("ana@example.org"));

  restart_keyring(true);
  auto signed_up = create(keychain(), "ana@example.org", true, NewKeys{});
  ASSERT_TRUE(signed_up) << detail_of(signed_up.error());
  const fs::path backup = device.folder.path() / "ana.tuqbackup";
  ASSERT_TRUE(
      save_key_backup(signed_up->client, backup, "recovery words 1234", crypto::system_random(), testing::small_cost));
  EXPECT_EQ(service.requests_to("POST", "/v1/accounts/email").size(), 1U);

  // Locked: neither the restore nor the reset reaches the service.
  restart_keyring(false);
  auto keys = restore_key_backup(backup, "recovery words 1234");
  ASSERT_TRUE(keys);
  auto restore = create(keychain(), "ana@example.org", false, RestoredKeys{std::move(*keys)});
  ASSERT_FALSE(restore);
  EXPECT_EQ(restore.error().kind(), ClientErrorKind::Keychain) << restore.error().message();
  auto reset = create(keychain(), "ana@example.org", false, ResetKeys{});
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().kind(), ClientErrorKind::Keychain) << reset.error().message();
  EXPECT_EQ(service.requests_to("POST", "/v1/accounts/email").size(), 1U);

  restart_keyring(true);
  keys = restore_key_backup(backup, "recovery words 1234");
  ASSERT_TRUE(keys);
  auto restored = create(keychain(), "ana@example.org", false, RestoredKeys{std::move(*keys)});
  ASSERT_TRUE(restored) << detail_of(restored.error());
  EXPECT_EQ(restored->info.signing_key_id, signed_up->info.signing_key_id);
  auto replaced = create(keychain(), "ana@example.org", false, ResetKeys{});
  ASSERT_TRUE(replaced) << detail_of(replaced.error());
  EXPECT_NE(replaced->info.signing_key_id, signed_up->info.signing_key_id);
  auto me = signed_personal_request(replaced->client, HttpMethod::Get, "/v1/me", std::nullopt, wire::decode_account);
  ASSERT_TRUE(me) << me.error().message();
  EXPECT_EQ(me->account, signed_up->info.account);
}

}  // namespace
}  // namespace tuq::client
