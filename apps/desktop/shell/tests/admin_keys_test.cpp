// The organisation's keys through the dispatcher: a new signing key and when
// it is kept, a sender's public key file, status changes, and switching to the
// key agent's new encryption key with the pending key's clearing rule.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "admin_fixture.hpp"
#include "tuq/app/helpers.hpp"
#include "tuq/app/prefs.hpp"
#include "tuq/client/keys/device_keys.hpp"
#include "tuq/client/keys/presence.hpp"
#include "tuq/core/key_file.hpp"
#include "tuq/crypto/keys.hpp"
#include "tuq/crypto/suite.hpp"
#include "tuq/protocol/wire/decode.hpp"

namespace tuq::shell {
namespace {

using testing::not_confirmed;

namespace fs = std::filesystem;
namespace wire = protocol::wire;
using testing::AdminFixture;
using testing::ui_error;

// Registering a key and changing its status are both a PUT to this path, so an empty request list
// for it means that no key was registered, retired or revoked.
constexpr std::string_view keys_path = "/v1/admin/orgs/acme/keys";
// Only a reference put in the preferences, with no keychain entry behind it. It lets a failed
// creation be seen to leave the chosen signing key alone, while the keychain count still covers
// the new key only.
constexpr std::string_view earlier_key = "keychain:acme/00112233445566778899aabbccddeeff";

// The count is taken under the credentials' own mutex and returned as a plain number, so a test
// can compare it with a later one without holding the lock.
std::size_t keychain_entries(AdminFixture& a) {
  std::lock_guard lock(a.f.keychain.credentials->mutex);
  return a.f.keychain.credentials->entries.size();
}

// Reads the running app's preferences. What reached the disk is a separate question, which the
// tests answer by loading the preferences file again.
std::optional<std::string> prefs_signing_key(AdminFixture& a) {
  return a.f.app->preferences.with([](const app::Prefs& prefs) { return prefs.signing_key; });
}

void set_prefs_signing_key(AdminFixture& a, std::string_view ref) {
  a.f.app->preferences.with([&](app::Prefs& prefs) { prefs.signing_key = std::string(ref); });
}

// The service registers the key, but its reply never arrives whole.
test::ScriptedReply lost_reply() {
  test::ScriptedReply reply = test::scripted(200, "");
  // Without this the reply would be a complete 200 with an empty body. Cut off, it has to be
  // reported as not answered, although a success status was on its way.
  reply.cut_off = true;
  return reply;
}

// Six outcomes of the same command, each on its own computer. A 400 or 409 proves that the service
// didn't take the key, so the secret key may go. After a 500, a success that can't be decoded or a
// lost reply the key may be registered, and deleting it could leave the organisation with a
// registered key nobody can sign with.
TEST(SigningKeyCommands, ANewKeyIsDeletedOnlyWhenTheServiceCertainlyRefusedIt) {
  // The part of the message that comes just before the key's id. The id is new on each run, so the
  // rest is put together after the call, from the keychain entry.
  const std::string unknown = " (whether the service registered key ";
  const struct {
    std::string_view name;
    std::optional<test::ScriptedReply> reply;  // none: the service's own route answers
    bool kept;
    // Compared whole when it ends in "}", otherwise only as a prefix. The refusals have fixed
    // texts and are compared whole; the other answers go on with a new key id, a port or a
    // transport message.
    std::string answer_start;
  } cases[] = {
      {"registered", std::nullopt, true, R"(ok {"key_ref":"keychain:acme/)"},
      {"refused", test::scripted(400, R"({"error":"invalid_request","detail":"no more keys"})"), false,
       ui_error("invalid", "no more keys")},
      {"refused without a body", test::scripted(409, ""), false, ui_error("other", "unexpected HTTP status 409")},
      {"server error", test::scripted(500, "oops"), true,
       R"(err {"answered":true,"deny_reason":null,"exit_code":3,"host":"127.0.0.1:)"},
      {"undecodable success", test::scripted(200, R"({"key_id":"zz"})"), true,
       R"(err {"deny_reason":null,"exit_code":2,"kind":"other","message":"invalid response: error decoding response body)" +
           unknown},
      {"lost reply", lost_reply(), true, R"(err {"answered":false,"deny_reason":null,)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so the keychain starts empty and the count after the call is
    // exactly 1 or 0.
    AdminFixture a;
    set_prefs_signing_key(a, earlier_key);
    // A scripted reply stands in for the service's own one. The "registered" case has none and
    // goes through the real route, which is why only that case looks into the registry.
    if (c.reply) a.service.script("PUT", std::string(keys_path), {*c.reply});
    // The organisation already has keys, so success is measured as one more than before.
    const std::size_t keys_before = a.service.admin().overview("acme")->keys.size();
    const std::string answer = a.call("create_signing_key");
    if (c.answer_start.ends_with('}')) {
      EXPECT_EQ(answer, c.answer_start);
    } else {
      EXPECT_TRUE(answer.starts_with(c.answer_start)) << answer;
    }
    EXPECT_EQ(keychain_entries(a), c.kept ? 1U : 0U) << answer;
    EXPECT_EQ(a.service.requests_to("PUT", keys_path).size(), 1U) << "never repeated";
    if (!c.reply) {
      // Registered, made the key for sending, and seen by the overview as this computer's.
      const auto keys = a.service.admin().overview("acme")->keys;
      // Stops here if nothing was added: the lines below take the last key in the list to be the
      // new one.
      ASSERT_EQ(keys.size(), keys_before + 1);
      EXPECT_EQ(keys.back().kind, crypto::KeyKind::Ed25519MlDsa87SlhDsa);
      EXPECT_EQ(keys.back().status, wire::KeyStatus::active);
      const std::string id = crypto::to_hex(keys.back().key_id);
      // The same id has to appear twice, after "keychain:acme/" in the reference and alone as the
      // key id, and it must be the id the service holds.
      EXPECT_EQ(answer, R"(ok {"key_ref":"keychain:acme/)" + id + R"(","key_id":")" + id + R"("})");
      EXPECT_EQ(prefs_signing_key(a), "keychain:acme/" + id);
      // Loaded from the file again, to show that the new reference would survive a restart and
      // isn't only in memory.
      EXPECT_EQ(app::load_prefs(app::prefs_path(a.f.app->paths.config)).signing_key, "keychain:acme/" + id);
      EXPECT_NE(a.call("admin_overview").find(R"("this_computer_key":")" + id + "\""), std::string::npos);
      continue;
    }
    // Holds for each failure, also where the new key is kept: a key that may not be registered
    // must not become the one this computer signs with.
    EXPECT_EQ(prefs_signing_key(a), earlier_key);
    // After a refusal the keychain is empty, so there is no entry to read a name from.
    if (!c.kept) continue;
    // The message names the key and where it is kept.
    std::string entry;
    {
      // The lock lasts only for this block. The name is copied out, and the checks below run
      // without holding the keychain.
      std::lock_guard lock(a.f.keychain.credentials->mutex);
      entry = a.f.keychain.credentials->entries.begin()->first;
    }
    // The key id is whatever follows the last slash of the entry's name, so the part before it may
    // change without breaking this test.
    const std::size_t slash = entry.rfind('/');
    ASSERT_NE(slash, std::string::npos) << entry;
    const std::string id = entry.substr(slash + 1);
    // Also covers the server error and the lost reply, whose expected starts stop well before this
    // text. The raw string has the delimiter x because its text begins with a parenthesis and a
    // quote, which would end a plain raw string at once.
    EXPECT_NE(answer.find(unknown + id + " is unknown: it is kept in this computer's keychain as keychain:acme/" + id +
                          R"x()","path":null)x"),
              std::string::npos)
        << answer;
  }
}

// The id is worked out from the key itself when the file is made, so an answer can be checked
// without trusting what the file says.
struct PublicKeyFile {
  fs::path path;
  std::string key_id;
};

// Writes only the public half; the secret key is dropped on return. Owner and kind are both part
// of the file name, so the two "acme" files of different kinds and the "globex" one can share a
// folder.
PublicKeyFile public_key_file(const fs::path& folder, std::string_view owner, crypto::KeyKind kind) {
  auto key = crypto::generate_signing_secret_key(kind, crypto::system_random());
  EXPECT_TRUE(key);
  // A reference into the generated key, which therefore has to live until the file is written.
  const crypto::SigningPublicKey& pub = key->public_key();
  const crypto::KeyId id = crypto::compute_signing_key_id(pub);
  const fs::path path = folder / (std::string(owner) + "-" + std::string(crypto::key_kind_name(kind)) + ".pub");
  auto written =
      core::write_key_file(path, core::key_file_type_for(kind, false), format::Identifier::parse(owner).value(), id,
                           crypto::encode_signing_public_key(pub));
  EXPECT_TRUE(written);
  return {path, crypto::to_hex(id.bytes)};
}

// The three refused files come first and the good one last, all on one fixture. The single PUT
// counted afterwards can then only be the good file's, as its answer is the only "ok".
TEST(SigningKeyCommands, ASendersPublicKeyFileIsRegisteredOnlyWhenItIsOursAndTuq2) {
  AdminFixture a;
  const PublicKeyFile ours = public_key_file(a.f.folder.path(), "acme", crypto::KeyKind::Ed25519MlDsa87SlhDsa);
  const PublicKeyFile theirs = public_key_file(a.f.folder.path(), "globex", crypto::KeyKind::Ed25519MlDsa87SlhDsa);
  const PublicKeyFile older = public_key_file(a.f.folder.path(), "acme", crypto::KeyKind::Ed25519MlDsa65);
  const fs::path missing = a.f.folder / "none.pub";
  const struct {
    fs::path file;
    std::string expected;  // the whole answer, or its start when it does not end in "}"
  } cases[] = {
      {theirs.path,
       ui_error("config", "configuration error: " + theirs.path.string() + " belongs to globex, not acme")},
      {older.path, ui_error("config",
                            "configuration error: only TUQ-2 signing keys (Ed25519 + ML-DSA-87 + SLH-DSA) can be "
                            "registered for new files: create one with `tuq keygen --kind sign`")},
      {missing, R"(err {"deny_reason":null,"exit_code":2,"kind":"config","message":"configuration error: loading )" +
                    missing.string() + ": "},
      {ours.path, R"(ok {"key_id":")" + ours.key_id + R"(","kind":")" +
                      std::string(crypto::key_kind_name(crypto::KeyKind::Ed25519MlDsa87SlhDsa)) + R"(",)"},
  };
  for (const auto& c : cases) {
    // One file for one dialog. After the loop nothing more is lined up, so the extra call at the
    // end finds its dialog closed without a choice.
    a.f.dialogs.choose_next(c.file);
    const std::string answer = a.call("register_signing_public");
    if (c.expected.ends_with('}')) {
      EXPECT_EQ(answer, c.expected);
    } else {
      EXPECT_TRUE(answer.starts_with(c.expected)) << answer;
    }
  }
  const auto shown = a.f.dialogs.shown();
  // Each case opened its dialog, including those refused later: the file is judged after it is
  // chosen. The count is asserted before the last entry is used.
  ASSERT_EQ(shown.size(), 4U);
  EXPECT_EQ(shown.back().kind, "open_file");
  EXPECT_EQ(shown.back().request.title, "Choose a sender's public signing key");
  EXPECT_EQ(a.service.requests_to("PUT", keys_path).size(), 1U);
  const auto keys = a.service.admin().overview("acme")->keys;
  EXPECT_TRUE(std::ranges::any_of(keys, [&](const wire::KeyDetail& key) {
    return crypto::to_hex(key.key_id) == ours.key_id && key.status == wire::KeyStatus::active;
  }));

  // A closed dialog sends nothing.
  EXPECT_EQ(a.call("register_signing_public"), "ok null");
  // Still the one request from the loop, so the closed dialog added none.
  EXPECT_EQ(a.service.requests_to("PUT", keys_path).size(), 1U);
}

// The cases build on each other: the same key is first retired and then revoked, which shows that
// a retired key can still be revoked. An unknown id and the status "active" are turned down before
// anything is sent.
TEST(SigningKeyCommands, AListedKeyIsRetiredOrRevokedNeverActivated) {
  AdminFixture a;
  const auto keys = a.service.admin().overview("acme")->keys;
  // The test addresses both keys by position: the second is changed, the first must stay as it is.
  ASSERT_EQ(keys.size(), 2U);
  const std::string id = crypto::to_hex(keys[1].key_id);
  // The id in capitals, sent below with a space on either side. The answer must still carry the
  // lower-case id, so the command has to ignore both differences when it looks for the key.
  std::string shouted = id;
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string changed = R"(ok {"key_id":")" + id + R"(","kind":")";
  // An id that isn't found is repeated exactly as typed. That is why the first message has double
  // spaces around it and keeps its capitals.
  const struct {
    std::string args;
    std::string expected;  // the whole answer, or its start when it does not end in "}"
  } cases[] = {
      {R"({"keyId":" 00112233445566778899AABBCCDDEEFF ","status":"retired"})",
       ui_error("config", "configuration error: no key  00112233445566778899AABBCCDDEEFF  in the registry")},
      {R"({"keyId":")" + id + R"(","status":"active"})",
       ui_error("config", "configuration error: keys are activated by registering them")},
      {R"({"keyId":" )" + shouted + R"( ","status":"retired"})", changed},
      {R"({"keyId":")" + id + R"(","status":"revoked"})", changed},
  };
  for (const auto& c : cases) {
    const std::string answer = a.call("set_key_status", c.args);
    if (c.expected.ends_with('}')) {
      EXPECT_EQ(answer, c.expected);
    } else {
      EXPECT_TRUE(answer.starts_with(c.expected)) << answer;
    }
  }
  const auto after = a.service.admin().overview("acme")->keys;
  EXPECT_EQ(after[1].status, wire::KeyStatus::revoked);
  EXPECT_EQ(after[0].status, wire::KeyStatus::active);
  const auto puts = a.service.requests_to("PUT", keys_path);
  // Four calls but two requests, in the order of the last two cases.
  ASSERT_EQ(puts.size(), 2U);
  EXPECT_NE(puts[0].body.find(R"("status":"retired")"), std::string::npos) << puts[0].body;
  EXPECT_NE(puts[1].body.find(R"("status":"revoked")"), std::string::npos) << puts[1].body;
}

// ---- the key agent's new encryption key ----

struct ActivationFixture : AdminFixture {
  // Real key files in the fixture's folder. The base class is complete before this member is set,
  // so the folder exists by then; the constructor body runs afterwards and can store the finished
  // value in the preferences.
  client::ExportedKemKey pending = [this] {
    auto written = client::write_agent_kem_key_files("acme", f.folder.path());
    EXPECT_TRUE(written);
    return *written;
  }();
  ActivationFixture() { keep_pending(pending); }
  // Replaces whatever key was pending in the app, while the fixture's own "pending" member stays
  // as it was. Tests use this to put an older kind or a newer export in its place.
  void keep_pending(const client::ExportedKemKey& key) {
    f.app->preferences.with([&](app::Prefs& prefs) { prefs.pending_encryption_key = key; });
  }
  // The lambda names its return type because its two returns, an empty optional and a string,
  // would not agree on one by themselves.
  std::optional<std::string> pending_id() {
    return f.app->preferences.with([](const app::Prefs& prefs) -> std::optional<std::string> {
      if (!prefs.pending_encryption_key) return std::nullopt;
      return prefs.pending_encryption_key->key_id;
    });
  }
  // The key agent doesn't have the pending key until this is called. The key comes from the public
  // file, so call it while that file is still the original.
  void agent_holds_it() { agent.add_key(core::load_kem_public_file(pending.public_file).value().key); }
  // The public key made here, as it was kept.
  crypto::KemPublicKey pending_key() const {
    // Parsed from the bytes kept with the pending key and not from the file, so it gives the
    // original key even after a test has overwritten the file.
    return crypto::parse_kem_public_key(crypto::KeyKind::MlKem1024P384, pending.public_key).value();
  }
};

// Two conditions are tried in turn with the same pending key: first an agent that lacks it, then
// no agent at all. Neither failure may cost the user the pending key, since activating again
// depends on it.
TEST(EncryptionKeyActivation, TheAgentMustHoldTheKeyBeforeItIsRegistered) {
  ActivationFixture a;
  EXPECT_EQ(
      a.call("activate_encryption_key"),
      ui_error("config", "configuration error: the key agent doesn't have key " + a.pending.key_id + " yet: install " +
                             a.pending.secret_file.string() + " on the agent server, restart it, then activate again"));
  EXPECT_TRUE(a.service.requests_to("PUT", keys_path).empty());
  EXPECT_EQ(a.pending_id(), a.pending.key_id);

  ASSERT_EQ(a.call("update_org", R"({"form":{"remove_key_agent":true}})"), "ok null");
  EXPECT_EQ(a.call("activate_encryption_key"),
            ui_error("config", "configuration error: set the key agent URL before activating an encryption key"));
  EXPECT_TRUE(a.service.requests_to("PUT", keys_path).empty());
  EXPECT_EQ(a.pending_id(), a.pending.key_id);
}

// An encryption key of the older kinds is never activated, even when the key
// agent holds it: nothing is registered and the key stays pending.
TEST(EncryptionKeyActivation, OnlyATuq2KeyIsActivated) {
  const struct {
    std::string_view name;
    crypto::KeyKind kind;
  } cases[] = {{"x25519", crypto::KeyKind::X25519}, {"xwing", crypto::KeyKind::XWing}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ActivationFixture a;
    const crypto::KemSecretKey key = crypto::generate_kem_secret_key(c.kind, crypto::system_random()).value();
    const fs::path base = a.f.folder / ("acme-" + std::string(c.name));
    ASSERT_TRUE(core::export_kem_key_files(base, format::Identifier::parse("acme").value(), key));
    // Only the id and the two paths are set. The other fields keep their defaults, and the answer
    // must still be about the key's kind.
    const client::ExportedKemKey older{.key_id = crypto::compute_kem_key_id(key.public_key()).hex(),
                                       .secret_file = base.string() + ".kem.key",
                                       .public_file = base.string() + ".kem.pub"};
    a.keep_pending(older);
    // With the key on the agent, a missing key can't be the reason for the refusal.
    a.agent.add_key(key.public_key());
    EXPECT_EQ(a.call("activate_encryption_key"),
              ui_error("config", "configuration error: only TUQ-2 (MLKEM1024-P384) encryption keys can be activated"));
    EXPECT_TRUE(a.service.requests_to("PUT", keys_path).empty());
    EXPECT_EQ(a.pending_id(), older.key_id);
  }
}

// The public file is read again when the key is activated: whatever stands
// there now must be the key this computer made and showed. Another pair put
// in its place (which the agent may even hold) is refused and nothing is
// registered; a file that is no key at all can't be read; the same key
// written anew is the key made here.
TEST(EncryptionKeyActivation, OnlyTheKeyMadeHereIsActivatedWhateverTheFileHoldsNow) {
  // Removes the old file and writes a new one with the owner "acme" and the id that belongs to the
  // given key, so the result is a consistent key file whichever key it holds. False tells the case
  // that its setup failed.
  const auto write_public = [](const fs::path& path, const crypto::KemPublicKey& key) {
    fs::remove(path);
    return core::write_key_file(path, core::KeyFileType::MaxKemPublic, format::Identifier::parse("acme").value(),
                                crypto::compute_kem_key_id(key), crypto::encode_kem_public_key(key))
        .has_value();
  };
  struct Case {
    const char* name;
    // Puts something in the public file's place; gives the key the agent holds.
    std::function<std::optional<crypto::KemPublicKey>(ActivationFixture&)> replace;
    const char* outcome;  // "refused", "unreadable" or "activated"
  };
  const Case cases[] = {
      {"another user's pair",
       [&](ActivationFixture& a) -> std::optional<crypto::KemPublicKey> {
         // Same kind and same owner as the pending key, so nothing but the key itself can give the
         // swap away.
         const crypto::KemSecretKey other =
             crypto::generate_kem_secret_key(crypto::KeyKind::MlKem1024P384, crypto::system_random()).value();
         if (!write_public(a.pending.public_file, other.public_key())) return std::nullopt;
         return other.public_key();
       },
       "refused"},
      {"garbage",
       [](ActivationFixture& a) -> std::optional<crypto::KemPublicKey> {
         // The stream is a temporary and closes at the end of this statement, so the text is in
         // the file before the activation reads it. The agent gets the real key, which leaves the
         // file as the only obstacle.
         std::ofstream(a.pending.public_file, std::ios::trunc) << "not a key file\n";
         return a.pending_key();
       },
       "unreadable"},
      {"the same key's other copy",
       [&](ActivationFixture& a) -> std::optional<crypto::KemPublicKey> {
         const crypto::KemPublicKey same = a.pending_key();
         if (!write_public(a.pending.public_file, same)) return std::nullopt;
         return same;
       },
       "activated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActivationFixture a;
    const crypto::KemPublicKey made = a.pending_key();
    const auto held = c.replace(a);
    // An empty result means that the file could not be replaced, and the case would then prove
    // nothing.
    ASSERT_TRUE(held);
    a.agent.add_key(*held);
    const std::string answer = a.call("activate_encryption_key");
    const std::string outcome = c.outcome;
    if (outcome == "activated") {
      EXPECT_TRUE(answer.starts_with(R"(ok {"key_id":")" + a.pending.key_id)) << answer;
      EXPECT_EQ(a.pending_id(), std::nullopt);
      continue;
    }
    if (outcome == "refused") {
      // This message shows the bare file name and only the day the key was made, the first ten
      // characters of the formatted time. The unreadable case below shows the full path instead.
      const std::string name = a.pending.public_file.filename().string();
      EXPECT_EQ(answer,
                ui_error("other", "The file " + name + " isn't the key made on " +
                                      app::format_utc_time(a.pending.made_at).substr(0, 10) + ": make a new key"));
    } else {
      EXPECT_TRUE(answer.find("configuration error: loading " + a.pending.public_file.string() + ": ") !=
                  std::string::npos)
          << answer;
    }
    EXPECT_TRUE(a.service.requests_to("PUT", keys_path).empty()) << "nothing is registered";
    // The overview is held first: a range over a member of the temporary it
    // comes in would outlive it.
    const auto keys = a.service.admin().overview("acme")->keys;
    // In the garbage case the held key is the pending one, so this also shows that the key made
    // here wasn't registered from its kept bytes.
    for (const wire::KeyDetail& key : keys)
      EXPECT_NE(crypto::to_hex(key.key_id), crypto::compute_kem_key_id(*held).hex());
    EXPECT_EQ(a.pending_id(), a.pending.key_id);
    EXPECT_EQ(crypto::compute_kem_key_id(made).hex(), a.pending.key_id);
  }
}

// One PUT registers the new key and a second retires the one older encryption key. In this order
// the organisation always has an active encryption key, even if the work stops between the two.
TEST(EncryptionKeyActivation, TheNewKeyIsActiveTheOldOnesRetiredAndThePendingKeyForgotten) {
  ActivationFixture a;
  a.agent_holds_it();
  const std::string answer = a.call("activate_encryption_key");
  EXPECT_TRUE(answer.starts_with(R"(ok {"key_id":")" + a.pending.key_id + R"(","kind":"mlkem1024-p384",)")) << answer;
  const auto puts = a.service.requests_to("PUT", keys_path);
  ASSERT_EQ(puts.size(), 2U);
  EXPECT_NE(puts[0].body.find(R"("status":"active")"), std::string::npos);
  EXPECT_NE(puts[1].body.find(R"("status":"retired")"), std::string::npos);
  const auto keys = a.service.admin().overview("acme")->keys;
  for (const wire::KeyDetail& key : keys) {
    if (!crypto::is_kem_kind(key.kind)) {
      EXPECT_EQ(key.status, wire::KeyStatus::active) << "signing keys are left alone";
      continue;
    }
    EXPECT_EQ(key.status,
              crypto::to_hex(key.key_id) == a.pending.key_id ? wire::KeyStatus::active : wire::KeyStatus::retired);
  }
  EXPECT_EQ(a.pending_id(), std::nullopt);
  // Gone from the file as well, or the finished key would be pending again after a restart.
  EXPECT_FALSE(app::load_prefs(app::prefs_path(a.f.app->paths.config)).pending_encryption_key);
}

// Two runs on one fixture. The first breaks off between registering and retiring; the second
// succeeds, but meets a pending key that was exchanged in the meantime.
TEST(EncryptionKeyActivation, AFailedRetirementKeepsThePendingKeyAndANewerPendingKeyStays) {
  ActivationFixture a;
  a.agent_holds_it();
  // The registration passes, the retirement is refused: the new key stays pending for a rerun.
  const crypto::KemPublicKey key = core::load_kem_public_file(a.pending.public_file).value().key;
  // The scripted success replaces the service's own reply, so it needs a body that decodes as the
  // entry of just this key. Otherwise the run would already fail at the registration.
  const wire::KeyEntry registered{crypto::compute_kem_key_id(key).bytes, key.kind(), crypto::encode_kem_public_key(key),
                                  wire::KeyStatus::active};
  // Used in order: the 200 answers the registration, the 403 the retirement that follows.
  a.service.script("PUT", std::string(keys_path),
                   {test::scripted(200, wire::write_key_entry(registered).value()),
                    test::scripted(403, R"({"error":"not_authorized","detail":"not now"})")});
  EXPECT_EQ(a.call("activate_encryption_key"), ui_error("invalid", "not now"));
  EXPECT_EQ(a.pending_id(), a.pending.key_id);

  // Another export while the activation waits for the service: that newer key
  // stays pending. The overview is held back until the export is done.
  fs::create_directories(a.f.folder / "newer");
  // A folder of its own, so that this export for the same organisation doesn't meet the files of
  // the first one.
  auto newer = client::write_agent_kem_key_files("acme", a.f.folder / "newer");
  ASSERT_TRUE(newer);
  const std::string overview_path = "/v1/admin/orgs/acme";
  // The exporter waits for a GET in the recorded requests. One left from the first run would end
  // that wait before the second activation had begun.
  a.service.clear_requests();
  // The one-second delay is the window for the exchange: the exporter looks every 5 milliseconds,
  // so it sees the request and stores the newer key long before the activation gets its overview.
  a.service.script(
      "GET", overview_path,
      {test::scripted(200, json::encode(*a.service.admin().overview("acme")).value(), std::chrono::seconds(1))});
  // The stop token is the way out if the GET never comes; the loop would otherwise run for ever
  // and the join below would hang the test.
  std::jthread exporter([&](std::stop_token stop) {
    while (!stop.stop_requested() && a.service.requests_to("GET", overview_path).empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    a.keep_pending(*newer);
  });
  const std::string answer = a.call("activate_encryption_key");
  exporter.request_stop();
  // The pending key may be read only after this, when the exporter has surely stored the newer
  // one.
  exporter.join();
  EXPECT_TRUE(answer.starts_with(R"(ok {"key_id":")" + a.pending.key_id)) << answer;
  // The activated key was no longer the pending one at the end, so a successful activation may
  // clear only its own key and not whatever is pending by then.
  EXPECT_EQ(a.pending_id(), newer->key_id);
}

// Each key change asks for a fresh confirmation, and a refusal changes nothing.
TEST(AdminKeyPresence, EveryKeyChangeAsksAndARefusalSendsNothing) {
  ActivationFixture a;
  a.agent_holds_it();
  a.f.ask_presence_in_development();
  using Prompt = client::testing::FakePresencePrompt::Answer;
  const std::string id = crypto::to_hex(a.service.admin().overview("acme")->keys[1].key_id);
  // Taken before the commands, so the check at the end would notice a signing key created ahead of
  // the confirmation.
  const std::size_t entries = keychain_entries(a);
  const struct {
    std::string command;
    std::string args;
    std::string reason;
  } cases[] = {
      {"create_signing_key", "{}", "create your organization's signing key"},
      {"set_key_status", R"({"keyId":")" + id + R"(","status":"retired"})", "retire or revoke an organization key"},
      {"activate_encryption_key", "{}", "switch your organization's encryption key"},
  };
  std::vector<std::string> reasons;
  for (const auto& c : cases) {
    // A confirmation a moment ago does not count for a key change.
    a.f.prompt->answer_with(Prompt::Yes);
    // Waits for the "yes" to be given, so a confirmed presence is as recent as it can be when the
    // command runs.
    ASSERT_TRUE(client::require_presence(a.f.app->presence_lock, client::presence_reasons::open_file).get());
    a.f.prompt->answer_with(Prompt::No);
    // Counted after the "yes", so that prompt isn't taken for the command's own.
    const std::size_t before = a.f.prompt->reasons().size();
    EXPECT_EQ(a.call(c.command, c.args), not_confirmed) << c.command;
    const auto asked = a.f.prompt->reasons();
    // Had the earlier confirmation been reused, the count would not have grown. Exactly one more
    // also rules out asking twice.
    ASSERT_EQ(asked.size(), before + 1) << c.command;
    EXPECT_EQ(asked.back(), c.reason);
  }
  // Checked once after the three commands: none of them reached the service, and the lines below
  // show the keychain, the listed key and the pending key unchanged.
  EXPECT_TRUE(a.service.requests_to("PUT", keys_path).empty());
  EXPECT_EQ(keychain_entries(a), entries);
  EXPECT_EQ(a.service.admin().overview("acme")->keys[1].status, wire::KeyStatus::active);
  EXPECT_EQ(a.pending_id(), a.pending.key_id);
}

}  // namespace
}  // namespace tuq::shell
