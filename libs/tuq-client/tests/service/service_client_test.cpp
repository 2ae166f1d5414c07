#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "client/fake_presence_prompt.hpp"
#include "common/file_size_limit.hpp"
#include "client_fixture.hpp"
#include "tuq/client/keys/backup_file.hpp"
#include "tuq/client/setup/config_file.hpp"
#include "tuq/client/setup/white_space.hpp"
#include "tuq/client/send/recipients.hpp"
#include "tuq/client/send/send_input.hpp"
#include "tuq/client/service/wall_clock.hpp"
#include "tuq/client/files/atomic_file.hpp"
#include "tuq/client/files/temporary_file.hpp"
#include "tuq/client/files/unfinished_work.hpp"
#include "tuq/client/service/session_file.hpp"

namespace tuq::client {
namespace {

using testing::small_cost;

namespace fs = std::filesystem;
using testing::FakePresencePrompt;

// Whatever a test writes belongs below root_, which TearDown deletes. The key store is shared with
// the clients under test, so a test can inspect its entries or make its deletes fail while a
// client is using it.
class ClientFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process number and test name together keep test processes running side by side out of each
    // other's folders.
    root_ = fs::temp_directory_path() / ("tuq-client-test-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed never reached TearDown, and process numbers are reused, so an old
    // folder of the same name is cleared first.
    fs::remove_all(root_);
    fs::create_directories(root_);
    paths_ = {root_ / "config.toml", root_ / "session.json"};
    store_ = std::make_shared<testing::MapKeyStore>();
  }
  void TearDown() override { fs::remove_all(root_); }

  // Keeps the prompt in prompt_ so the test can count its calls afterwards. A second call replaces
  // it, so prompt_ belongs to the latest lock, and it is null before the first call.
  std::shared_ptr<PresenceLock> lock(FakePresencePrompt::Answer answer) {
    prompt_ = std::make_shared<FakePresencePrompt>(answer);
    return std::make_shared<PresenceLock>(prompt_, std::chrono::minutes(5));
  }
  void expect_no_temp_files() const {
    // Walks subfolders too, since a temporary file is made beside its target and not necessarily
    // in root_ itself.
    for (const auto& entry : fs::recursive_directory_iterator(root_))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp") ||
                   entry.path().filename().string().starts_with(".tuq-partial-"))
          << entry.path();
  }

  fs::path root_;
  ConfigPaths paths_;
  std::shared_ptr<testing::MapKeyStore> store_;
  std::shared_ptr<FakePresencePrompt> prompt_;
};

// The last member, the presence lock, is null here, so operations run without a confirmation until
// the client is passed through client_with_presence.
ServiceClient company_client(const ConfigPaths& paths, std::shared_ptr<KeyStore> store) {
  return ServiceClient{paths, testing::company_config(), *protocol::build_http_client(false), std::move(store),
                       nullptr};
}

TEST_F(ClientFiles, NewClientRefusesAnInvalidConfiguration) {
  ClientConfig config = testing::company_config();
  config.service_url = "http://localhost:1";
  auto client = new_client(paths_, config);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), "configuration error: service_url must be https");
}

TEST_F(ClientFiles, CompanySetupRefusesPersonalOperations) {
  const ServiceClient client = company_client(paths_, store_);
  const std::string expected = "configuration error: this is a company setup, not a personal account";
  EXPECT_EQ(personal_account_config(client).error().message(), expected);
  EXPECT_EQ(load_personal_signer(client).error().message(), expected);
  EXPECT_EQ(describe_personal_account(client, {}, "p").error().message(), expected);
  EXPECT_EQ(remove_personal_keys(client).error().message(), expected);
  // With a lock, the confirmation comes first and its refusal is reported.
  const ServiceClient locked = client_with_presence(client, lock(FakePresencePrompt::Answer::No));
  // The same call gave the company setup message above. A different message together with one
  // prompt call shows that presence is asked before the kind of setup is looked at.
  auto refused = remove_personal_keys(locked);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message(), expected);
  EXPECT_EQ(prompt_->calls(), 1);
}

// Removal goes through refusal, a failing store, success and a repeat on the same client, so each
// step relies on the previous one having left the keys and configuration in place.
TEST_F(ClientFiles, DescribeAndRemovePersonalKeys) {
  ServiceClient client = testing::personal_client(store_, paths_);
  // The personal client exists only in memory until this save; without it the checks that the file
  // survives or disappears would have nothing to look at.
  ASSERT_TRUE(save_config(client.config, paths_.config));
  auto info = describe_personal_account(client, {"u.x", "ana@example.com", "tuq:email", 77}, "E-mail");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->signing_key_id.size(), 32U);
  EXPECT_EQ(info->kem_key_id, client.config.account->kem_key);
  EXPECT_EQ(info->kem_public.size(), 3330U);
  EXPECT_EQ(info->created_at, 77);
  EXPECT_EQ(info->provider, "E-mail");

  // A refused confirmation leaves everything.
  const ServiceClient refusing = client_with_presence(client, lock(FakePresencePrompt::Answer::No));
  EXPECT_FALSE(remove_personal_keys(refusing));
  // The two entries are the account's signing key and KEM key.
  EXPECT_EQ(store_->entries.size(), 2U);
  EXPECT_TRUE(fs::exists(paths_.config));

  // A failing keychain delete keeps the configuration.
  store_->fail_remove = true;
  // The configuration must outlive a failed delete because it still names the keys: the retry
  // below needs it to find and remove them.
  EXPECT_FALSE(remove_personal_keys(client));
  EXPECT_TRUE(fs::exists(paths_.config));
  store_->fail_remove = false;

  ASSERT_TRUE(remove_personal_keys(client));
  EXPECT_TRUE(store_->entries.empty());
  EXPECT_FALSE(fs::exists(paths_.config));
  EXPECT_TRUE(remove_personal_keys(client));  // again: nothing missing is an error
}

TEST_F(ClientFiles, SessionTokenOnlyForTheConfiguredIssuer) {
  const ServiceClient client = company_client(paths_, store_);
  EXPECT_EQ(load_session_token(client).error().kind(), ClientErrorKind::NotLoggedIn);
  // An hour ahead, so that the refusal of the first saved session comes from its issuer and not
  // from its expiry.
  const std::int64_t later = unix_now() + 3600;
  ASSERT_TRUE(save_session(paths_.session, {"old-token", "https://other.example", "s", later}));
  EXPECT_EQ(load_session_token(client).error().kind(), ClientErrorKind::NotLoggedIn);
  // Saving replaces the earlier session, unlike a backup, which refuses an existing file.
  ASSERT_TRUE(save_session(paths_.session, {"token", client.config.idp_issuer, "s", later}));
  EXPECT_EQ(load_session_token(client), "token");
  // The result tells whether there was a session to remove: true the first time, false the second,
  // and neither is an error.
  EXPECT_EQ(sign_out_session(client), true);
  EXPECT_EQ(sign_out_session(client), false);
}

TEST_F(ClientFiles, BackupRoundTripAndOwner) {
  const ServiceClient client = testing::personal_client(store_, paths_);
  const fs::path path = root_ / "keys.tuqbackup";
  // A fixed seed makes the run repeatable, and small_cost keeps the password derivation quick;
  // BackupWithTheRealCost covers the defaults.
  crypto::DeterministicRandom random(3);
  ASSERT_TRUE(save_key_backup(client, path, "correct horse battery", random, small_cost));
  auto keys = restore_key_backup(path, "correct horse battery");
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(keys->account, client.config.org_id);
  EXPECT_EQ(keys->email, "ana@example.com");
  EXPECT_EQ(keys->signing.public_key(), testing::account_keys().signing.public_key());
  EXPECT_EQ(keys->kem.public_key(), testing::account_keys().kem.public_key());

  // Ownership goes by the account ID: a changed e-mail address still matches, while another ID is
  // refused even though the address in the message comes from the backup.
  EXPECT_TRUE(check_backup_owner(*keys, {client.config.org_id, "changed@example.com", "tuq:email", 1}));
  auto other = check_backup_owner(*keys, {"u.someone", "bo@example.com", "tuq:email", 1});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "this backup belongs to ana@example.com, not to bo@example.com");
  // The fixture's own keys, which were not read from a backup, are accepted for the very account
  // that was refused just above.
  EXPECT_TRUE(check_backup_owner(testing::account_keys(), {"u.someone", "bo@example.com", "tuq:email", 1}));

  // A wrong password gets the same answer as a file that is no backup at all.
  EXPECT_EQ(restore_key_backup(path, "wrong password!").error().message(), not_a_backup_message);

  // Saving over an existing file is refused and the file stays.
  auto again = save_key_backup(client, path, "correct horse battery", random, small_cost);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ClientErrorKind::AlreadyExists);
  EXPECT_TRUE(restore_key_backup(path, "correct horse battery"));
}

TEST_F(ClientFiles, BackupPasswordAndPresence) {
  const ServiceClient company =
      client_with_presence(company_client(paths_, store_), lock(FakePresencePrompt::Answer::Yes));
  // Nine characters of 18 bytes: refused before any prompt.
  auto short_password = save_key_backup(company, root_ / "a", "ééééééééé", crypto::system_random(), small_cost);
  ASSERT_FALSE(short_password);
  EXPECT_EQ(short_password.error().message(), "configuration error: use a recovery password of at least 10 characters");
  EXPECT_EQ(prompt_->calls(), 0);
  // Ten characters pass the length check, so the prompt is shown once and only then is the company
  // setup refused. The order is password, presence, setup, and no file is made on the way.
  auto company_setup = save_key_backup(company, root_ / "a", "éééééééééé", crypto::system_random(), small_cost);
  ASSERT_FALSE(company_setup);
  EXPECT_EQ(company_setup.error().message(), "configuration error: this is a company setup, not a personal account");
  EXPECT_EQ(prompt_->calls(), 1);
  EXPECT_FALSE(fs::exists(root_ / "a"));
}

// Each body is sealed correctly under the right password, so a refusal can only come from what is
// inside. That is told with damaged_backup_message, not with the message for a wrong password.
TEST_F(ClientFiles, DamagedBackups) {
  const auto seal = [&](const std::string& body, const char* name) {
    crypto::DeterministicRandom random(5);
    auto blob = core::seal_backup_blob(crypto::as_bytes(std::string("recovery-password")), crypto::as_bytes(body),
                                       random, small_cost);
    const fs::path path = root_ / name;
    EXPECT_TRUE(write_new_file(path, *blob));
    return path;
  };
  const auto& keys = testing::account_keys();
  // A key record is one kind byte in hex followed by the secret. The KEM record is 1 + 32 = 33
  // bytes, which is why appending "00" below gives the case of 34.
  const std::string signing = "06" + crypto::to_hex(crypto::export_signing_secret(keys.signing).view());
  const std::string kem = "05" + crypto::to_hex(crypto::export_kem_secret_seed(keys.kem).view());
  // The version goes in unquoted, and extra lands between two members, so it has to bring its own
  // leading comma.
  const auto body = [](const std::string& v, const std::string& s, const std::string& k, const std::string& extra) {
    return R"({"v":)" + v + R"(,"account":"u.a","email":"e@x")" + extra + R"(,"signing":")" + s + R"(","kem":")" + k +
           "\"}";
  };
  std::string upper = signing;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  };
  // Hex is accepted in either case and version 2 is read like version 1. Dropping the first digit
  // of the signing record leaves an odd count, and substr(2) swaps the kind byte while keeping the
  // secret intact.
  const std::vector<Case> cases = {
      {"good", body("1", signing, kem, ""), true},
      {"version 2", body("2", signing, kem, ""), true},
      {"upper-case hex", body("1", upper, kem, ""), true},
      {"extra key", body("1", signing, kem, R"(,"x":1)"), false},
      {"missing email", R"({"v":1,"account":"u.a","signing":")" + signing + R"(","kem":")" + kem + "\"}", false},
      {"kem of 34 bytes", body("1", signing, kem + "00", ""), false},
      {"odd hex", body("1", signing.substr(1), kem, ""), false},
      {"empty record", body("1", "", kem, ""), false},
      {"ed25519 and x25519",
       body("1", "01" + std::string(64, '1'), "02" + crypto::to_hex(crypto::export_kem_secret_seed(keys.kem).view()),
            ""),
       false},
      {"kind byte 7", body("1", signing, "07" + kem.substr(2), ""), false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Names must differ from case to case, because write_new_file refuses a path that exists.
    const std::string name = "case" + std::to_string(n++);
    auto restored = restore_key_backup(seal(c.body, name.c_str()), "recovery-password");
    EXPECT_EQ(restored.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(restored.error().message(), damaged_backup_message);
    }
  }
  // A file that cannot be opened is an Io error, kept apart from one that was read and found
  // wanting.
  EXPECT_EQ(restore_key_backup(root_ / "absent", "x").error().kind(), ClientErrorKind::Io);
}

TEST_F(ClientFiles, NotBackups) {
  const fs::path good = root_ / "good";
  {
    crypto::DeterministicRandom random(9);
    auto blob = core::seal_backup_blob(crypto::as_bytes(std::string("pw")), crypto::as_bytes(std::string("{}")), random,
                                       small_cost);
    ASSERT_TRUE(write_new_file(good, *blob));
  }
  std::ifstream in(good, std::ios::binary);
  crypto::Bytes bytes((std::istreambuf_iterator<char>(in)), {});
  crypto::Bytes salt_changed = bytes;
  // Offset 25 lies past the magic and the cost bytes, which end at 19, so the header still reads
  // well and only the salt differs. The password then no longer opens the file.
  salt_changed[25] ^= 1;
  // 63 bytes is one short of the 64 that BackupWithTheRealCost expects at the least.
  crypto::Bytes short_file(bytes.begin(), bytes.begin() + 63);
  crypto::Bytes huge = bytes;
  // One byte over the limit, with a valid backup at its start, so the size alone is at fault.
  huge.resize(max_backup_file_size + 1);
  int n = 0;
  for (const crypto::Bytes& variant : {salt_changed, short_file, huge}) {
    const fs::path path = root_ / ("bad" + std::to_string(n++));
    ASSERT_TRUE(write_new_file(path, variant));
    EXPECT_EQ(restore_key_backup(path, "pw").error().message(), not_a_backup_message);
  }
}

TEST_F(ClientFiles, WriteNewFileFailures) {
  fs::create_directories(root_ / "folder");
  EXPECT_EQ(write_new_file(root_ / "folder", crypto::as_bytes(std::string("x"))).error().kind(),
            ClientErrorKind::AlreadyExists);
  std::ofstream(root_ / "file") << "x";
  // The parent is a regular file, so nothing can be created beneath it. That must not be mistaken
  // for AlreadyExists.
  EXPECT_EQ(write_new_file(root_ / "file" / "b", crypto::as_bytes(std::string("x"))).error().kind(),
            ClientErrorKind::Io);
}

// A backup is never seen half-written under its own name, not even after the
// writer died in the middle of it; a write that fails leaves nothing, so the
// next try is not refused as "already exists".
TEST_F(ClientFiles, BackupFilesAppearWholeOrNotAtAll) {
  const fs::path path = root_ / "keys.tuqbackup";
  const std::string content(4096, 'b');
  // The write happens in a child process because the signal ends whichever process makes it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The file-size limit kills the writer (SIGXFSZ) a quarter of the way in.
    struct rlimit limited{};
    ::getrlimit(RLIMIT_FSIZE, &limited);
    // Only the soft limit is lowered; the hard limit read just before is handed back unchanged.
    limited.rlim_cur = 1024;
    ::setrlimit(RLIMIT_FSIZE, &limited);
    (void)write_new_file(path, crypto::as_bytes(content));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child that finished its write would leave through _exit(0) and fail here, so this proves the
  // writer died partway.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(fs::exists(path));
  // A killed writer cannot tidy up after itself. Its leftovers are cleared so that the emptiness
  // check below judges the second write alone.
  for (const auto& entry : fs::directory_iterator(root_)) fs::remove(entry.path());

  {
    // This time the write must return an error rather than end the process. The limit is lifted
    // with the block, so the last write can reach its full 4096 bytes.
    const tuq::testing::FileSizeLimit limit(1024);
    const auto written = write_new_file(path, crypto::as_bytes(content));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), ClientErrorKind::Io);
  }
  // The iterator is dereferenced only when the check fails, that is, when there is an entry to
  // show.
  EXPECT_TRUE(fs::is_empty(root_)) << fs::directory_iterator(root_)->path();
  ASSERT_TRUE(write_new_file(path, crypto::as_bytes(content)));
  EXPECT_EQ(fs::file_size(path), content.size());
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ClientFiles, BackupWithTheRealCost) {
  const ServiceClient client = testing::personal_client(store_, paths_);
  const fs::path path = root_ / "real.tuqbackup";
  // Called without random source or cost, so the defaults used for real backups apply.
  ASSERT_TRUE(save_key_backup(client, path, "correct horse battery"));
  std::ifstream in(path, std::ios::binary);
  const crypto::Bytes bytes((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GE(bytes.size(), 64U);
  EXPECT_TRUE(std::equal(core::backup_magic.begin(), core::backup_magic.end(), bytes.begin()));
  // Twelve bytes at offsets 8 to 19, pinned exactly, so a change of the default cost shows up
  // here.
  const crypto::Bytes costs(bytes.begin() + 8, bytes.begin() + 20);
  EXPECT_EQ(costs, (crypto::Bytes{0, 0, 4, 0, 4, 0, 0, 0, 1, 0, 0, 0}));
  auto keys = restore_key_backup(path, "correct horse battery");
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(keys->kem.public_key(), testing::account_keys().kem.public_key());
}

TEST(Helpers, Texts) {
  EXPECT_EQ(nonblank_text(std::nullopt), std::nullopt);
  EXPECT_EQ(nonblank_text(""), std::nullopt);
  EXPECT_EQ(nonblank_text(" \t "), std::nullopt);
  EXPECT_EQ(nonblank_text("  word \t"), "word");
  EXPECT_EQ(input_file_name("/x/report.pdf"), "report.pdf");
  EXPECT_EQ(input_file_name("/").error().message(), "configuration error: input has no usable file name");
  // The failed parse is handed in as it is, and the check turns it into its own message.
  EXPECT_EQ(check_account_id(format::parse_identifier("Bad")).error().message(), "invalid account ID");
  EXPECT_GT(unix_now(), 1'700'000'000);
}

TEST_F(ClientFiles, MovingIntoPlace) {
  // The unfinished file is made in the target's own folder, which keeps both on one file system
  // for the move.
  const auto made_beside = [](const fs::path& target) {
    return *UnfinishedFile::create(target.parent_path(), partial_prefix, FinishedMode::owner_only);
  };
  const fs::path target = root_ / "out.tuq";
  std::ofstream(target) << "existing";
  auto kept = move_into_place(made_beside(target), target, ReplaceExisting::no);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().message(), target.string() + " already exists (use --overwrite or choose another directory)");
  EXPECT_TRUE(move_into_place(made_beside(target), target, ReplaceExisting::yes));
  fs::create_directories(root_ / "dir.tuq");
  // Permission to replace covers files only: a folder in the way is still an error.
  EXPECT_EQ(move_into_place(made_beside(root_ / "dir.tuq"), root_ / "dir.tuq", ReplaceExisting::yes).error().kind(),
            ClientErrorKind::Io);
  // Two of the three moves failed, and their unfinished files must be gone as well.
  expect_no_temp_files();
}

}  // namespace
}  // namespace tuq::client
