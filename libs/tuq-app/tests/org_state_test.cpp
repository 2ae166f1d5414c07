// The administrator's state kept across restarts, and the two operations that
// make key material through the client before they remember it.

#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "samples.hpp"
#include "tuq/app/org_state.hpp"
#include "tuq/app/state.hpp"

namespace tuq::app {
namespace {

using testing::AppFixture;
using testing::company_config;

// Reads the preferences back from disk and not from the running App, so a check through it shows
// what the next start would find.
Prefs saved_prefs(const AppFixture& fixture) { return load_prefs(prefs_path(fixture.config_path)); }

TEST(OrgState, TheRegistrationWaitingForItsProofSurvivesARestart) {
  AppFixture fixture;
  auto app = fixture.start();
  clear_pending_org(*app);  // nothing pending: the file is written all the same
  EXPECT_TRUE(std::filesystem::exists(prefs_path(fixture.config_path)));
  EXPECT_FALSE(saved_prefs(fixture).pending_org);

  set_pending_org(*app, samples::pending_org());
  // A second App on the same files stands for the restart; it can know the registration only from
  // what the first one saved.
  auto restarted = fixture.start();
  // Both sides are compared in their written form, which covers whatever the writer puts out
  // without naming the fields here.
  EXPECT_EQ(*write_pending_org(*app_state(*restarted).prefs.pending_org), *write_pending_org(samples::pending_org()));
  clear_pending_org(*restarted);
  EXPECT_FALSE(saved_prefs(fixture).pending_org);
  // Clearing must reach the App's memory as well as the file, or the next save could bring the
  // registration back.
  EXPECT_FALSE(app_state(*restarted).prefs.pending_org);
}

TEST(OrgState, TheSigningKeyAndThePendingEncryptionKey) {
  AppFixture fixture;
  auto app = fixture.start();
  remember_signing_key(*app, "keychain:acme/00112233445566778899aabbccddeeff");
  EXPECT_EQ(saved_prefs(fixture).signing_key, "keychain:acme/00112233445566778899aabbccddeeff");
  // Discarding is allowed when no key is pending.
  discard_pending_encryption_key(*app);
  EXPECT_FALSE(saved_prefs(fixture).pending_encryption_key);
}

TEST(OrgState, NewKeyAgentKeysReplaceThePendingOneAndLeaveTheirFiles) {
  AppFixture fixture;
  // Written before the start, so that the App has a client to load.
  fixture.write_config(company_config());
  auto app = fixture.start();
  const auto folder = fixture.folder / "keys";
  std::filesystem::create_directories(folder);
  const SharedClient client = testing::loaded_client(*app);
  auto first = create_agent_encryption_key(*app, *client, folder);
  ASSERT_TRUE(first) << first.error().message;
  auto second = create_agent_encryption_key(*app, *client, folder);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(fixture.prompt->calls(), 2);  // asked afresh each time

  const Prefs prefs = saved_prefs(fixture);
  ASSERT_TRUE(prefs.pending_encryption_key);
  // Only the newer key is pending; the first one's id is no longer in the preferences.
  EXPECT_EQ(prefs.pending_encryption_key->key_id, second->key_id);
  // What the activation checks the file against outlives a restart.
  EXPECT_EQ(prefs.pending_encryption_key->public_key, second->public_key);
  EXPECT_EQ(prefs.pending_encryption_key->public_key.size(), 1665U);
  EXPECT_EQ(prefs.pending_encryption_key->made_at, second->made_at);
  EXPECT_GT(second->made_at, 0);
  // The name carries the first eight characters of the key id, which keeps the files of two keys
  // in one folder apart.
  EXPECT_TRUE(second->secret_file.filename().string().starts_with("acme-" + second->key_id.substr(0, 8)));
  // The secret files of both keys count as produced by the App, the replaced key's too; the public
  // file doesn't.
  EXPECT_TRUE(check_produced_file(*app, first->secret_file.string()));
  EXPECT_TRUE(check_produced_file(*app, second->secret_file.string()));
  EXPECT_FALSE(check_produced_file(*app, second->public_file.string()));

  discard_pending_encryption_key(*app);
  EXPECT_FALSE(saved_prefs(fixture).pending_encryption_key);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++files;
  // Two keys with a secret and a public file each make four. Neither replacing nor discarding a
  // pending key deletes its files, so a copy still needed isn't lost.
  EXPECT_EQ(files, 4U);
}

TEST(OrgState, ARefusedConfirmationRecordsNothing) {
  AppFixture fixture;
  fixture.write_config(company_config());
  auto app = fixture.start();
  // The refusal has to end the call before the preferences are written, or a key nobody confirmed
  // would be left waiting for activation.
  fixture.prompt->answer_with(client::testing::FakePresencePrompt::Answer::No);
  auto refused = create_agent_encryption_key(*app, *testing::loaded_client(*app), fixture.folder.path());
  ASSERT_FALSE(refused);
  EXPECT_FALSE(saved_prefs(fixture).pending_encryption_key);
}

TEST(OrgState, TheFolderOfTheConfigurationFile) {
  AppFixture fixture;
  auto app = fixture.start();
  EXPECT_EQ(app_dir_parent(*app), fixture.config_path.parent_path());
  // A bare file name has no folder part, so the result is an empty path and not ".".
  const App bare(client::ConfigPaths{"config.toml", "session.json"}, fixture.keychain.keychain, {}, {});
  EXPECT_EQ(app_dir_parent(bare), std::filesystem::path());
}

TEST(OrgState, TheSignInRoute) {
  const auto is_browser = [](const oidc::SignInMethod& method) {
    return std::holds_alternative<oidc::BrowserMethod>(method);
  };
  // The opener can be null because only the method is chosen here and no browser is started. A
  // missing name and a blank one both mean the browser; anything else is trimmed and becomes the
  // development user.
  EXPECT_TRUE(is_browser(trimmed_or_default(std::nullopt, nullptr)));
  EXPECT_TRUE(is_browser(trimmed_or_default("   ", nullptr)));
  const oidc::SignInMethod dev = trimmed_or_default("  ann \n", nullptr);
  ASSERT_TRUE(std::holds_alternative<oidc::DevUserMethod>(dev));
  EXPECT_EQ(std::get<oidc::DevUserMethod>(dev).user, "ann");
}

}  // namespace
}  // namespace tuq::app
