// The company commands through the dispatcher, as the interface calls them,
// against the loopback service, the recipient's key agent and a test identity
// provider: setup checked and saved, a file sent to an organisation and
// opened by it, a file's status, a recipient's entry, revoking, the update
// commands' wiring, and the argument errors of all of them.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>

#include "oidc/test_identity_provider.hpp"
#include "shell_fixture.hpp"
#include "tuq/app/prefs.hpp"
#include "tuq/client/keys/key_ref.hpp"
#include "tuq/client/open/file_status.hpp"
#include "tuq/client/service/session_file.hpp"
#include "tuq/client/setup/config_file.hpp"
#include "tuq/core/pack.hpp"
#include "tuq/protocol/signed_request.hpp"
#include "view_sender.hpp"

namespace tuq::shell {
namespace {

using testing::quoted;

using testing::read_text;

namespace fs = std::filesystem;

// The wording that a send and a status both report for these files; packed() uses suite 4, for
// which the status gives this text.
constexpr std::string_view maximum_protection = "maximum (ML-KEM-1024 + P-384, Ed25519 + ML-DSA-87 + SLH-DSA, SHA-512)";

// The JSON of an "ok ..." or "err ..." answer line.
json::Value answer_json(const std::string& line) {
  // The JSON is what follows the first space. A line without one is parsed as empty text, which is
  // no JSON value, so the failure is recorded with the whole line. The empty value returned then
  // lets the caller fail on its own checks and not on an empty optional.
  const std::size_t space = line.find(' ');
  auto value = json::parse_value(space == std::string::npos ? "" : std::string_view(line).substr(space + 1));
  EXPECT_TRUE(value) << line;
  return value ? std::move(*value) : json::Value{};
}

// A missing member and one that is not a string both give "<key missing>". Comparisons then fail
// with a readable text, and a test can also expect the absence of a member, as the status cases do
// with "<damaged missing>".
std::string text_of(const json::Value& value, std::string_view key) {
  const json::Value* member = value.find(key);
  return member && member->as_string() ? *member->as_string() : "<" + std::string(key) + " missing>";
}

// Builds the complete error line for errors without a deny reason or a path. The exit code follows
// from the kind: 3 for "unavailable", 1 for the five refusals and 2 for the rest, so "config"
// gives 2 and "file_changed" gives 1. Errors with further members are written out where they are
// expected.
std::string error_line(std::string_view kind, std::string_view message) {
  const bool refusal =
      kind == "rejected" || kind == "not_recipient" || kind == "expired" || kind == "denied" || kind == "file_changed";
  return R"(err {"deny_reason":null,"exit_code":)" +
         std::string(kind == "unavailable" ? "3"
                     : refusal             ? "1"
                                           : "2") +
         R"(,"kind":")" + std::string(kind) + R"(","message":)" + json_quote(message) + R"(,"path":null})";
}

// Makes the folders above the file first and replaces a file that is already there.
void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Each test gets its own loopback service, key agent and identity provider. Three organisations
// are registered: one that sends, one that can receive through the agent, and one without an
// agent, which therefore cannot receive.
class CompanyCommands : public ::testing::Test {
 protected:
  CompanyCommands() {
    // The agent's address has to be in acme's record before the record is registered, since the
    // service tells from it whether acme can receive.
    acme.record.key_agent_url = agent.base_url();
    service.add_org(sender);
    service.add_org(acme);
    service.add_org(no_agent);
    // The tokens themselves are the identity provider's tests' concern.
    const auto any_token = [](std::string_view) { return true; };
    const auto any_release = [](const std::string&, crypto::ByteView, crypto::ByteView) { return true; };
    service.set_bearer_check(any_token);
    service.set_release_token_check(any_release);
    agent.set_bearer_check(any_token);
    agent.set_release_token_check(any_release);
  }

  // Gives the configuration that a finished setup for the organisation would have, with the
  // loopback addresses and the test registry's key. `dev` is what lets an open name a devUser and
  // a revoke go ahead without a confirmation; tests of the other behaviour use a configuration
  // without it.
  client::ClientConfig config_for(const std::string& org_id) const {
    client::ClientConfig config;
    config.service_url = service.base_url();
    config.registry_key = test::test_registry_fingerprint().hex();
    config.registry_public = crypto::to_hex(service.registry_public_key().encoded());
    config.org_id = org_id;
    config.idp_issuer = idp.issuer();
    config.idp_client_id = "tuq-desktop";
    config.dev = true;
    return config;
  }

  // The sender's registered signing key, put in the sending fixture's keychain.
  std::string sender_key_ref(testing::ShellFixture& fixture) {
    // The key goes into the fixture's own keychain and is the one the registry knows for
    // sender-co. The text returned is what a send takes as "signing_key", and its last part after
    // "/" is the key id.
    auto stored = client::store_signing_key_in_keychain(*fixture.keychain.keychain, "sender-co", *sender.signing_key);
    EXPECT_TRUE(stored) << stored.error().message();
    return client::keychain_key_ref_text(stored->organisation, stored->key_id);
  }

  // The blanks around recipient, policy and key reference are deliberate: a send built here
  // succeeds only if they are trimmed. `extra` is put inside the "req" object, so it has to begin
  // with a comma.
  std::string send_request(const fs::path& input, const std::string& key_ref, std::string extra = "") const {
    return R"({"req":{"input":)" + quoted(input) + R"(,"recipient":" acme ","policy":" default ","signing_key":)" +
           json_quote(" " + key_ref + " ") + extra + "}}";
  }

  // A file from the sender to acme packed with the header's choices.
  fs::path packed(const fs::path& path, std::optional<std::int64_t> expires_at) {
    // Suite 4 is used, and the creation time lies two minutes back. That leaves room for an expiry
    // that has passed but still comes after the creation, such as now - 5.
    core::PackRequest request = test::test_pack_request(sender, acme, 4);
    request.created_at = protocol::unix_seconds_now() - 120;
    request.expires_at = expires_at;
    // The size in the manifest, 4, is the length of "note", the content written on the next line;
    // the two have to be changed together.
    request.manifest = core::make_single_file_manifest("note.txt", 4);
    test::write_test_file(request, "note", path);
    return path;
  }

  // Writes a session file directly, valid for an hour, in place of a real sign-in. Its token is
  // the one the revoke test looks for in the authorization header. The organisation appears in the
  // failure message alone. A failed ASSERT leaves this function but not the test that called it.
  void sign_in(testing::ShellFixture& fixture, const std::string& org_id) const {
    auto saved = client::save_session(fixture.app->paths.session, client::Session{"admin-token", idp.issuer(), "alice",
                                                                                  protocol::unix_seconds_now() + 3600});
    ASSERT_TRUE(saved) << org_id << ": " << saved.error().message();
  }

  test::TestService service;
  test::TestOrg sender = test::test_org("sender-co");
  test::TestOrg acme = test::test_org("acme");
  test::TestOrg no_agent = test::test_org("no-agent");
  // Built from acme, so it has to be declared after it: members are constructed in the order of
  // their declaration.
  test::TestKeyAgent agent{acme};
  oidc::test::TestIdentityProvider idp;
};

// ---- setup ----

TEST_F(CompanyCommands, SetupIsCheckedThenSavedAndLoaded) {
  // Starts without a configuration, which is the state the setup commands are made for.
  testing::ShellFixture f;
  std::string fingerprint = test::test_registry_fingerprint().hex();
  std::string upper = fingerprint;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, and char may be signed.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The service address and the client id carry blanks in each form built here, while the expected
  // summary holds the address without them, so trimming is checked along the way.
  const auto form = [&](std::string_view key, std::string_view org) {
    return R"({"service_url":)" + json_quote(" " + service.base_url() + " ") + R"(,"registry_key":)" + json_quote(key) +
           R"(,"org_id":)" + json_quote(org) + R"(,"idp_client_id":" tuq-desktop ","dev":true})";
  };
  const auto summary = [&](const test::TestOrg& org, bool can_receive) {
    return R"(ok {"service_id":"tuq-test-service","service_url":)" + json_quote(service.base_url()) + R"(,"org_id":)" +
           json_quote(org.record.org_id) + R"(,"org_display_name":)" + json_quote(org.record.display_name) +
           R"(,"idp_issuer":)" + json_quote(org.record.idp_issuer) + R"(,"can_receive":)" +
           (can_receive ? "true" : "false") + "}";
  };
  // Changing one digit keeps the text at 64 hex characters, so the form is refused for not
  // matching the service's key and not for its format.
  std::string other_fingerprint = fingerprint;
  other_fingerprint[0] = other_fingerprint[0] == '0' ? '1' : '0';

  struct Case {
    std::string name, form, answer;
  };
  // The fingerprint's format is checked before the other fields: the form with blanks alone is
  // refused for it and not for its address. Cutting off one digit leaves 63 characters, which
  // gives the same message.
  const std::vector<Case> cases{
      {"blanks and upper case", form(" " + upper + " ", " acme "), summary(acme, true)},
      {"no key agent", form(fingerprint, "no-agent"), summary(no_agent, false)},
      {"fingerprint of another key", form(other_fingerprint, "acme"),
       error_line("other",
                  "checking the service's registry key: invalid response: the service's registry key "
                  "does not match the pinned fingerprint")},
      {"fingerprint too short", form(fingerprint.substr(1), "acme"),
       error_line("config", "configuration error: the registry key fingerprint must be 64 hex characters")},
      {"all blank", R"({"service_url":" ","registry_key":" ","org_id":" ","idp_client_id":" "})",
       error_line("config", "configuration error: the registry key fingerprint must be 64 hex characters")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f.call("setup_verify", "main", R"({"form":)" + c.form + "}"), c.answer) << c.name;
  }
  // Checking writes nothing.
  EXPECT_FALSE(fs::exists(f.config_path));

  // A failed save writes nothing either.
  EXPECT_EQ(f.call("setup_save", "main", R"({"form":)" + form(other_fingerprint, "acme") + R"(,"replace":true})"),
            cases[2].answer);
  EXPECT_FALSE(fs::exists(f.config_path));

  EXPECT_EQ(f.call("setup_save", "main", R"({"form":)" + form(" " + upper + " ", " acme ") + R"(,"replace":false})"),
            summary(acme, true));
  // The file has to hold the tidied values: the fingerprint in lower case and the organisation
  // without blanks. The issuer is not in the form at all and comes from the organisation's
  // registry record, and the group claim gets the value "groups".
  auto saved = client::load_config(f.config_path);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->registry_key, fingerprint);
  EXPECT_EQ(saved->org_id, "acme");
  EXPECT_EQ(saved->idp_issuer, acme.record.idp_issuer);
  EXPECT_EQ(saved->group_claim, "groups");
  EXPECT_TRUE(saved->dev);
  // The running program takes over the saved configuration at once: "state" names the new
  // organisation without a restart.
  EXPECT_EQ(text_of(answer_json(f.call("state", "main")), "org_id"), "acme");

  // Once there is a configuration, only a save that says so replaces it.
  EXPECT_EQ(
      f.call("setup_save", "main", R"({"form":)" + form(fingerprint, "no-agent") + R"(,"replace":false})"),
      error_line("config", "configuration error: " + f.config_path.string() + " exists (use --force to replace it)"));
  // The refusal has to leave the earlier configuration as it was, so the file is read again. It
  // still says acme until the save with "replace" set to true.
  EXPECT_EQ(client::load_config(f.config_path)->org_id, "acme");
  EXPECT_EQ(f.call("setup_save", "main", R"({"form":)" + form(fingerprint, "no-agent") + R"(,"replace":true})"),
            summary(no_agent, false));
  EXPECT_EQ(client::load_config(f.config_path)->org_id, "no-agent");
  EXPECT_EQ(text_of(answer_json(f.call("state", "main")), "org_id"), "no-agent");

  // A folder where the file belongs counts as existing.
  testing::ShellFixture g;
  fs::create_directories(g.config_path);
  EXPECT_EQ(
      g.call("setup_save", "main", R"({"form":)" + form(fingerprint, "acme") + R"(,"replace":false})"),
      error_line("config", "configuration error: " + g.config_path.string() + " exists (use --force to replace it)"));
}

// ---- sending and opening ----

TEST_F(CompanyCommands, SendToAnOrganisationAndOpenAsIt) {
  // Sender and recipient each have their own fixture, with its own folder, configuration and
  // preferences. What they share is the service and the agent, so the file is all that passes from
  // one to the other.
  testing::ShellFixture sending{config_for("sender-co")};
  const std::string key_ref = sender_key_ref(sending);
  const fs::path input = sending.folder / "in" / "report.txt";
  write_text(input, "quarterly numbers");

  // A description of blanks counts as none, and the classification is trimmed. Neither is in the
  // send's answer; they are seen when the file is opened further down, as null and "internal".
  const std::string sent = sending.call(
      "send", "main", send_request(input, key_ref, R"(,"description":"  ","classification":" internal ")"));
  ASSERT_TRUE(sent.starts_with("ok ")) << sent;
  const json::Value result = answer_json(sent);
  // Without an "output" the protected file is put beside the input with the extension exchanged,
  // so report.txt gives report.tuq.
  const fs::path file = sending.folder / "in" / "report.tuq";
  const std::string artifact_id = text_of(result, "artifact_id");
  const std::string key_id = key_ref.substr(key_ref.rfind('/') + 1);
  // The whole line is compared, which also pins the order of the members and that there are no
  // others. The artifact id is not known beforehand, so it is taken from the answer itself and
  // checked by its length of 32 below.
  EXPECT_EQ(sent, R"(ok {"path":)" + quoted(file) + R"(,"artifact_id":")" + artifact_id +
                      R"(","sender_org":"sender-co","recipient_org":"acme","service_id":"tuq-test-service",)"
                      R"("policy":"default","expires_at":null,"signing_key_id":")" +
                      key_id + R"(","registered":false,"protection":)" + json_quote(maximum_protection) + "}");
  EXPECT_EQ(artifact_id.size(), 32u);
  EXPECT_TRUE(sending.app->produced_files.with([&](const app::ProducedFiles& p) { return p.contains(file); }));
  // A successful send remembers the recipient, the key reference and the policy, all trimmed. They
  // are checked in memory here and, for the recipient, in the file afterwards, since each could be
  // right without the other.
  const app::Prefs prefs = sending.app->preferences.with([](const app::Prefs& p) { return p; });
  EXPECT_EQ(prefs.recent_recipients, std::vector<std::string>{"acme"});
  EXPECT_EQ(prefs.signing_key, key_ref);
  EXPECT_EQ(prefs.last_policy, "default");
  auto stored = app::load_prefs(app::prefs_path(sending.config_path));
  EXPECT_EQ(stored.recent_recipients, std::vector<std::string>{"acme"});

  // The recipient sees it is for them, and opens it as its development user.
  testing::ShellFixture receiving{config_for("acme")};
  const json::Value status = answer_json(receiving.call("status", "main", R"({"path":)" + quoted(file) + "}"));
  EXPECT_EQ(text_of(status, "artifact_id"), artifact_id);
  EXPECT_EQ(text_of(status, "my_org"), "acme");
  EXPECT_EQ(*status.find("for_you"), json::Value(true));

  // The folder does not exist yet; opening the file has to make it.
  const fs::path out = receiving.folder / "out";
  const std::string opened = receiving.call("open", "main",
                                            R"({"path":)" + quoted(file) + R"(,"artifactId":")" + artifact_id +
                                                R"(","outputDir":)" + quoted(out) + R"(,"devUser":"  bob  "})");
  // The size, 17, is the length of "quarterly numbers". The name comes from the file that was
  // packed and not from report.tuq.
  EXPECT_EQ(opened, R"(ok {"path":)" + quoted(out / "report.txt") +
                        R"(,"name":"report.txt","is_folder":false,)"
                        R"("size":17,"sender_org":"sender-co","artifact_id":")" +
                        artifact_id + R"(","classification":"internal","description":null,"can_open":true})");
  EXPECT_EQ(read_text(out / "report.txt"), "quarterly numbers");
  // Progress is sent as events beside the answer, and the first has to be the verifying step. The
  // list is checked for being empty first, because front() on an empty vector is undefined.
  const std::vector<std::string> events = receiving.events.taken();
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.front().starts_with(R"(open-progress {"step":"verifying",)")) << events.front();
  EXPECT_TRUE(
      receiving.app->produced_files.with([&](const app::ProducedFiles& p) { return p.contains(out / "report.txt"); }));
  // A company open names no file locally.
  EXPECT_FALSE(app::local_file_name(*receiving.app, artifact_id));
  // Again into the same folder: the output is not replaced.
  const json::Value again =
      answer_json(receiving.call("open", "main",
                                 R"({"path":)" + quoted(file) + R"(,"artifactId":")" + artifact_id +
                                     R"(","outputDir":)" + quoted(out) + R"(,"devUser":"bob"})"));
  EXPECT_EQ(text_of(again, "kind"), "output_exists");
  EXPECT_EQ(read_text(out / "report.txt"), "quarterly numbers");
}

// What is opened must not be readable or replaceable by another user of the
// computer: an output folder that another user owns or can write to is
// refused before any service is asked for a key, and nothing is written
// there; the person's own link to a private folder is followed.
TEST_F(CompanyCommands, AnOutputFolderOtherUsersCanReachIsRefusedBeforeAnyoneIsAsked) {
  testing::ShellFixture receiving{config_for("acme")};
  const fs::path file = packed(receiving.folder / "note.tuq", std::nullopt);
  const auto header = client::summarize_protected_file(file);
  ASSERT_TRUE(header);
  // The folder the link cases point to. It stays for the whole test, while "out" is made anew for
  // each case.
  const fs::path real = receiving.folder / "real";
  ASSERT_TRUE(fs::create_directory(real));
  // mkdir's mode is reduced by the process's umask, so chmod sets the exact bits afterwards. The
  // inner function captures the mode by value because it runs long after the outer call has
  // returned.
  const auto folder_with_mode = [](mode_t mode) {
    return [mode](const fs::path& folder) {
      return ::mkdir(folder.c_str(), 0700) == 0 && ::chmod(folder.c_str(), mode) == 0;
    };
  };
  struct Case {
    const char* name;
    std::function<bool(const fs::path& folder)> make;  // false: cannot be made here
    std::optional<std::string> refusal;                // after "<folder> "; none: it opens
  };
  // The cases run in this order on shared folders, and two of them change the mode of `real`. A
  // case that links to it and depends on its mode therefore has to set that mode itself.
  const Case cases[] = {
      {"writable by others", folder_with_mode(0777), "can be written by other users"},
      {"writable by all, sticky", folder_with_mode(01777), "can be written by other users"},
      {"writable by a group with another member",
       [](const fs::path& folder) {
         // nobody's own group has nobody in it; only root can give a folder to it.
         return ::mkdir(folder.c_str(), 0700) == 0 && ::chmod(folder.c_str(), 0770) == 0 &&
                ::chown(folder.c_str(), static_cast<uid_t>(-1), 65534) == 0;
       },
       "can be written by other users"},
      // root's group holds root alone, as the private group Debian gives each account holds its owner.
      {"writable by a group of its owner alone",
       [](const fs::path& folder) {
         // The check for root comes first, so without it nothing is made and the case is skipped.
         // Otherwise the folder would stay in the test user's own group, which may have other
         // members.
         return ::geteuid() == 0 && ::mkdir(folder.c_str(), 0700) == 0 && ::chmod(folder.c_str(), 0770) == 0 &&
                ::chown(folder.c_str(), 0, 0) == 0;
       },
       std::nullopt},
      {"another user's",
       [](const fs::path& folder) {
         // Only a test run as root can give a folder away.
         return ::mkdir(folder.c_str(), 0700) == 0 && ::chown(folder.c_str(), 65534, 65534) == 0;
       },
       "belongs to another user"},
      {"a link another user made",
       [&real](const fs::path& folder) {
         // lchown changes the owner of the link itself and not of the folder it points to, so the
         // refusal can come from the link alone. Giving it away needs root.
         return ::symlink(real.c_str(), folder.c_str()) == 0 && ::lchown(folder.c_str(), 65534, 65534) == 0;
       },
       "belongs to another user"},
      {"a link to a folder others can write to",
       [&real](const fs::path& folder) {
         // The link belongs to the person here; what is refused is the folder behind it, so the
         // check has to look at both.
         return ::chmod(real.c_str(), 0777) == 0 && ::symlink(real.c_str(), folder.c_str()) == 0;
       },
       "can be written by other users"},
      {"the person's own link to a private folder",
       [&real](const fs::path& folder) {
         // The case before this one may have left `real` writable by all, so its mode is set back
         // to 0700 first.
         return ::chmod(real.c_str(), 0700) == 0 && ::symlink(real.c_str(), folder.c_str()) == 0;
       },
       std::nullopt},
      {"readable by others", folder_with_mode(0755), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = receiving.folder / "out";
    // remove_all on a link removes the link and leaves its target, so the note an earlier case
    // wrote into `real` has to be removed separately. Without that, a later open through a link
    // would meet an existing output.
    fs::remove_all(folder);
    fs::remove_all(real / "note.txt");
    // A case that stops halfway may leave a folder behind; the next round's remove_all clears it.
    // Skipping is printed, so a run without root shows what it did not cover.
    if (!c.make(folder)) {
      std::cout << "skipped, cannot be made here: " << c.name << "\n";
      continue;
    }
    // Clearing the record here limits the check below to what this one open asks of the service.
    service.clear_requests();
    const std::string answer =
        receiving.call("open", "main",
                       R"({"path":)" + quoted(file) + R"(,"artifactId":")" + header->artifact_id + R"(","outputDir":)" +
                           quoted(folder) + R"(,"devUser":"bob"})");
    // Reading through `folder` also follows the link, so the same check serves the plain folders
    // and the link to a private one.
    if (!c.refusal) {
      EXPECT_TRUE(answer.starts_with("ok ")) << answer;
      EXPECT_EQ(read_text(folder / "note.txt"), "note");
      continue;
    }
    const json::Value refused = answer_json(answer);
    // The error is of the general kind "io", with "io" and "place" naming the exact reason and
    // folder. Place and message give the folder as it was asked for, even when the fault lies with
    // the target of a link.
    EXPECT_EQ(text_of(refused, "kind"), "io");
    EXPECT_EQ(text_of(refused, "io"), "unsafe_folder");
    EXPECT_EQ(text_of(refused, "place"), folder.string());
    EXPECT_EQ(text_of(refused, "message"), folder.string() + " " + *c.refusal);
    EXPECT_TRUE(service.requests().empty()) << "no key was asked for";
    EXPECT_TRUE(testing::names_in(folder).empty()) << "nothing is written there";
  }
}

TEST_F(CompanyCommands, SendRefusals) {
  testing::ShellFixture sending{config_for("sender-co")};
  const std::string key_ref = sender_key_ref(sending);
  const fs::path input = sending.folder / "in" / "a.txt";
  write_text(input, "x");
  // This file stands where one of the cases wants its output. Its content is compared at the end,
  // so a refusal that had already shortened or replaced it would show.
  const fs::path taken = sending.folder / "in" / "taken.tuq";
  write_text(taken, "first");
  const std::string past = std::to_string(protocol::unix_seconds_now() - 10);

  struct Case {
    std::string name, request, kind, message;
  };
  // An empty message means that only the kind is compared. The cases differ from a good request in
  // one point each, such as an expiry ten seconds ago or a reference without a key id.
  const std::vector<Case> cases{
      {"expiry in the past", send_request(input, key_ref, R"(,"expires_at":)" + past), "config",
       "configuration error: expiry is in the past"},
      {"malformed keychain reference", send_request(input, "keychain:sender-co"), "config", ""},
      {"recording without a sign-in", send_request(input, key_ref, R"(,"register":true)"), "not_logged_in", ""},
      {"output exists", send_request(input, key_ref, R"(,"output":)" + quoted(taken)), "output_exists",
       taken.string() + " already exists (use --overwrite or choose another directory)"},
      {"recipient without key agent",
       R"({"req":{"input":)" + quoted(input) + R"(,"recipient":"no-agent","policy":"default","signing_key":)" +
           json_quote(key_ref) + "}}",
       "config", "configuration error: no-agent cannot receive artifacts (no key agent)"},
  };
  for (const Case& c : cases) {
    const json::Value answer = answer_json(sending.call("send", "main", c.request));
    EXPECT_EQ(text_of(answer, "kind"), c.kind) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(text_of(answer, "message"), c.message) << c.name;
    }
    // Nothing remembered, nothing produced, the existing file untouched.
    EXPECT_TRUE(sending.app->preferences.with([](const app::Prefs& p) { return p.recent_recipients.empty(); }))
        << c.name;
    EXPECT_EQ(sending.app->produced_files.with([](const app::ProducedFiles& p) { return p.size(); }), 0u) << c.name;
    // a.tuq is the default output for a.txt. A case that succeeded against expectation would leave
    // it behind and turn the cases after it into "output_exists", so it is removed each time.
    fs::remove(sending.folder / "in" / "a.tuq");
  }
  EXPECT_EQ(read_text(taken), "first");

  // This fixture has no configuration and its keychain does not hold the key either. The answer
  // shows that the missing setup is reported before the key is looked for.
  testing::ShellFixture unset;
  EXPECT_EQ(unset.call("send", "main", send_request(input, key_ref)),
            error_line("not_configured", "TUQ is not set up yet"));
}

TEST_F(CompanyCommands, ASendSucceedsWhenThePreferencesCannotBeSaved) {
  testing::ShellFixture sending{config_for("sender-co")};
  const std::string key_ref = sender_key_ref(sending);
  const fs::path input = sending.folder / "in" / "a.txt";
  write_text(input, "x");
  // A folder where "desktop.json" belongs: the file cannot be replaced.
  const fs::path prefs_file = app::prefs_path(sending.config_path);
  fs::create_directories(prefs_file);
  const std::string sent = sending.call("send", "main", send_request(input, key_ref));
  EXPECT_TRUE(sent.starts_with(R"(ok {"path":)")) << sent;
  EXPECT_TRUE(fs::is_directory(prefs_file));
  // The recipient is still remembered in memory, so the running program can offer it although the
  // file could not be written.
  EXPECT_EQ(sending.app->preferences.with([](const app::Prefs& p) { return p.recent_recipients; }),
            std::vector<std::string>{"acme"});
}

// The open is of the file whose check the person was shown: another valid
// file of the same sender put at its path afterwards is refused before
// anyone signs in or any service is asked for a key, and nothing is written.
TEST_F(CompanyCommands, AFileReplacedAfterItsStatusIsNotOpened) {
  testing::ShellFixture receiving{config_for("acme")};
  const fs::path file = packed(receiving.folder / "note.tuq", std::nullopt);
  const json::Value status = answer_json(receiving.call("status", "main", R"({"path":)" + quoted(file) + "}"));
  const std::string shown = text_of(status, "artifact_id");
  // packed() gives back the path it wrote, so the second file is made and moved over the first in
  // one step. It has the same sender, recipient and content, and the artifact id is what tells the
  // two apart.
  fs::rename(packed(receiving.folder / "other.tuq", std::nullopt), file);
  service.clear_requests();
  const fs::path out = receiving.folder / "out";
  EXPECT_EQ(receiving.call("open", "main",
                           R"({"path":)" + quoted(file) + R"(,"artifactId":")" + shown + R"(","outputDir":)" +
                               quoted(out) + R"(,"devUser":"bob"})"),
            error_line("file_changed", "this file changed after it was checked: check it again"));
  // Neither the service nor the agent may have seen a request for a key release. Other requests to
  // the service are not ruled out by this check.
  EXPECT_TRUE(service.requests_to("POST", "/v1/release").empty());
  EXPECT_TRUE(agent.requests_to("POST", "/v1/agent/release").empty());
  // The output folder may have been made, but it has to be empty.
  EXPECT_FALSE(fs::exists(out) && !fs::is_empty(out));
}

TEST_F(CompanyCommands, OpenRefusesADevUserOutsideADevelopmentSetup) {
  client::ClientConfig config = config_for("acme");
  config.dev = false;
  config.service_url = "https://service.example:8443";
  config.idp_issuer = "https://login.acme.example";
  testing::ShellFixture receiving{config};
  // The path does not exist, so this answer shows that the devUser is refused before the file is
  // read. The same holds for the missing setup below.
  EXPECT_EQ(
      receiving.call("open", "main",
                     R"({"path":"/nowhere/a.tuq","artifactId":"00112233445566778899aabbccddeeff","devUser":"bob"})"),
      error_line("config", "configuration error: dev login is only available with a dev configuration"));
  testing::ShellFixture unset;
  EXPECT_EQ(unset.call("open", "main", R"({"path":"/nowhere/a.tuq","artifactId":"00112233445566778899aabbccddeeff"})"),
            error_line("not_configured", "TUQ is not set up yet"));
}

// ---- status and recipients ----

TEST_F(CompanyCommands, StatusOfGoodTamperedAndExpiredFiles) {
  testing::ShellFixture f{config_for("acme")};
  const std::int64_t now = protocol::unix_seconds_now();
  const fs::path good = packed(f.folder / "good.tuq", std::nullopt);
  // Expired five seconds ago but created two minutes ago, so the file is in order apart from its
  // age, and its status is an answer and not an error.
  const fs::path expired = packed(f.folder / "expired.tuq", now - 5);
  const fs::path later = packed(f.folder / "later.tuq", now + 3600);
  std::string bytes = read_text(good);
  // Flipping one bit keeps the file at its full length. That separates it from the shortened
  // copies: both are rejected, but only the shortened ones are reported as incomplete.
  bytes[bytes.size() - 400] = static_cast<char>(bytes[bytes.size() - 400] ^ 0x01);
  write_text(f.folder / "tampered.tuq", bytes);
  write_text(f.folder / "plain.txt", "not protected");
  // A download that stopped: nothing at all, in the middle, or before the signature's last byte.
  const std::string whole = read_text(good);
  write_text(f.folder / "empty.tuq", "");
  write_text(f.folder / "half.tuq", whole.substr(0, whole.size() / 2));
  write_text(f.folder / "cut.tuq", whole.substr(0, whole.size() - 1));

  const json::Value status = answer_json(f.call("status", "main", R"({"path":)" + quoted(good) + "}"));
  const auto header = client::summarize_protected_file(good);
  ASSERT_TRUE(header);
  // The id and the creation time differ from run to run, so they are taken from the file's header,
  // read without the command. The rest of the line is fixed and compared as a whole.
  EXPECT_EQ(f.call("status", "main", R"({"path":)" + quoted(good) + "}"),
            R"(ok {"artifact_id":")" + header->artifact_id + R"(","sender_org":"sender-co","sender_name":)" +
                json_quote(sender.record.display_name) +
                R"(,"recipient_org":"acme","recipients":["acme"],"my_org":"acme","for_you":true,"expired":false,)"
                R"("created_at":)" +
                std::to_string(header->created_at) +
                R"(,"expires_at":null,"policy":"default","service_id":"tuq-test-service","protection":)" +
                json_quote(maximum_protection) + R"(,"post_quantum":true,"suite_id":4,"view_only":false})");

  // One field serves both outcomes, since a line is either an answer with an "expired" member or
  // an error with a kind. By default a case expects no "damaged" member, in the words text_of uses
  // for an absent one.
  struct Case {
    std::string name;
    fs::path file;
    std::string expired_or_kind;  // "true"/"false" for an answer, else the error kind
    std::string damaged = "<damaged missing>";
  };
  // A missing file is an "io" error because nothing could be read, while a file that was read and
  // did not pass is "rejected". Plain text is rejected without being called incomplete, but an
  // empty file is called incomplete.
  const std::vector<Case> cases{
      {"expired", expired, "true"},
      {"expires later", later, "false"},
      {"tampered", f.folder / "tampered.tuq", "rejected"},
      {"not a protected file", f.folder / "plain.txt", "rejected"},
      {"missing", f.folder / "missing.tuq", "io"},
      {"empty", f.folder / "empty.tuq", "rejected", "incomplete"},
      {"cut in half", f.folder / "half.tuq", "rejected", "incomplete"},
      {"last byte missing", f.folder / "cut.tuq", "rejected", "incomplete"},
  };
  for (const Case& c : cases) {
    const std::string line = f.call("status", "main", R"({"path":)" + quoted(c.file) + "}");
    const json::Value answer = answer_json(line);
    if (line.starts_with("ok ")) {
      EXPECT_EQ(*answer.find("expired"), json::Value(c.expired_or_kind == "true")) << c.name;
    } else {
      EXPECT_EQ(text_of(answer, "kind"), c.expired_or_kind) << c.name << ": " << line;
      EXPECT_EQ(text_of(answer, "damaged"), c.damaged) << c.name << ": " << line;
    }
  }

  // For another organisation it is an answer, not a failure.
  testing::ShellFixture other{config_for("no-agent")};
  // A file for someone else also carries the kind and the name of its recipient, so the person can
  // be told whose it is.
  const json::Value elsewhere = answer_json(other.call("status", "main", R"({"path":)" + quoted(good) + "}"));
  EXPECT_EQ(*elsewhere.find("for_you"), json::Value(false));
  EXPECT_EQ(text_of(elsewhere, "recipient_org"), "acme");
  EXPECT_EQ(text_of(elsewhere, "my_org"), "no-agent");
  EXPECT_EQ(text_of(elsewhere, "recipient_kind"), "organization");
  EXPECT_EQ(text_of(elsewhere, "recipient_name"), acme.record.display_name);
  // A person's own file says it is one, with the address the registry holds.
  const test::TestOrg ben = test::test_account("u.0123456789abcdef", "ben@example.net");
  // The registry has to know the account before the status is asked for, since the address shown
  // comes from its record.
  service.add_org(ben);
  // packed() is fixed to acme as the recipient, so this request is put together by hand with the
  // same suite, age and content size.
  core::PackRequest to_ben = test::test_pack_request(sender, ben, 4);
  to_ben.created_at = now - 120;
  to_ben.manifest = core::make_single_file_manifest("note.txt", 4);
  test::write_test_file(to_ben, "note", f.folder / "ben.tuq");
  const json::Value personal =
      answer_json(f.call("status", "main", R"({"path":)" + quoted(f.folder / "ben.tuq") + "}"));
  EXPECT_EQ(*personal.find("for_you"), json::Value(false));
  EXPECT_EQ(text_of(personal, "recipient_kind"), "person");
  EXPECT_EQ(text_of(personal, "recipient_name"), "ben@example.net");

  // A sender the registry does not know.
  test::TestService stranger_service;
  client::ClientConfig config = config_for("acme");
  config.service_url = stranger_service.base_url();
  testing::ShellFixture stranger{config};
  stranger_service.add_org(acme);
  EXPECT_EQ(stranger.call("status", "main", R"({"path":)" + quoted(good) + "}"),
            R"(err {"deny_reason":null,"exit_code":1,"kind":"rejected",)"
            R"("message":"artifact rejected: sender sender-co is not a verified organization","path":null,)"
            R"("reason":"sender sender-co is not a verified organization"})");
}

TEST_F(CompanyCommands, RecipientLookup) {
  testing::ShellFixture f{config_for("sender-co")};
  const auto entry = [](const test::TestOrg& org, bool can_receive) {
    return R"(ok {"org_id":)" + json_quote(org.record.org_id) + R"(,"display_name":)" +
           json_quote(org.record.display_name) + R"(,"domain":)" + json_quote(org.record.domain) +
           R"(,"can_receive":)" + (can_receive ? "true" : "false") + "}";
  };
  // The blanks around the name are trimmed, and an organisation without a key agent is still
  // found; it is only marked as unable to receive.
  EXPECT_EQ(f.call("recipient", "main", R"({"org":"  acme "})"), entry(acme, true));
  EXPECT_EQ(f.call("recipient", "main", R"({"org":"no-agent"})"), entry(no_agent, false));
  // Any error kind will do for an unknown name; what counts is that the answer is an error that
  // has one.
  const json::Value unknown = answer_json(f.call("recipient", "main", R"({"org":"nobody"})"));
  EXPECT_NE(text_of(unknown, "kind"), "<kind missing>");
  EXPECT_TRUE(f.prompt->reasons().empty());
}

// ---- revoking ----

TEST_F(CompanyCommands, RevokeByIdAndByPath) {
  testing::ShellFixture f{config_for("acme")};
  const fs::path file = packed(f.folder / "file.tuq", std::nullopt);
  const std::string id_of_file = client::summarize_protected_file(file)->artifact_id;
  const std::string id = "00112233445566778899aabbccddeeff";
  // The address a revoke is posted to: the configured organisation and the artifact id, in lower
  // case, are both part of it.
  const auto revoke_path = [](std::string_view artifact) {
    return "/v1/admin/orgs/acme/artifacts/" + std::string(artifact) + "/revoke";
  };

  // Not signed in: nothing is sent. (A development setup asks for no
  // confirmation.)
  EXPECT_EQ(f.call("revoke", "main", R"({"target":")" + id + R"("})"),
            error_line("not_logged_in", "not logged in (run `tuq login`)"));
  EXPECT_TRUE(service.requests_to("POST", revoke_path(id)).empty());

  sign_in(f, "acme");
  // The reply has to be in place before the command runs.
  service.script("POST", revoke_path(id), {test::scripted(200, "{}")});
  // Blanks are removed and the digits turned to lower case, both in the answer and in the address
  // that is asked; the request is looked up under the lower-case id below.
  EXPECT_EQ(f.call("revoke", "main", R"({"target":"  00112233445566778899AABBCCDDEEFF "})"), R"(ok ")" + id + R"(")");
  const auto sent = service.requests_to("POST", revoke_path(id));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer admin-token");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_EQ(sent[0].body, "null");

  // By a copy of the file: its header names the id, unverified.
  service.script("POST", revoke_path(id_of_file), {test::scripted(200, "null")});
  EXPECT_EQ(f.call("revoke", "main", R"({"target":)" + quoted(file) + "}"), R"(ok ")" + id_of_file + R"(")");

  struct Case {
    std::string name;
    test::ScriptedReply reply;
    std::string answer;
  };
  // A 403 with a detail passes the service's own words on, while without one it becomes a general
  // denial. A 404 is always worded as that denial, whatever its detail says. A reply with status
  // 200 still fails when its body is not complete JSON.
  const std::vector<Case> cases{
      {"refused with a detail", test::scripted(403, test::error_body("not_authorized", "you are no administrator")),
       error_line("invalid", "you are no administrator")},
      {"refused without a detail", test::scripted(403, test::error_body("not_authorized")),
       R"(err {"deny_reason":"not_authorized","exit_code":1,"kind":"denied","message":"access denied: not authorized","path":null})"},
      {"not found, whatever the detail", test::scripted(404, test::error_body("not_authorized", "no such file")),
       R"(err {"deny_reason":"not_authorized","exit_code":1,"kind":"denied","message":"access denied: not authorized","path":null})"},
      {"no JSON", test::scripted(200, "{\"done\": "), ""},
  };
  for (const Case& c : cases) {
    service.script("POST", revoke_path(id), {c.reply});
    const std::string line = f.call("revoke", "main", R"({"target":")" + id + R"("})");
    if (c.answer.empty()) {
      EXPECT_EQ(text_of(answer_json(line), "kind"), "other") << c.name << ": " << line;
    } else {
      EXPECT_EQ(line, c.answer) << c.name;
    }
  }

  // A target that is neither an id nor a file fails before anything is sent.
  const std::size_t sent_before = service.requests().size();
  // One digit too few and one too many, 31 and 33: neither is an id, so each is taken for a path,
  // and there is no such file. Hence "io".
  for (const std::string& target : {id.substr(1), id + "0"}) {
    EXPECT_EQ(text_of(answer_json(f.call("revoke", "main", R"({"target":")" + target + R"("})")), "kind"), "io")
        << target;
  }
  EXPECT_EQ(service.requests().size(), sent_before);
}

TEST_F(CompanyCommands, RevokeAsksBeforeItLooksForTheSignIn) {
  // Outside development the user confirms first; only then is the missing
  // sign-in found, before anything is sent.
  using Prompt = client::testing::FakePresencePrompt::Answer;
  struct Case {
    Prompt answer;
    std::string kind;
  };
  // The two answers tell the order of the steps. After "yes" the missing sign-in is reported, and
  // after "no" the command ends before it gets that far.
  for (const Case& c : {Case{Prompt::Yes, "not_logged_in"}, Case{Prompt::No, "not_confirmed"}}) {
    testing::ShellFixture f{testing::company_config()};
    f.prompt->answer_with(c.answer);
    const json::Value answer =
        answer_json(f.call("revoke", "main", R"({"target":"00112233445566778899aabbccddeeff"})"));
    EXPECT_EQ(text_of(answer, "kind"), c.kind);
    EXPECT_EQ(f.prompt->reasons(), std::vector<std::string>{"revoke a file"});
    // A wrong target is refused without a prompt.
    EXPECT_EQ(text_of(answer_json(f.call("revoke", "main", R"({"target":"0011"})")), "kind"), "io");
    // The count is still the one from the first call, so the wrong target led to no second prompt.
    EXPECT_EQ(f.prompt->reasons().size(), 1u);
  }
}

// ---- updates ----

TEST_F(CompanyCommands, UpdateCommandsAreWired) {
  // No configuration is given: the update commands work before the program has been set up.
  testing::ShellFixture f;
  // Switched off, the check asks nobody and offers nothing.
  EXPECT_TRUE(f.call("set_check_updates", "main", R"({"on":false})").starts_with("ok "));
  struct Case {
    std::string command, answer;
  };
  // No update has been found or installed in this run, so installing and restarting each name the
  // step that has to come first.
  const std::vector<Case> cases{
      {"check_update", "ok null"},
      {"install_update", error_line("other", "update failed: check for updates first")},
      {"restart_for_update", error_line("other", "update failed: no update has been installed to restart into")},
  };
  for (const Case& c : cases) EXPECT_EQ(f.call(c.command, "main"), c.answer) << c.command;
  // Only the main window's page may end the program for an update.
  EXPECT_NE(f.call("restart_for_update", "view-1").find("not allowed"), std::string::npos);
}

// ---- argument errors ----

TEST_F(CompanyCommands, ArgumentErrors) {
  testing::ShellFixture f{config_for("acme")};
  struct Case {
    std::string command, args, answer;
  };
  // An empty answer stands for a value that is present but of the wrong shape. A key that is
  // absent has a message of its own that names command and key. A null counts as present, so
  // "artifactId":null is an invalid value and not a missing key.
  const std::vector<Case> cases{
      {"setup_verify", "{}", "command setup_verify missing required key form"},
      {"setup_verify", R"({"form":7})", ""},
      {"setup_save", R"({"form":{"service_url":"a","registry_key":"b","org_id":"c","idp_client_id":"d"}})",
       "command setup_save missing required key replace"},
      {"send", R"({"req":{"input":"a"}})", ""},
      {"status", R"({"path":1})", ""},
      {"recipient", "{}", "command recipient missing required key org"},
      {"revoke", R"({"target":null})", ""},
      {"open", R"({"outputDir":"/tmp"})", "command open missing required key path"},
      {"open", R"({"path":"/a.tuq"})", "command open missing required key artifactId"},
      {"open", R"({"path":"/a.tuq","artifactId":null})", ""},
      {"open", R"({"path":"/a.tuq","artifactId":7})", ""},
      {"open", R"({"path":"/a.tuq","artifactId":"00112233445566778899aabbccddeeff","outputDir":5})", ""},
      {"open", R"({"path":"/a.tuq","artifactId":"00112233445566778899aabbccddeeff","devUser":false})", ""},
      {"view_save", R"({"id":"1"})", ""},
  };
  for (const Case& c : cases) {
    // view_save is called from a viewer window because the permission gate comes before the
    // arguments are read; from a window without the permission the call would be refused for that
    // instead.
    const std::string line = f.call(c.command, c.command == "view_save" ? "view-1" : "main", c.args);
    if (c.answer.empty()) {
      // Only the beginning is compared; the rest of the text depends on the value that could not
      // be read.
      EXPECT_TRUE(line.starts_with("err \"invalid args `")) << c.command << " " << c.args << ": " << line;
    } else {
      // Argument errors are a plain JSON string and not the object with kind and exit code that
      // error_line builds.
      EXPECT_EQ(line, "err " + json_quote(c.answer)) << c.command << " " << c.args;
    }
  }
  // The open names the file the person was shown by its artifact id; a text
  // that is not one is refused before the file is read.
  for (const std::string& id : {std::string(), std::string("0011"), std::string(32, 'g'), std::string(33, 'a'),
                                std::string("00112233445566778899aabbccddeeff/")}) {
    EXPECT_EQ(f.call("open", "main", R"({"path":"/a.tuq","artifactId":)" + json_quote(id) + "}"),
              error_line("other", "invalid file ID"))
        << id;
  }
  // Checked once at the end for all the calls above: none of them reached the service or asked the
  // person for anything.
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(f.prompt->reasons().empty());
}

}  // namespace
}  // namespace tuq::shell
