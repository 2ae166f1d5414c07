// The commands that move key material through a file the user chooses:
// `save_backup` (a personal account's keys sealed under a recovery password,
// read back as a restore reads them), `import_signing_key` and
// `export_encryption_key`. A cancelled dialog asks nothing and changes
// nothing; every protected step asks afresh.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include "shell_fixture.hpp"
#include "tuq/client/account/account_install.hpp"
#include "tuq/client/keys/backup_file.hpp"
#include "tuq/core/key_file.hpp"
#include "tuq/crypto/keys.hpp"
#include "tuq/format/header.hpp"

namespace tuq::shell {
namespace {

using testing::quoted;

using testing::names_in;
using testing::not_configured;
using testing::not_confirmed;
using testing::read_text;

namespace fs = std::filesystem;
using client::testing::FakePresencePrompt;
using testing::ShellFixture;

// The text is pasted into the JSON as it stands, without escaping, so a caller may pass only text
// free of quotes and backslashes. Callers compare the whole line, key order included.
std::string config_error(std::string_view text) {
  return R"(err {"deny_reason":null,"exit_code":2,"kind":"config","message":"configuration error: )" +
         std::string(text) + R"(","path":null})";
}

// The mask drops the file type bits: a regular private file's 0100600 comes back as 0600. When
// stat fails, the expectation reports it and the zeroed struct gives 0, which matches no mode
// expected here.
unsigned mode_of(const fs::path& path) {
  struct stat info{};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 0777u;
}

// ---- save_backup ----

constexpr std::string_view account_id = "u.0123456789abcdef";

// A personal account on this computer: its keys in the keychain and its
// configuration, as a sign-up leaves them (no service is needed to back up).
client::AccountKeys install_personal_account(ShellFixture& f, std::string email) {
  // The keys are made here and handed back at the end, so that a test can compare them with what a
  // backup restores.
  client::AccountKeys keys = client::generate_account_keys();
  const client::ServiceDefaults service{"https://service.example:8443",
                                        crypto::to_hex(test::test_registry_fingerprint().view()), false};
  const protocol::wire::Account account{std::string(account_id), std::move(email), "tuq:email", 1767225600};
  auto installed = client::install_account_keys(f.app->paths, f.keychain.keychain, service,
                                                test::test_service_keys().registry_key.public_key(),
                                                {"tuq:email", "tuq-desktop", std::nullopt}, keys, account, "Email");
  EXPECT_TRUE(installed) << installed.error().message();
  // The fixture's application object exists before these keys and this configuration are written,
  // so it must load its client again; until then the commands would still see the setup the
  // fixture began with.
  app::reload_client(*f.app);
  return keys;
}

// The password goes into the JSON unescaped: UTF-8 letters pass as they are, but a quote or a
// backslash would break the arguments.
std::string backup_args(std::string_view password) { return "{\"password\":\"" + std::string(password) + "\"}"; }

TEST(SaveBackupCommand, TheDialogProposesANameFromTheAccountsAddress) {
  struct Case {
    std::string_view name;
    std::optional<std::string> email;  // none: no personal account loaded
    bool company = false;
    std::string_view proposed;
  };
  const Case cases[] = {
      {"personal account", "ana.lima@example.com", false, "tuq-ana-lima-example-com.tuqbackup"},
      {"plus sign and a letter outside ASCII", "ana+tuq@exämple.org", false, "tuq-ana+tuq-exämple-org.tuqbackup"},
      {"no configuration", std::nullopt, false, "tuq-account.tuqbackup"},
      {"company setup", std::nullopt, true, "tuq-account.tuqbackup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each row, because the checks below count dialogs and prompts from zero.
    ShellFixture f(c.company ? std::optional(testing::company_config()) : std::nullopt);
    if (c.email) install_personal_account(f, *c.email);
    // Cancelled: nothing asked, nothing written.
    EXPECT_EQ(f.call("save_backup", "main", backup_args("a long recovery password")), "ok null");
    // Asserted, not expected: the next line takes the first element, which must exist.
    ASSERT_EQ(f.dialogs.shown().size(), 1u);
    const testing::ScriptedDialogs::Shown shown = f.dialogs.shown()[0];
    EXPECT_EQ(shown.kind, "save_file");
    EXPECT_EQ(shown.request.title, "Save your TUQ backup");
    ASSERT_EQ(shown.request.filters.size(), 1u);
    EXPECT_EQ(shown.request.filters[0].name, "TUQ backups");
    EXPECT_EQ(shown.request.filters[0].extensions, std::vector<std::string>{"tuqbackup"});
    EXPECT_EQ(shown.request.default_name, std::string(c.proposed));
    EXPECT_FALSE(shown.request.start_folder);
    // The presence prompt comes after the dialog, so a cancelled dialog never reaches it.
    EXPECT_EQ(f.prompt->calls(), 0);
  }
}

TEST(SaveBackupCommand, RefusalsAfterThePathWasChosenLeaveNoFile) {
  struct Case {
    std::string_view name;
    std::string_view setup;  // "none", "company" or "personal"
    std::string_view password;
    // A row's {} value-initialises this field, which picks the enumerator equal to zero and not
    // the default written here.
    FakePresencePrompt::Answer presence = FakePresencePrompt::Answer::Yes;
    std::string answer;
    // The prompts expected, in order. An empty list means that the refusal comes before the user
    // is asked to confirm.
    std::vector<std::string> asked;
  };
  const std::vector<std::string> asked_once{"save a backup of your keys"};
  // The rows also fix the order of the checks: a missing configuration and a short password are
  // refused before the prompt, a company setup only after it. Password length counts characters,
  // not bytes or UTF-16 units: the five key symbols take 20 bytes in UTF-8 and 10 units in UTF-16,
  // yet count as 5 and fall short of 10.
  const Case cases[] = {
      {"no configuration", "none", "a long recovery password", {}, std::string(not_configured), {}},
      {"company setup",
       "company",
       "a long recovery password",
       {},
       config_error("this is a company setup, not a personal account"),
       asked_once},
      {"nine characters",
       "personal",
       "123456789",
       {},
       config_error("use a recovery password of at least 10 characters"),
       {}},
      {"five characters outside the BMP",
       "personal",
       "\U0001F511\U0001F511\U0001F511\U0001F511\U0001F511",
       {},
       config_error("use a recovery password of at least 10 characters"),
       {}},
      {"not confirmed", "personal", "a long recovery password", FakePresencePrompt::Answer::No,
       std::string(not_confirmed), asked_once},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellFixture f(c.setup == "company" ? std::optional(testing::company_config()) : std::nullopt);
    // The "none" rows get neither a company configuration nor an account, which leaves the fixture
    // unconfigured.
    if (c.setup == "personal") install_personal_account(f, "ana@example.com");
    f.prompt->answer_with(c.presence);
    const fs::path chosen = f.folder / "backup.tuqbackup";
    // A path is chosen in each row, so the missing file below is due to the refusal and not to a
    // cancelled dialog.
    f.dialogs.choose_next(chosen);
    EXPECT_EQ(f.call("save_backup", "main", backup_args(c.password)), c.answer);
    EXPECT_EQ(f.prompt->reasons(), c.asked);
    EXPECT_FALSE(fs::exists(chosen));
  }
}

TEST(SaveBackupCommand, ABackupIsANewPrivateFileThatRestoresTheSameKeys) {
  ShellFixture f;
  const client::AccountKeys keys = install_personal_account(f, "ana@example.com");
  // Ten characters of two bytes each.
  const std::string password = "ääääääääää";
  // The space and the apostrophe check that an ordinary file name passes unchanged through the
  // dialog, the answer and the later reveal.
  const fs::path chosen = f.folder / "Ana's keys.tuqbackup";
  f.dialogs.choose_next(chosen);
  EXPECT_EQ(f.call("save_backup", "main", backup_args(password)), "ok " + quoted(chosen));
  EXPECT_EQ(f.prompt->reasons(), std::vector<std::string>{"save a backup of your keys"});
  EXPECT_EQ(mode_of(chosen), 0600u);
  // The length is given because the eighth byte is a NUL: built from the literal alone, the string
  // would end after the seven characters of TUQBAK1 and never equal the eight bytes read.
  EXPECT_EQ(read_text(chosen).substr(0, 8), std::string("TUQBAK1\0", 8));
  // The whole folder is listed, so a temporary file left beside the backup would fail here too.
  EXPECT_EQ(names_in(f.folder.path()), (std::vector<std::string>{"Ana's keys.tuqbackup", "conf"}));
  // The page may show it in its folder now.
  EXPECT_EQ(f.call("reveal", "main", "{\"path\":" + quoted(chosen) + "}"), "ok null");

  auto restored = client::restore_key_backup(chosen, password);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(restored->account, std::string(account_id));
  EXPECT_EQ(restored->email, "ana@example.com");
  // Equal public keys stand for equal key pairs, so the secret halves need no comparison.
  EXPECT_TRUE(restored->signing.public_key() == keys.signing.public_key());
  EXPECT_TRUE(restored->kem.public_key() == keys.kem.public_key());
  // This password differs from the right one only at its end, and must still open nothing.
  EXPECT_FALSE(client::restore_key_backup(chosen, "ääääääääää!"));

  // An existing file is never replaced; the user is asked again all the same.
  f.dialogs.choose_next(chosen);
  // Read before the second call, so that the comparison after it covers the file's content and not
  // just its presence.
  const std::string before = read_text(chosen);
  EXPECT_EQ(f.call("save_backup", "main", backup_args(password)),
            R"(err {"deny_reason":null,"exit_code":2,"kind":"output_exists","message":")" + chosen.string() +
                R"x( already exists (use --overwrite or choose another directory)","path":)x" + quoted(chosen) + "}");
  EXPECT_EQ(read_text(chosen), before);
  // One prompt for each save, none for the reveal between them: the existing file is noticed only
  // after the user has confirmed.
  EXPECT_EQ(f.prompt->calls(), 2);
}

TEST(SaveBackupCommand, AMissingKeyIsNamed) {
  ShellFixture f;
  install_personal_account(f, "ana@example.com");
  const client::ClientConfig config = (*app::app_client(*f.app))->config;
  const std::string signing_ref = config.account->signing_key;
  // The key's id is what follows the first slash of the reference: "keychain:acme/12ab" would give
  // "12ab".
  const std::string signing_id = signing_ref.substr(signing_ref.find('/') + 1);
  // Only the keychain entry goes; the configuration still refers to the key. Were the removal to
  // fail, the backup could succeed and the checks below would say nothing about a missing key,
  // hence the assert.
  ASSERT_TRUE(f.keychain.keychain->remove(client::signing_key_account(account_id, signing_id)));
  f.dialogs.choose_next(f.folder / "b.tuqbackup");
  EXPECT_EQ(f.call("save_backup", "main", backup_args("a long recovery password")),
            config_error("signing key " + signing_id + " is not in this computer's keychain"));
  EXPECT_FALSE(fs::exists(f.folder / "b.tuqbackup"));
}

// ---- import_signing_key ----

struct KeyFiles {
  fs::path folder;

  // The owner goes into both the file name and the file's own owner field, so the same key can be
  // written as another organisation's. It must be a valid identifier, since the parsed result is
  // dereferenced directly.
  fs::path signing_secret(const std::string& owner, const crypto::SigningSecretKey& key) const {
    const fs::path path = folder / (owner + "-signing.key");
    EXPECT_TRUE(core::write_key_file(path, core::key_file_type_for(key.kind(), true), *format::parse_identifier(owner),
                                     crypto::compute_signing_key_id(key.public_key()),
                                     crypto::export_signing_secret(key).view()));
    return path;
  }
  // Carries the same owner and key id as the secret file would; the type and the key bytes are
  // what differ.
  fs::path signing_public(const std::string& owner, const crypto::SigningSecretKey& key) const {
    const fs::path path = folder / (owner + "-signing.pub");
    EXPECT_TRUE(core::write_key_file(path, core::key_file_type_for(key.kind(), false), *format::parse_identifier(owner),
                                     crypto::compute_signing_key_id(key.public_key()), key.public_key().encoded()));
    return path;
  }
};

crypto::SigningSecretKey new_signing_key(crypto::KeyKind kind) {
  auto key = crypto::generate_signing_secret_key(kind, crypto::system_random());
  EXPECT_TRUE(key);
  // Moved out of the result that holds it, as returning the dereferenced value would copy the
  // secret key.
  return std::move(*key);
}

TEST(ImportSigningKeyCommand, TheKeyMovesIntoTheKeychainAndBecomesTheSigningKey) {
  ShellFixture f(testing::company_config());
  const KeyFiles files{f.folder.path()};
  const crypto::SigningSecretKey key = new_signing_key(crypto::KeyKind::Ed25519MlDsa87SlhDsa);
  const fs::path file = files.signing_secret("acme", key);
  const std::string key_id = crypto::compute_signing_key_id(key.public_key()).hex();
  // The reference is "keychain:", the owner, a slash and the key id, the id being computed from
  // the public key.
  const std::string expected = R"(ok {"key_ref":"keychain:acme/)" + key_id + R"(","key_id":")" + key_id + R"("})";

  // Twice: the same answer, the entry written again, asked both times.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    f.dialogs.choose_next(file);
    EXPECT_EQ(f.call("import_signing_key", "main"), expected);
    // The count rises with each round: a confirmation given for the first import does not serve
    // for the second.
    EXPECT_EQ(f.prompt->calls(), round);
  }
  EXPECT_EQ(f.prompt->reasons().front(), "import a signing key");
  ASSERT_EQ(f.dialogs.shown().size(), 2u);
  EXPECT_EQ(f.dialogs.shown()[0].kind, "open_file");
  EXPECT_EQ(f.dialogs.shown()[0].request.title, "Choose a signing key file to move into the keychain");
  EXPECT_EQ(f.dialogs.shown()[0].request.filters.at(0).name, "TUQ signing keys");
  EXPECT_EQ(f.dialogs.shown()[0].request.filters.at(0).extensions, std::vector<std::string>{"key"});

  // The credential store's entry is named as the reference is, without its "keychain:" prefix.
  EXPECT_TRUE(f.keychain.credentials->value_of("acme/" + key_id));
  EXPECT_TRUE(fs::exists(file));  // the user deletes it
  const std::string state = f.call("state", "main");
  EXPECT_NE(state.find("\"signing_key\":\"keychain:acme/" + key_id + "\""), std::string::npos) << state;
  // The choice is also saved beside the configuration, not only held in memory for the state
  // answer.
  EXPECT_NE(read_text(f.config_path.parent_path() / "desktop.json").find("keychain:acme/" + key_id), std::string::npos);
}

TEST(ImportSigningKeyCommand, FilesThatAreNoSigningKeyOfThisOrganisationAreRefused) {
  ShellFixture f(testing::company_config());
  const KeyFiles files{f.folder.path()};
  const crypto::SigningSecretKey key = new_signing_key(crypto::KeyKind::Ed25519);
  const fs::path text_file = f.folder / "notes.key";
  std::ofstream(text_file) << "not a key\n";
  // Filled from a real export below. The file's name contains the new key's id, so it is found by
  // its suffix.
  fs::path kem_file;
  {
    fs::create_directories(f.folder / "agent");
    f.dialogs.choose_next(f.folder / "agent");
    ASSERT_TRUE(f.call("export_encryption_key", "main").starts_with("ok {"));
    for (const std::string& name : names_in(f.folder / "agent"))
      if (name.ends_with(".kem.key")) kem_file = f.folder / "agent" / name;
  }
  // The public file and the other organisation's file are made from one key, so each is refused
  // for its type or its owner, not for its key.
  const fs::path public_file = files.signing_public("acme", key);
  const fs::path other_owner = files.signing_secret("globex", key);
  const fs::path missing = f.folder / "absent.key";

  struct Case {
    std::string_view name;
    fs::path file;
    // Only the start is compared, because the rest of the message is the reader's own account of
    // what is wrong.
    std::string answer_start;
  };
  const std::string loading =
      R"(err {"deny_reason":null,"exit_code":2,"kind":"config","message":"configuration error: loading )";
  const Case cases[] = {
      {"a text file", text_file, loading + text_file.string() + ": invalid key file: "},
      {"a public key file", public_file, loading + public_file.string() + ": invalid key file: expected one of "},
      {"an encryption key file", kem_file, loading + kem_file.string() + ": invalid key file: expected one of "},
      {"no file there", missing, loading + missing.string() + ": "},
      {"another organisation's key", other_owner, config_error(other_owner.string() + " belongs to globex, not acme")},
  };
  // Both baselines are taken after the setup, which has already run an export through this
  // application, and are compared once after all the rows.
  const std::optional<std::string> signing_before =
      f.app->preferences.with([](const app::Prefs& prefs) { return prefs.signing_key; });
  const int writes_before = f.keychain.credentials->writes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.dialogs.choose_next(c.file);
    const std::string answer = f.call("import_signing_key", "main");
    EXPECT_TRUE(answer.starts_with(c.answer_start)) << answer;
  }
  EXPECT_EQ(f.keychain.credentials->writes, writes_before);
  EXPECT_EQ(f.app->preferences.with([](const app::Prefs& prefs) { return prefs.signing_key; }), signing_before);
}

// ---- export_encryption_key ----

TEST(ExportEncryptionKeyCommand, ANewKeyPairIsWrittenNewAndKeptPending) {
  ShellFixture f(testing::company_config());
  const fs::path folder = f.folder / "private";
  fs::create_directories(folder);
  std::vector<std::string> key_ids;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    f.dialogs.choose_next(folder);
    const std::string answer = f.call("export_encryption_key", "main");
    ASSERT_TRUE(answer.starts_with(R"(ok {"key_id":")")) << answer;
    // The prefix is 14 characters long and the id is the 32 after it. The comparison of the whole
    // answer below would fail if the id had another length.
    const std::string key_id = answer.substr(std::string_view(R"(ok {"key_id":")").size(), 32);
    key_ids.push_back(key_id);
    // The file names carry the owner and the first 8 of the id's 32 characters: an id starting
    // 0a1b2c3d gives acme-0a1b2c3d.
    const std::string base = "acme-" + key_id.substr(0, 8);
    const fs::path secret = folder / (base + ".kem.key");
    const fs::path public_file = folder / (base + ".kem.pub");
    EXPECT_EQ(answer, R"(ok {"key_id":")" + key_id + R"(","secret_file":)" + quoted(secret) + R"(,"public_file":)" +
                          quoted(public_file) + "}");
    // Two files after the first round and four after the second: a new export leaves the earlier
    // pair in place.
    EXPECT_EQ(names_in(folder).size(), 2u * static_cast<std::size_t>(round));
    EXPECT_EQ(mode_of(secret), 0600u);
    auto loaded = core::load_kem_public_file(public_file);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->owner.text(), "acme");
    // Pending until it is activated, and the secret file may be shown.
    const std::string state = f.call("state", "main");
    // In the second round this must be the second id, so the latest export takes the pending
    // place.
    EXPECT_NE(state.find(R"("pending_encryption_key":{"key_id":")" + key_id + "\""), std::string::npos) << state;
    EXPECT_EQ(f.call("reveal", "main", "{\"path\":" + quoted(secret) + "}"), "ok null");
  }
  EXPECT_NE(key_ids[0], key_ids[1]);
  EXPECT_EQ(f.prompt->reasons(), (std::vector<std::string>(2, "make a new encryption key for your key agent")));
  EXPECT_EQ(f.dialogs.shown().at(0).kind, "open_folder");
  EXPECT_EQ(f.dialogs.shown().at(0).request.title, "Choose a private folder for the key agent's new key");
}

TEST(ExportEncryptionKeyCommand, AFolderThatCannotTakeTheFilesChangesNothing) {
  ShellFixture f(testing::company_config());
  f.dialogs.choose_next(f.folder / "no such folder");
  const std::string answer = f.call("export_encryption_key", "main");
  // The folder is gone: the window is told so, and where.
  EXPECT_TRUE(answer.starts_with(
      R"(err {"deny_reason":null,"exit_code":2,"io":"gone","kind":"io","message":"writing the key files: )"))
      << answer;
  EXPECT_FALSE(fs::exists(f.folder / "no such folder"));
  // The key becomes pending only when its files could be written; otherwise the preferences would
  // name a key that nobody holds.
  EXPECT_FALSE(
      f.app->preferences.with([](const app::Prefs& prefs) { return prefs.pending_encryption_key.has_value(); }));
}

// ---- all three ----

TEST(KeyMaterialCommands, CancelledUnconfiguredOrUnconfirmedNothingChanges) {
  struct Case {
    std::string_view command;
    std::string_view args;
    // Decides what the scripted dialog returns: the existing folder for an export, a file path for
    // the other two.
    bool chooses_folder;
  };
  const Case cases[] = {
      {"save_backup", R"({"password":"a long recovery password"})", false},
      {"import_signing_key", "{}", false},
      {"export_encryption_key", "{}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    {
      // Cancelled: null, with nothing asked, whatever the setup.
      ShellFixture f(testing::company_config());
      EXPECT_EQ(f.call(c.command, "main", c.args), "ok null");
      EXPECT_EQ(f.prompt->calls(), 0);
      // The folder holds just what the fixture put there, and the next line shows that no
      // desktop.json was saved either.
      EXPECT_EQ(names_in(f.folder.path()), std::vector<std::string>{"conf"});
      EXPECT_EQ(names_in(f.folder / "conf"), std::vector<std::string>{"config.toml"});
    }
    {
      // Unconfigured: the dialog first, the refusal after a path was chosen.
      ShellFixture f;
      f.dialogs.choose_next(c.chooses_folder ? f.folder.path() : f.folder / "chosen");
      EXPECT_EQ(f.call(c.command, "main", c.args), not_configured);
      EXPECT_EQ(f.dialogs.shown().size(), 1u);
      EXPECT_EQ(names_in(f.folder.path()), std::vector<std::string>{});
    }
  }
  // Declined: the keychain, the preferences and the folder stay as they were.
  ShellFixture f(testing::company_config());
  // Set once, this answer holds for both commands below.
  f.prompt->answer_with(FakePresencePrompt::Answer::No);
  const KeyFiles files{f.folder.path()};
  // A valid key of the right organisation, so the declined prompt is the only reason left for the
  // refusal.
  const fs::path key_file = files.signing_secret("acme", new_signing_key(crypto::KeyKind::Ed25519));
  f.dialogs.choose_next(key_file);
  EXPECT_EQ(f.call("import_signing_key", "main"), not_confirmed);
  fs::create_directories(f.folder / "agent");
  f.dialogs.choose_next(f.folder / "agent");
  EXPECT_EQ(f.call("export_encryption_key", "main"), not_confirmed);
  // Zero can be expected outright, as this fixture is new and nothing was imported in it before.
  EXPECT_EQ(f.keychain.credentials->writes, 0);
  EXPECT_TRUE(fs::is_empty(f.folder / "agent"));
  EXPECT_FALSE(fs::exists(f.folder / "conf" / "desktop.json"));
}

}  // namespace
}  // namespace tuq::shell
