// The personal account's commands through the dispatcher, against the
// loopback service named by the environment as the personal service: the
// account made by e-mailed code, its name and passwords, the directory, a
// personal send whose open waits for the sender's approval, the requests,
// history and one sent file's rules, and each command's main refusals.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "client/checked_file.hpp"
#include "oidc/test_identity_provider.hpp"
#include "protocol/test_service_personal.hpp"
#include "shell_fixture.hpp"
#include "tuq/protocol/url.hpp"
#include "tuq/client/keys/backup_file.hpp"
#include "tuq/client/setup/config_file.hpp"
#include "tuq/client/open/personal_open.hpp"
#include "tuq/core/backup.hpp"
#include "tuq/json/value.hpp"
#include "view_sender.hpp"

namespace tuq::shell {
namespace {

using testing::not_confirmed;

namespace fs = std::filesystem;
namespace wire = protocol::wire;

// The password accounts made by sign_up() begin with; later changes give it again as the current
// one.
constexpr std::string_view first_password = "plum-orbit-canyon-47";
// Seals the backups in these tests. The wrong password tried against them, "recovery words 1235",
// differs in its last character alone.
constexpr std::string_view recovery_words = "recovery words 1234";
// Backups written by the tests only need to open, not to resist guessing.
constexpr core::BackupCost cheap_backup{8, 1, 1};

// The process environment for one test, put back as it was afterwards.
class ScopedEnvironment {
 public:
  // The old value is noted before the change, because afterwards it could no longer be read.
  // setenv copies both strings, so the caller's may be temporaries.
  void set(const char* name, const std::string& value) {
    remember(name);
    ::setenv(name, value.c_str(), 1);
  }
  void unset(const char* name) {
    remember(name);
    ::unsetenv(name);
  }
  ~ScopedEnvironment() {
    // An absent variable is kept as nullopt, apart from one set to an empty string: the first is
    // removed again, the second set back to empty.
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  // Keeps the value from before the first change of each name. When a test sets TUQ_DEV, unsets it
  // and sets it again, the later calls return early and the original is what gets restored.
  void remember(const char* name) {
    if (saved_.contains(name)) return;
    // Copied into a string at once, since the pointer from getenv may stop being valid when the
    // environment is changed.
    const char* value = std::getenv(name);
    saved_[name] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// The value of an "ok" answer.
json::Value answer_value(const std::string& line) {
  // EXPECT is used because the fatal ASSERT macros cannot stand in a function that returns a
  // value. A failed check therefore goes on, and a text that does not parse yields an empty Value.
  EXPECT_TRUE(line.starts_with("ok ")) << line;
  // The prefix "ok " has three characters. "ok null" is parsed from "null", and a line with
  // nothing behind the prefix is read as null too, so substr is not asked for an empty document.
  auto value = json::parse_value(line.size() > 3 ? std::string_view(line).substr(3) : std::string_view("null"));
  EXPECT_TRUE(value) << line;
  return value ? std::move(*value) : json::Value{};
}

// A missing member and one that is not a string both give an empty string, so callers can compare
// directly without checking pointers.
std::string member_text(const json::Value& value, std::string_view key) {
  const json::Value* member = value.find(key);
  const std::string* text = member != nullptr ? member->as_string() : nullptr;
  return text != nullptr ? *text : std::string();
}

// Quotes and escapes a text for splicing into arguments and expected answers; paths, passwords and
// padded identifiers go through it.
std::string js(std::string_view text) { return json_quote(std::string(text)); }

// Gives the exact line for an error without extra members. exit_code and deny are raw JSON, so a
// deny reason is passed with its own quotes, as in "\"not_authorized\"", while null goes in bare.
std::string personal_error(std::string_view kind, std::string_view message, std::string_view exit_code = "2",
                           std::string_view deny = "null") {
  return "err {\"deny_reason\":" + std::string(deny) + ",\"exit_code\":" + std::string(exit_code) + ",\"kind\":\"" +
         std::string(kind) + "\",\"message\":" + js(message) + ",\"path\":null}";
}

// Holds a service, a sign-in provider and two separate stores of keys and files: f is this
// computer, other_folder and other_keychain are another person's. The environment names the
// loopback service as the personal one, which is how commands find it before any account exists.
class PersonalCommands : public ::testing::Test {
 protected:
  // The members are complete before this body runs, so the shell fixture exists before the
  // variables are set. That works because the commands read them when called, which the tests that
  // change a variable midway also rely on.
  PersonalCommands() {
    environment.set("TUQ_SERVICE_URL", service.base_url());
    environment.set("TUQ_REGISTRY_FINGERPRINT", test::test_registry_fingerprint().hex());
    // The value must be exactly "1" for the loopback URL to be accepted; an empty value and "true"
    // are both refused further down as not being https.
    environment.set("TUQ_DEV", "1");
  }

  // A code e-mailed for the purpose, as the page asks for it; the challenge.
  std::string email_code(std::string_view email, std::string_view purpose) {
    // Sends a real request to the service and returns the challenge alone. The code that would be
    // in the e-mail is fetched separately from the service's personal().email_code().
    const json::Value answer = answer_value(
        f.call("request_email_code", "main", "{\"email\":" + js(email) + ",\"purpose\":" + js(purpose) + "}"));
    return member_text(answer, "challenge");
  }

  // Builds the "form" member for the e-mail commands, asking for a fresh sign_up code on each
  // call, so building a form already adds a request to the service's log. The names are left out
  // for restores and for repeats of an existing account.
  std::string email_form(std::string_view email, std::string_view password, bool names) {
    const std::string challenge = email_code(email, "sign_up");
    std::string form = "{\"email\":" + js(email) + ",\"password\":" + js(password) + ",\"challenge\":" + js(challenge) +
                       ",\"code\":" + js(service.personal().email_code(email).value_or(""));
    if (names) form += R"(,"first_name":"Ana","last_name":"Lima")";
    return form + "}";
  }

  // This computer's account, made through the commands.
  json::Value sign_up(std::string_view email = "ana@example.org") {
    // Needs a computer without a configuration, since replace is false; a second call on the same
    // fixture would be refused.
    return answer_value(
        f.call("email_sign_up", "main",
               "{\"form\":" + email_form(email, first_password, true) + ",\"reset\":false,\"replace\":false}"));
  }

  // Another person's account on a computer of its own.
  client::InstalledAccount other_account(std::string_view email) {
    // Goes around the dispatcher and keeps the files under a folder named after the address and
    // the keys in the other keychain, so the account in f is not touched.
    auto made =
        testing::sign_up_by_email(service, {other_folder / email / "config.toml", other_folder / email / "s.json"},
                                  other_keychain.keychain, email);
    EXPECT_TRUE(made) << made.error();
    return std::move(*made);
  }

  // The test provider offered to personal accounts: the service takes the
  // ID tokens it signed, whose address is the development user's name at
  // example.org.
  void offer_provider(std::optional<std::string> secret = std::nullopt) {
    idp.set([](auto& behaviour) { behaviour.email_domain = "example.org"; });
    service.personal().add_provider(
        {"Test provider", idp.issuer(), std::string(oidc::test::test_client_id), std::move(secret)});
    // Stands in for the service's own verification: the token must be one this provider issued,
    // under this provider's issuer. The address and nonce come from the provider's record of that
    // token, not from anything the client sent.
    service.personal().set_provider_token_check(
        [this](std::string_view issuer, std::string_view token) -> std::optional<test::VerifiedProviderToken> {
          const auto issued = idp.issued(token);
          if (issuer != idp.issuer() || !issued) return std::nullopt;
          return test::VerifiedProviderToken{issued->email, issued->nonce};
        });
  }

  // A backup of the client's keys under the recovery words.
  fs::path backup_of(const client::ServiceClient& client, std::string_view name) {
    // Uses the cheap cost so that sealing and the many openings in the restore tests stay quick.
    // Returns the path even if saving failed, with the failure already reported.
    const fs::path path = other_folder / name;
    auto saved = client::save_key_backup(client, path, recovery_words, crypto::system_random(), cheap_backup);
    EXPECT_TRUE(saved) << saved.error().message();
    return path;
  }
  // Takes the client from the application itself, so the backup holds the keys the commands use;
  // this needs an account set up first. Without one the result is an empty path.
  fs::path backup_of_this_computer(std::string_view name) {
    auto held = app::app_client(*f.app);
    EXPECT_TRUE(held);
    return held ? backup_of(**held, name) : fs::path();
  }

  // First among the members and so destroyed last: the variables go back to their old values after
  // the service and the shell fixture are gone.
  ScopedEnvironment environment;
  // Stands before the service because the provider token check given to the service reads it, and
  // so must not outlive it.
  oidc::test::TestIdentityProvider idp;
  test::TestService service;
  testing::ShellFixture f;
  testing::TempFolder other_folder;
  client::testing::MemoryKeychain other_keychain;
};

// Walks one account through its life in order, each step using what the one before left: the code,
// the account, its name, a changed password, a reset password and a refused second sign-up.
TEST_F(PersonalCommands, AccountMadeByEmailCodeWithItsNameAndPasswords) {
  // The code goes to the personal service with the address trimmed; the
  // challenge comes back in lower case.
  const std::string challenge = email_code("  ana@example.org ", "sign_up");
  // Thirty-two hexadecimal characters is the length the commands later insist on when a challenge
  // is handed back.
  EXPECT_EQ(challenge.size(), 32U);
  const auto code_requests = service.requests_to("POST", "/v1/auth/email/code");
  ASSERT_EQ(code_requests.size(), 1U);
  EXPECT_EQ(code_requests[0].body, R"({"email":"ana@example.org","purpose":"sign_up"})");
  // No account exists yet and so there are no keys to sign with; the request must go out without
  // the signature header.
  EXPECT_FALSE(code_requests[0].header("tuq-signature"));

  const json::Value made = sign_up();
  const std::string account = member_text(made, "account");
  EXPECT_TRUE(account.starts_with("u.")) << account;
  EXPECT_EQ(member_text(made, "provider"), "Email");

  const std::string details = f.call("account", "main");
  EXPECT_TRUE(
      details.starts_with("ok {\"account\":" + js(account) +
                          R"(,"email":"ana@example.org","provider":"Email","issuer":"tuq:email","created_at":)"))
      << details;
  // The key the service lists for the account is the one the sign-up answered with, so the keys
  // made on this computer are those registered.
  EXPECT_EQ(member_text(answer_value(details), "kem_key_id"), member_text(made, "kem_key_id"));
  const auto me = service.requests_to("GET", "/v1/me");
  ASSERT_EQ(me.size(), 1U);
  // A GET carries no body, so it must not announce a content type.
  EXPECT_FALSE(me[0].header("content-type"));
  EXPECT_EQ(me[0].signature, test::SignatureCheck::Valid);

  // The names given at sign-up are the account's, then changed.
  EXPECT_EQ(f.call("account_name", "main"), R"(ok {"first_name":"Ana","last_name":"Lima"})");
  // The blanks in front and the line break behind are removed, the blank inside "Ana Maria" stays.
  // The answer and the request body must both show the cleaned form.
  EXPECT_EQ(f.call("set_account_name", "main", R"({"first":"  Ana Maria\n","last":"Lima"})"),
            R"(ok {"first_name":"Ana Maria","last_name":"Lima"})");
  EXPECT_EQ(service.requests_to("PUT", "/v1/me/name").at(0).body, R"({"first_name":"Ana Maria","last_name":"Lima"})");
  EXPECT_EQ(f.call("account_name", "main"), R"(ok {"first_name":"Ana Maria","last_name":"Lima"})");

  // Changed with the current password; then reset with an e-mailed code.
  EXPECT_EQ(
      f.call("change_password", "main", "{\"current\":" + js(first_password) + R"(,"new":"velvet-harbor-quartz-93"})"),
      "ok null");
  // Read from the service itself, which shows that the change took effect there and was not merely
  // answered with ok.
  EXPECT_EQ(service.personal().account_password(account), "velvet-harbor-quartz-93");
  EXPECT_EQ(f.call("change_password", "main", R"({"current":"not it","new":"amber-glacier-tunnel-58"})"),
            personal_error("invalid", "that isn't your current password"));

  const std::string reset_challenge = email_code("ana@example.org", "reset_password");
  const std::string code = service.personal().email_code("ana@example.org").value_or("");
  std::string upper = reset_challenge;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(f.call("reset_password", "main",
                   "{\"email\":\" ana@example.org \",\"challenge\":" + js(" " + upper + "\n") +
                       ",\"code\":" + js(" " + code + " ") + R"(,"newPassword":" lantern-meadow-cobalt-16 "})"),
            "ok null");
  // The challenge arrives in its original lower case and the code and address without blanks,
  // although all were given padded. The new password keeps its leading and trailing blank: those
  // are part of the password, and trimming them would set a different one.
  EXPECT_EQ(service.requests_to("POST", "/v1/auth/email/reset").at(0).body,
            "{\"challenge\":\"" + reset_challenge + "\",\"code\":\"" + code +
                R"(","email":"ana@example.org","new_password":" lantern-meadow-cobalt-16 "})");
  EXPECT_EQ(service.personal().account_password(account), " lantern-meadow-cobalt-16 ");

  // A second sign-up on this computer would replace its account.
  const std::string again = f.call(
      "email_sign_up", "main",
      "{\"form\":" + email_form("ana@example.org", first_password, false) + ",\"reset\":false,\"replace\":false}");
  // The message names this fixture's own configuration path, so the refusal is about the
  // computer's existing setup and not about the address being taken at the service.
  EXPECT_EQ(again,
            personal_error("config", "configuration error: " + f.config_path.string() + " exists; sign out first"));
}

// Takes one file from sending to revocation. Ana acts through the dispatcher, Bob through the
// client library, so both sides of an approval can run in one process.
TEST_F(PersonalCommands, DirectorySendApprovalHistoryAndOneFilesRules) {
  const std::string ana = member_text(sign_up(), "account");
  // Bob must have an account before the lookup and the send, since files are sealed to a
  // registered recipient.
  client::InstalledAccount bob = other_account("bob@example.org");

  // Trimmed, form-encoded, and answered with the registry's own spelling.
  EXPECT_EQ(f.call("lookup", "main", R"({"email":" BOB+x@example.org "})"),
            personal_error("invalid", "BOB+x@example.org doesn't have a TUQ account yet"));
  // The plus sign has to travel as %2B, because a bare one is read as a blank in form encoding;
  // the at sign becomes %40. The blanks around the address are gone.
  EXPECT_EQ(service.requests_to("GET", "/v1/directory").back().target, "/v1/directory?email=BOB%2Bx%40example.org");
  EXPECT_EQ(f.call("lookup", "main", R"({"email":" BOB@example.org "})"),
            "ok {\"account\":" + js(bob.info.account) + R"(,"email":"bob@example.org"})");

  // Sent asking approval of each open; share requests only go with view-only.
  const fs::path input = f.folder / "report.txt";
  // The stream is a temporary that is destroyed at the end of this statement, so the text is
  // flushed and the file closed before the command reads it.
  std::ofstream(input) << "quarterly numbers\n";
  const json::Value sent = answer_value(f.call(
      "send_personal", "main",
      "{\"req\":{\"input\":" + js(input.string()) +
          R"(,"to":[" bob@example.org"],"require_approval":true,"one_time":false,"allow_share_requests":true}})"));
  // The identifier and path from this answer are used by the rest of the test, so the checks below
  // stop it here if either is unusable.
  const std::string artifact = member_text(sent, "artifact_id");
  const std::string protected_path = member_text(sent, "path");
  ASSERT_EQ(artifact.size(), 32U);
  ASSERT_TRUE(fs::exists(protected_path));
  const auto rules = service.personal().file_rules(artifact);
  ASSERT_TRUE(rules);
  EXPECT_TRUE(rules->require_approval);
  // The send asked for true, but it set no view_only, so the service was given false.
  EXPECT_FALSE(rules->allow_share_requests);
  EXPECT_EQ(f.call("reveal", "main", "{\"path\":" + js(protected_path) + "}"), "ok null");
  // Without a file manager the answer says so and names the file, for the page to tell where it is.
  f.opener.failure = "opening with the default program: No application is registered as handling this file";
  // This error has one member more than the others, "place", which repeats the path so that the
  // page need not take it out of the message.
  EXPECT_EQ(f.call("reveal", "main", "{\"path\":" + js(protected_path) + "}"),
            "err {\"deny_reason\":null,\"exit_code\":2,\"kind\":\"not_shown\",\"message\":" + js(*f.opener.failure) +
                ",\"path\":null,\"place\":" + js(protected_path) + "}");
  // Cleared so that the failure stays confined to the one call above.
  f.opener.failure.reset();

  // Bob's open waits for Ana's answer; her list names the file as she sent it.
  client::CancelSignal cancel;
  // The open blocks until it is approved, and the approval is given by this thread, so it must run
  // on another one. Capturing by reference holds because the future is declared after what it uses
  // and, coming from std::async, waits for the thread when destroyed.
  auto opened = std::async(std::launch::async, [&] {
    return client::open_personal_file(
        bob.client, protected_path, test::checked_id_of(protected_path), client::OpenTarget{other_folder / "out"},
        [](const client::OpenStage&) {}, cancel,
        client::ReleasePolling{std::chrono::milliseconds(20), std::chrono::milliseconds(5)});
  });
  json::Value listed;
  // The request appears at some moment after the other thread starts, so the list is asked for
  // again every 20 milliseconds, for up to 30 seconds. The steady clock keeps the limit right if
  // the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    listed = answer_value(f.call("requests", "main"));
    if (listed.as_array() != nullptr && !listed.as_array()->empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Stops the test here if the wait ran out, since front() on an empty list would be undefined.
  ASSERT_TRUE(listed.as_array() != nullptr && listed.as_array()->size() == 1U);
  // A reference into listed, which therefore must not be assigned again while entry is in use.
  const json::Value& entry = listed.as_array()->front();
  EXPECT_EQ(member_text(entry, "kind"), "open");
  EXPECT_EQ(member_text(entry, "artifact_id"), artifact);
  EXPECT_EQ(member_text(entry, "requester"), bob.info.account);
  // The service's record does not supply this name; it comes from what this computer remembers of
  // the send.
  EXPECT_EQ(member_text(entry, "file_name"), "report.txt");
  const std::string request_id = member_text(entry, "request_id");

  // A pasted identifier may be in capitals and have blanks around it. The request path checked
  // below must hold the original lower-case form.
  std::string typed = request_id;
  for (char& c : typed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string approved = f.call("approve", "main", "{\"requestId\":" + js("  " + typed + " ") + "}");
  EXPECT_TRUE(approved.starts_with("ok {\"kind\":\"open\",\"request_id\":" + js(request_id))) << approved;
  // Unlike the entries of the requests list, the answer to an approval is passed on without the
  // local file name.
  EXPECT_EQ(approved.find("file_name"), std::string::npos) << approved;
  EXPECT_EQ(service.requests_to("POST", "/v1/me/requests/" + request_id + "/approve").size(), 1U);
  // Waits for the other thread. It can finish now because the approval has been recorded, and once
  // it has, nothing is left in the list of requests.
  auto done = opened.get();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(f.call("requests", "main"), "ok []");

  // The history and the file itself carry the local name after the record.
  const json::Value history = answer_value(f.call("history", "main"));
  // The pointers are checked before use, because find gives null for a missing member and as_array
  // gives null for another type.
  const json::Value* sent_list = history.find("sent");
  ASSERT_TRUE(sent_list != nullptr && sent_list->as_array() != nullptr && sent_list->as_array()->size() == 1U);
  EXPECT_EQ(member_text(sent_list->as_array()->front(), "file_name"), "report.txt");
  // Ana has sent one file and been sent none, so the second list is present and empty, not
  // missing.
  EXPECT_EQ(to_json(*history.find("received")), "[]");

  std::string upper = artifact;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string status = f.call("file", "main", "{\"artifactId\":" + js(" " + upper + "\n") + "}");
  // The answer is compared in pieces because it contains times that differ from run to run. In the
  // next check "opened_at":1 matches just the first digit of such a time, which is enough to tell
  // it from null.
  EXPECT_TRUE(status.starts_with("ok {\"artifact_id\":" + js(artifact) + ",\"sender\":" + js(ana))) << status;
  // The service keeps when the recipient opened it.
  EXPECT_TRUE(status.find(R"("state":"opened","requested_at":null,"opened_at":1)") != std::string::npos) << status;
  EXPECT_TRUE(status.ends_with(R"(}],"file_name":"report.txt"})")) << status;
  EXPECT_EQ(service.requests_to("GET", "/v1/me/files/" + artifact).size(), 1U);

  // Changes go as the page gave them, with only what is set.
  struct Change {
    // The update is raw JSON as the page would send it; the body is the complete text the service
    // must receive for it.
    std::string update;
    std::string body;
  };
  // A null and an empty list vanish from the body just as absent members do, while revoke is
  // written out as false in each row. The expiry of -5 and the unknown u.other go through
  // unchanged, leaving their judgement to the service. The last row also revokes Bob, which the
  // check after the loop depends on.
  const std::vector<Change> changes{
      {"{}", R"({"revoke":false})"},
      {R"({"view_only":null,"revoke_recipients":[]})", R"({"revoke":false})"},
      {R"({"one_time":true,"expires_at":-5,"revoke_recipients":[")" + bob.info.account + R"(","u.other"]})",
       R"({"one_time":true,"expires_at":-5,"revoke":false,"revoke_recipients":[")" + bob.info.account +
           R"(","u.other"]})"},
  };
  for (const Change& change : changes) {
    // Emptied for each row, so that the single PATCH counted below is the one this row caused.
    service.clear_requests();
    const std::string changed =
        f.call("update_file", "main", "{\"artifactId\":" + js(artifact) + ",\"update\":" + change.update + "}");
    EXPECT_TRUE(changed.ends_with(R"(,"file_name":"report.txt"})")) << changed;
    const auto patches = service.requests_to("PATCH", "/v1/me/files/" + artifact);
    ASSERT_EQ(patches.size(), 1U) << change.update;
    EXPECT_EQ(patches[0].body, change.body);
    EXPECT_EQ(patches[0].header("content-type"), "application/json");
  }
  // The state was "opened" before the updates; the last of them named Bob's account in
  // revoke_recipients.
  EXPECT_NE(f.call("file", "main", "{\"artifactId\":" + js(artifact) + "}").find(R"("state":"revoked")"),
            std::string::npos);
}

// What each command answers before anything could be sent: no configuration,
// a company one, and the commands' own checks of their arguments.
TEST_F(PersonalCommands, RefusalsBeforeAnyRequest) {
  // The two answers a command gives when it has no personal account to work with: one for a
  // computer without configuration, one for a company configuration.
  const std::string not_set_up = personal_error("not_configured", "TUQ is not set up yet");
  const std::string company =
      personal_error("config", "configuration error: this is a company setup, not a personal account");
  // Well formed but belonging to nothing. Dropping a character gives 31 and adding one gives 33,
  // the two lengths next to the 32 that are accepted.
  const std::string valid_id(32, 'a');
  const std::string send_args =
      R"({"req":{"input":"/nothing","to":["b@example.org"],"require_approval":false,"one_time":false}})";
  struct Row {
    // Chooses the computer the row runs on: the company one if true, otherwise the fixture without
    // a configuration.
    bool company_setup;
    std::string_view command;
    std::string args;
    std::string answer;
  };
  // The rows also fix the order of checks. Without a configuration, approve answers "not set up"
  // even to the id "nonsense"; with a company one, the id "abc" is refused for its form, and
  // decline with a good id gets as far as the company refusal. Commands that work before an
  // account exists check their arguments straight away.
  const std::vector<Row> rows{
      {false, "account", "{}", not_set_up},
      {false, "account_name", "{}", not_set_up},
      {false, "set_account_name", R"({"first":"@","last":"<"})", not_set_up},
      {false, "change_password", R"({"current":"a","new":"b"})", not_set_up},
      {false, "lookup", R"({"email":"b@example.org"})", not_set_up},
      {false, "requests", "{}", not_set_up},
      {false, "approve", R"({"requestId":"nonsense"})", not_set_up},
      {false, "decline", R"({"requestId":"nonsense"})", not_set_up},
      {false, "history", "{}", not_set_up},
      {false, "file", "{\"artifactId\":\"" + valid_id + "\"}", not_set_up},
      {false, "send_personal", send_args, not_set_up},
      // The file id is checked first, with or without a configuration.
      {false, "file", "{\"artifactId\":\"" + valid_id.substr(1) + "\"}", personal_error("other", "invalid file ID")},
      {false, "file", "{\"artifactId\":\"" + valid_id + "a\"}", personal_error("other", "invalid file ID")},
      {false, "file", R"({"artifactId":"0123456789abcdef 0123456789abcdef"})",
       personal_error("other", "invalid file ID")},
      {false, "update_file", R"({"artifactId":"/home/ana/plan.tuq","update":{}})",
       personal_error("other", "invalid file ID")},
      {true, "file", R"({"artifactId":"0123456789abcdeg0123456789abcdef"})",
       personal_error("other", "invalid file ID")},
      // A company setup has no personal account to sign with.
      {true, "account", "{}", company},
      {true, "account_name", "{}", company},
      {true, "requests", "{}", company},
      {true, "history", "{}", company},
      {true, "lookup", R"({"email":"b@example.org"})", company},
      {true, "decline", "{\"requestId\":\"" + valid_id + "\"}", company},
      {true, "file", "{\"artifactId\":\"" + valid_id + "\"}", company},
      {true, "change_password", R"({"current":"a","new":"velvet-harbor-quartz-93"})", company},
      {true, "approve", R"({"requestId":"abc"})",
       personal_error("config", "configuration error: IDs are 32 hex characters")},
      {true, "decline", "{\"requestId\":\"" + valid_id + "g\"}",
       personal_error("config", "configuration error: IDs are 32 hex characters")},
      // Names, codes and passwords as the commands check them.
      {true, "set_account_name", R"({"first":" ","last":"Lima"})",
       personal_error("invalid", "names are 1 to 64 characters, without @, < or >")},
      {true, "set_account_name", "{\"first\":\"Ana\",\"last\":\"" + std::string(65, 'x') + "\"}",
       personal_error("invalid", "names are 1 to 64 characters, without @, < or >")},
      {true, "set_account_name", R"({"first":"Ana\tMaria","last":"Lima"})",
       personal_error("invalid", "names are 1 to 64 characters, without @, < or >")},
      {true, "set_account_name", R"({"first":"Ana","last":"Li\\ma"})",
       personal_error("invalid", "names are 1 to 64 characters, without @, < or >")},
      {false, "request_email_code", R"({"email":"a@example.org","purpose":"Sign_up"})",
       personal_error("invalid", "unknown code purpose")},
      {false, "request_email_code", R"({"email":"a@example.org","purpose":"sign_up "})",
       personal_error("invalid", "unknown code purpose")},
      {false, "reset_password",
       R"({"email":"a@example.org","challenge":"0123456789abcdef0123456789abcde","code":"1","newPassword":"weak"})",
       personal_error("invalid", "ask for a new code")},
      {false, "reset_password",
       R"({"email":"a@example.org","challenge":"0123456789abcdef0123456789abcdeff","code":"1","newPassword":"x"})",
       personal_error("invalid", "ask for a new code")},
      {false, "reset_password",
       R"({"email":"a@example.org","challenge":"0123456789abcdef0123456789abcdex","code":"1","newPassword":"x"})",
       personal_error("invalid", "ask for a new code")},
      {false, "email_sign_up",
       R"({"form":{"email":"a@example.org","password":"x","challenge":"00","code":"1"},"reset":false,"replace":false})",
       personal_error("invalid", "ask for a new code")},
      {false, "email_sign_up",
       "{\"form\":{\"email\":\"a@example.org\",\"password\":\"x\",\"challenge\":\"" + valid_id +
           R"(","code":"1","first_name":"Ana"},"reset":false,"replace":false})",
       personal_error("invalid", "enter your first and last name")},
  };
  // A second computer beside f, so rows of both kinds can share one table in any order.
  testing::ShellFixture company_f(testing::company_config());
  for (const Row& row : rows) {
    testing::ShellFixture& on = row.company_setup ? company_f : f;
    EXPECT_EQ(on.call(row.command, "main", row.args), row.answer) << row.command << " " << row.args;
  }
  // Checked once for the whole table: a row that reached the service would leave a request behind,
  // whichever row it was.
  EXPECT_TRUE(service.requests().empty());

  // A weak new password is refused with the rating's advice, nothing sent.
  const std::string weak = f.call(
      "reset_password", "main",
      "{\"email\":\"ana@example.org\",\"challenge\":\"" + valid_id + R"(","code":"1","newPassword":"anaanaanaana"})");
  // Compared by its beginning, since the advice after the colon depends on how the password was
  // rated. The challenge here is well formed, so the refusal is about the password.
  EXPECT_TRUE(weak.starts_with(
      R"(err {"deny_reason":null,"exit_code":2,"kind":"invalid","message":"choose a stronger password: )"))
      << weak;
  EXPECT_TRUE(service.requests().empty());
}

// The service's refusals as the signed requests map them, and the reset's
// service chosen by the environment alone.
TEST_F(PersonalCommands, ServiceRefusalsAndThePersonalService) {
  // The account is needed for the signed requests below; without it account_name would answer that
  // nothing is set up and no scripted reply would be used.
  sign_up();
  // The text for a service that was reached but could not serve: besides the usual members it says
  // that there was an answer, from which host and from which kind of server.
  const auto unavailable = [this](std::string_view message) {
    return "err {\"answered\":true,\"deny_reason\":null,\"exit_code\":3,\"host\":" +
           js(protocol::url_host(service.base_url())) + ",\"kind\":\"unavailable\",\"message\":" + js(message) +
           ",\"path\":null,\"server\":\"service\"}";
  };
  // A redirect is not followed but treated as coming from something in between. The message
  // carries the given reason, such as "a redirect (HTTP 301)", behind a fixed beginning.
  const auto not_the_service = [this](std::string_view message) {
    return "err {\"deny_reason\":null,\"exit_code\":3,\"host\":" + js(protocol::url_host(service.base_url())) +
           ",\"kind\":\"not_the_service\",\"message\":" +
           js("something between this computer and the TUQ service answered instead of it: " + std::string(message)) +
           ",\"path\":null,\"server\":\"service\"}";
  };
  struct Row {
    int status;
    std::string body;
    std::string answer;
  };
  // The error named in the body counts before the status: a 400 reporting "unavailable" is
  // unavailability, while a 409 passes on its detail. The detail beside not_authorized is not
  // shown. Among the 200 replies, an unknown member and text behind the object are both refused,
  // but a missing first_name is read as null.
  const std::vector<Row> rows{
      {404, R"({"error":"not_authorized","detail":"hidden"})",
       personal_error("denied", "access denied: not authorized", "1", "\"not_authorized\"")},
      {409, R"({"error":"invalid_request","detail":"slow down"})", personal_error("invalid", "slow down")},
      {400, R"({"error":"unavailable"})", unavailable("TUQ service unavailable: service reported unavailable")},
      {503, "", unavailable("TUQ service unavailable: HTTP 503")},
      {418, "", personal_error("other", "unexpected HTTP status 418")},
      {301, "", not_the_service("a redirect (HTTP 301)")},
      {200, R"({"first_name":null,"last_name":null,"nick":"a"})",
       personal_error("other", "invalid response: error decoding response body")},
      {200, R"({"first_name":"Ana"} x)", personal_error("other", "invalid response: error decoding response body")},
      {200, R"({"last_name":"Lima"})", R"(ok {"first_name":null,"last_name":"Lima"})"},
  };
  for (const Row& row : rows) {
    // One reply is queued for each row and one call uses it up, so no row can see the reply of
    // another.
    service.script("GET", "/v1/me/name", {test::scripted(static_cast<std::uint16_t>(row.status), row.body)});
    EXPECT_EQ(f.call("account_name", "main"), row.answer) << row.status << " " << row.body;
  }

  // A directory record for the typed address but of a company.
  service.script("GET", "/v1/directory",
                 {test::scripted(404, R"({"error":"invalid_request"})"),
                  test::scripted(400, R"({"error":"invalid_request","detail":"no such"})")});
  // The two queued replies are used in order. A 404 without a detail is worded as an address
  // without an account, using the address typed; the 400 with a detail shows that detail instead.
  EXPECT_EQ(f.call("lookup", "main", R"({"email":"zed@example.org"})"),
            personal_error("invalid", "zed@example.org doesn't have a TUQ account yet"));
  EXPECT_EQ(f.call("lookup", "main", R"({"email":"zed@example.org"})"), personal_error("invalid", "no such"));

  // The reset goes to the environment's service, never the configuration's.
  test::TestService other;
  // The slash at the end must not end up doubled: the reset is still expected under
  // /v1/auth/email/reset. The configuration written by sign_up keeps naming the first service.
  environment.set("TUQ_SERVICE_URL", other.base_url() + "/");
  // Passes the check of its form but was not handed out by this service, so the request is sent
  // and it is the service that refuses it.
  const std::string challenge(32, 'b');
  const std::string reset_args = "{\"email\":\"ana@example.org\",\"challenge\":\"" + challenge +
                                 R"(","code":"123456","newPassword":"lantern-meadow-cobalt-16"})";
  EXPECT_EQ(f.call("reset_password", "main", reset_args),
            personal_error("invalid", "that code is wrong or has expired; ask for a new code"));
  // Both logs are looked at: the request went to the service named now, and the one the account
  // belongs to received nothing.
  EXPECT_EQ(other.requests_to("POST", "/v1/auth/email/reset").size(), 1U);
  EXPECT_TRUE(service.requests_to("POST", "/v1/auth/email/reset").empty());
  // The same loopback URL outside development mode is refused unsent.
  environment.unset("TUQ_DEV");
  EXPECT_EQ(f.call("reset_password", "main", reset_args),
            personal_error("config", "configuration error: insecure URL " + other.base_url() + "/"));
  // Still one, so the insecure URL was refused before a connection was made.
  EXPECT_EQ(other.requests_to("POST", "/v1/auth/email/reset").size(), 1U);
  environment.set("TUQ_DEV", "1");
  // A successful reset must be answered with the JSON null. An empty body with status 200 is an
  // invalid response, and the same status with "null" is success.
  other.script("POST", "/v1/auth/email/reset", {test::scripted(200, ""), test::scripted(200, "null")});
  EXPECT_EQ(f.call("reset_password", "main", reset_args),
            personal_error("other", "invalid response: error decoding response body"));
  EXPECT_EQ(f.call("reset_password", "main", reset_args), "ok null");
}

// The providers as the service's signed record lists them, from the
// environment's personal service whatever configuration is loaded, and the
// environment's settings checked before the record is fetched.
TEST_F(PersonalCommands, ProvidersOfThePersonalService) {
  // The start shared by the expected answers; "dev" is true because the fixture sets TUQ_DEV to
  // "1".
  const std::string head = "ok {\"service_url\":" + js(service.base_url()) + ",\"dev\":true,\"providers\":";
  EXPECT_EQ(f.call("providers", "main"), head + "[]}");

  // The secret and the client identifiers known to the service do not appear in the answer; a
  // provider is listed by name and issuer.
  offer_provider("s3cret");
  service.personal().add_provider({"Second", "https://login.example.org", "other-client", std::nullopt});
  const std::string listed = head + R"([{"name":"Test provider","issuer":)" + js(idp.issuer()) +
                             R"(},{"name":"Second","issuer":"https://login.example.org"}]})";
  EXPECT_EQ(f.call("providers", "main"), listed);
  // A computer set up for a company gets the same list, since the command asks the environment's
  // service and not the configured one.
  testing::ShellFixture company_f(testing::company_config());
  EXPECT_EQ(company_f.call("providers", "main"), listed);
  // Three calls, three fetches: the empty list, the list of two and the one from the company
  // computer. A provider added in between is therefore seen at once.
  EXPECT_EQ(service.requests_to("GET", "/v1/service/record").size(), 3U);

  struct Row {
    const char* variable;
    std::string value;
    std::string answer;
  };
  const std::string fingerprint = test::test_registry_fingerprint().hex();
  // Each row spoils one variable. A fingerprint of 63 characters fails on its form; the 64 letters
  // in the last row have the right form but are not this service's key, so that row fails in the
  // check of the registry key.
  const std::vector<Row> rows{
      {"TUQ_DEV", "", personal_error("config", "configuration error: service URL must be https")},
      {"TUQ_DEV", "true", personal_error("config", "configuration error: service URL must be https")},
      {"TUQ_REGISTRY_FINGERPRINT", fingerprint.substr(1),
       personal_error("config", "configuration error: the registry key fingerprint must be 64 hex characters")},
      {"TUQ_REGISTRY_FINGERPRINT", std::string(64, 'a'), "checking the service's registry key"},
  };
  for (const Row& row : rows) {
    // Going through the scoped environment means the test may overwrite these freely and the
    // values from before the test still come back.
    environment.set(row.variable, row.value);
    const std::string answer = f.call("providers", "main");
    // A row that begins with "err " gives the entire answer; otherwise its text must merely occur
    // somewhere in an error.
    if (row.answer.starts_with("err "))
      EXPECT_EQ(answer, row.answer) << row.variable << "=" << row.value;
    else
      EXPECT_TRUE(answer.starts_with("err ") && answer.find(row.answer) != std::string::npos) << answer;
    // Both variables are put right whichever one the row changed, so the next row has a single
    // fault again.
    environment.set("TUQ_DEV", "1");
    environment.set("TUQ_REGISTRY_FINGERPRINT", fingerprint);
  }
  // Unchanged from before the table, so none of the refused settings led to a fetch of the record.
  EXPECT_EQ(service.requests_to("GET", "/v1/service/record").size(), 3U);
}

// A provider sign-up as the development user: new keys bound to the sign-in,
// the configuration for the provider, and a second sign-up that neither
// replaces this computer's account nor the service's keys unless told to.
TEST_F(PersonalCommands, SignUpThroughAProviderAsTheDevelopmentUser) {
  offer_provider("s3cret");
  // A null issuer leaves the choice to the command, which finds the one provider offered. The
  // development user is padded with blanks and a tab, and the login_hint below must be the bare
  // "ana".
  const json::Value made =
      answer_value(f.call("sign_up", "main", R"({"issuer":null,"reset":false,"devUser":"  ana \t","replace":false})"));
  const std::string account = member_text(made, "account");
  EXPECT_TRUE(account.starts_with("u.")) << account;
  EXPECT_EQ(member_text(made, "email"), "ana@example.org");
  EXPECT_EQ(member_text(made, "issuer"), idp.issuer());
  EXPECT_EQ(idp.last_authorization_query().at("login_hint"), "ana");
  // Kept in a variable that is refilled after the reset, to compare the bodies of successive
  // sign-ups.
  auto sent = service.requests_to("POST", "/v1/accounts");
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_NE(sent[0].body.find("\"issuer\":" + js(idp.issuer())), std::string::npos) << sent[0].body;
  EXPECT_NE(sent[0].body.find(R"("reset":false)"), std::string::npos) << sent[0].body;
  auto config = client::load_config(f.config_path);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->idp_issuer, idp.issuer());
  // For a personal account the account identifier takes the place of the organisation in the
  // configuration.
  EXPECT_EQ(config->org_id, account);
  // The account's own requests are signed with the keys just registered.
  EXPECT_TRUE(f.call("account", "main").starts_with("ok {\"account\":" + js(account))) << account;
  // The last GET is the one from the account command just above; a valid signature means that the
  // service has the public part of the key in this computer's keychain.
  EXPECT_EQ(service.requests_to("GET", "/v1/me").back().signature, test::SignatureCheck::Valid);

  const std::string again = R"({"issuer":)" + js(idp.issuer()) + R"(,"reset":false,"devUser":"ana","replace":false})";
  EXPECT_EQ(f.call("sign_up", "main", again),
            personal_error("config", "configuration error: " + f.config_path.string() + " exists; sign out first"));
  // Still one: the existing configuration refuses before the service is asked.
  EXPECT_EQ(service.requests_to("POST", "/v1/accounts").size(), 1U);
  // Allowing replacement gets past the configuration, and now the service refuses, because the
  // account has keys and reset is false. The two flags guard different things, and one does not
  // imply the other.
  EXPECT_EQ(f.call("sign_up", "main", R"({"reset":false,"devUser":"ana","replace":true})"),
            personal_error("account_exists",
                           "this account already has keys on another device: restore your backup, or reset your keys"));
  // Although replacement was allowed, the failed attempt must leave the first keys in use.
  EXPECT_EQ(member_text(answer_value(f.call("account", "main")), "kem_key_id"), member_text(made, "kem_key_id"));

  // With both flags set the account stays the same and its keys are new, so the kem_key_id has to
  // differ from that of the first sign-up.
  const json::Value reset = answer_value(f.call("sign_up", "main", R"({"reset":true,"devUser":"ana","replace":true})"));
  EXPECT_EQ(member_text(reset, "account"), account);
  EXPECT_NE(member_text(reset, "kem_key_id"), member_text(made, "kem_key_id"));
  sent = service.requests_to("POST", "/v1/accounts");
  // The first sign-up, the one the service refused and the reset. The attempt stopped by the
  // configuration is not among them.
  ASSERT_EQ(sent.size(), 3U);
  EXPECT_NE(sent[2].body.find(R"("reset":true)"), std::string::npos) << sent[2].body;
  EXPECT_EQ(member_text(answer_value(f.call("account", "main")), "kem_key_id"), member_text(reset, "kem_key_id"));
  EXPECT_EQ(service.requests_to("GET", "/v1/me").back().signature, test::SignatureCheck::Valid);
}

// Provider sign-ups that fail leave this computer as it was; a provider the
// service does not offer is refused before any sign-in.
TEST_F(PersonalCommands, ProviderSignUpRefusals) {
  const std::string not_offered =
      personal_error("config", "configuration error: the service doesn't offer this sign-in provider");
  // No provider has been added yet, so even a request that names no issuer has nothing to choose
  // from.
  EXPECT_EQ(f.call("sign_up", "main", R"({"reset":false,"devUser":"ana","replace":false})"), not_offered);
  offer_provider();
  std::string upper_issuer = idp.issuer();
  for (char& c : upper_issuer) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The issuer is compared character by character: a slash at the end, capitals or a blank in
  // front each make it a different provider. The value is not trimmed, unlike the development
  // user's name.
  for (const std::string& issuer : {idp.issuer() + "/", upper_issuer, " " + idp.issuer()}) {
    EXPECT_EQ(
        f.call("sign_up", "main", R"({"issuer":)" + js(issuer) + R"(,"reset":false,"devUser":"ana","replace":false})"),
        not_offered)
        << issuer;
  }
  // The provider saw no authorization request, so the refusals came before the sign-in was
  // started.
  EXPECT_TRUE(idp.last_authorization_query().empty());

  // Makes the provider end the authorization with an error, so that the failure falls after the
  // new keys were made and before the account is sent.
  idp.set([](auto& behaviour) { behaviour.authorize_mode = "error"; });
  const std::string refused = f.call("sign_up", "main", R"({"reset":false,"devUser":"ana","replace":false})");
  EXPECT_TRUE(refused.starts_with(R"(err {"deny_reason":null,"exit_code":2,"kind":"login","message":"login failed: )"))
      << refused;
  // Without a completed sign-in there is no token to register with, so neither an account nor a
  // configuration may result.
  EXPECT_TRUE(service.requests_to("POST", "/v1/accounts").empty());
  EXPECT_FALSE(fs::exists(f.config_path));
  // The keys waited in the keychain during the sign-in, and went with it.
  EXPECT_TRUE(f.keychain.credentials->entries.empty());
}

// Both restores show the backup dialog first and open the chosen file with
// the recovery password before anything reaches the service or a provider.
TEST_F(PersonalCommands, RestoresOpenTheBackupBeforeAnyRequest) {
  sign_up();
  offer_provider();
  // Made from this computer's account, so it must come after sign_up; with the right words it
  // would open, and the rows that use it fail by the password alone.
  const fs::path backup = backup_of_this_computer("ana.tuqbackup");
  const fs::path not_a_backup = other_folder / "notes.tuqbackup";
  std::ofstream(not_a_backup) << "not a backup at all";
  const fs::path damaged = other_folder / "damaged.tuqbackup";
  {
    // Sealed under the right recovery words, so it does decrypt, but the "{}" inside holds no
    // keys. This separates "this backup is damaged" from the answer for a wrong password.
    auto sealed = core::seal_backup_blob(crypto::as_bytes(recovery_words), crypto::as_bytes(std::string_view("{}")),
                                         crypto::system_random(), cheap_backup);
    ASSERT_TRUE(sealed);
    // Written in binary mode because sealed data may contain any byte. The temporary stream closes
    // the file when the statement ends.
    std::ofstream(damaged, std::ios::binary)
        .write(reinterpret_cast<const char*>(sealed->data()), static_cast<std::streamsize>(sealed->size()));
  }
  // One message covers a wrong password, an empty one and a file of another kind, since from the
  // outside these cannot be told apart.
  const std::string wrong = personal_error("backup", "wrong recovery password, or not a TUQ backup");
  struct Row {
    std::optional<fs::path> chosen;  // none: the dialog is closed
    std::string_view password;
    std::string answer;
  };
  // Closing the dialog is no error: the command answers null. A missing file and a folder give the
  // system's own reasons under the kind "io", before a password matters.
  const std::vector<Row> rows{
      {std::nullopt, recovery_words, "ok null"},
      {backup, "recovery words 1235", wrong},
      {backup, "", wrong},
      {not_a_backup, recovery_words, wrong},
      {damaged, recovery_words, personal_error("backup", "this backup is damaged")},
      {other_folder / "gone.tuqbackup", recovery_words, personal_error("io", "No such file or directory")},
      {other_folder.path(), recovery_words, personal_error("io", "Is a directory")},
  };
  // Another computer, with nothing set up yet.
  testing::ShellFixture fresh;
  // Signing up has left requests in the log, and the check after the loops wants it empty.
  service.clear_requests();
  // The challenge has the right form but was not handed out and the code is made up. That does no
  // harm, as no row gets far enough to send them.
  const std::string form =
      R"({"email":"ana@example.org","password":"x","challenge":")" + std::string(32, 'a') + R"(","code":"1"})";
  for (const std::string_view command : {"restore", "email_restore"}) {
    for (const Row& row : rows) {
      // The dialog's answer has to be queued before the call, because the command shows the dialog
      // while it runs.
      if (row.chosen)
        fresh.dialogs.choose_next(*row.chosen);
      else
        fresh.dialogs.answer_next(std::nullopt);
      // The two commands name the recovery password differently: "password" for the provider's
      // road, "recoveryPassword" beside the form for the e-mail road, where "password" is the
      // account's.
      const std::string args =
          command == "restore"
              ? R"({"password":)" + js(row.password) + R"(,"devUser":"ana","replace":false})"
              : R"({"form":)" + form + R"(,"recoveryPassword":)" + js(row.password) + R"(,"replace":false})";
      EXPECT_EQ(fresh.call(command, "main", args), row.answer) << command << " " << args;
    }
  }
  // Checked after both commands and all rows, together with the provider: nothing was sent to
  // either, and nothing was set up.
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(idp.last_authorization_query().empty());
  EXPECT_FALSE(fs::exists(fresh.config_path));
  const auto shown = fresh.dialogs.shown();
  // One dialog for each call: two commands with seven rows make 14. Rows with an empty or wrong
  // password count as well, so the file is chosen before the password is looked at.
  ASSERT_EQ(shown.size(), 2 * rows.size());
  for (const auto& dialog : shown) {
    EXPECT_EQ(dialog.kind, "open_file");
    EXPECT_EQ(dialog.request.title, "Choose your TUQ backup");
    ASSERT_EQ(dialog.request.filters.size(), 1U);
    EXPECT_EQ(dialog.request.filters[0].name, "TUQ backups");
    EXPECT_EQ(dialog.request.filters[0].extensions, std::vector<std::string>{"tuqbackup"});
  }
}

// A backup's keys set another computer up for their own account by either
// road, and are refused for another account before anything is stored; with an account set up, the backup is still opened before the
// configuration refuses.
TEST_F(PersonalCommands, RestoredKeysSetAnotherComputerUp) {
  // The answer is kept because its account and key identifiers are what the restored computer must
  // show again.
  const json::Value ana = sign_up();
  offer_provider();
  const fs::path backup = backup_of_this_computer("ana.tuqbackup");
  client::InstalledAccount bob = other_account("bob@example.org");
  // Bob's keys are sealed under the same recovery words, so his backup opens and the refusal below
  // can come from its owner alone.
  const fs::path bobs_backup = backup_of(bob.client, "bob.tuqbackup");

  struct Road {
    std::string_view command;
    // Called anew for each attempt, because on the e-mail road it asks for a fresh code while
    // building the form. It captures this test's variables by reference and is used within the
    // test only.
    std::function<std::string(bool replace)> args;
    std::string_view sign_up_path;
  };
  const std::vector<Road> roads{
      {"restore",
       [&](bool replace) {
         return R"({"issuer":null,"password":)" + js(recovery_words) + R"(,"devUser":"ana","replace":)" +
                (replace ? "true" : "false") + "}";
       },
       "/v1/accounts"},
      {"email_restore",
       [&](bool replace) {
         return "{\"form\":" + email_form("ana@example.org", first_password, false) +
                ",\"recoveryPassword\":" + js(recovery_words) + ",\"replace\":" + (replace ? "true" : "false") + "}";
       },
       "/v1/accounts/email"},
  };
  // The service's own accounts never hold another's keys, so it is a service
  // that accepts the sign-in with them which meets the owner check.
  const std::string anas_account = R"({"account":)" + js(member_text(ana, "account")) +
                                   R"(,"email":"ana@example.org","issuer":"tuq:email","created_at":1})";
  for (const Road& road : roads) {
    // Each road begins on a computer without a configuration; the successful restore would
    // otherwise block the next road.
    testing::ShellFixture fresh;
    service.clear_requests();
    // Only the first sign-up on this path gets the scripted answer. Later ones reach the service's
    // ordinary handling, which is what the successful restore needs.
    service.script("POST", std::string(road.sign_up_path), {test::scripted(200, anas_account)});
    fresh.dialogs.choose_next(bobs_backup);
    // The keys are Bob's and the account the service answered with is Ana's. The message names
    // both addresses, the owner from the backup and the account signed in to.
    EXPECT_EQ(fresh.call(road.command, "main", road.args(false)),
              personal_error("backup", "this backup belongs to bob@example.org, not to ana@example.org"))
        << road.command;
    // The request was sent, so the owner is compared after the service's answer, when the account
    // is known, and before the configuration is written.
    EXPECT_EQ(service.requests_to("POST", road.sign_up_path).size(), 1U);
    EXPECT_FALSE(fs::exists(fresh.config_path));
    // The backup's keys waited in the keychain for the answer, and went with the refusal.
    EXPECT_TRUE(fresh.keychain.credentials->entries.empty());

    // The same computer is used again: the refusal left nothing behind that would hinder a restore
    // with the right backup.
    fresh.dialogs.choose_next(backup);
    const json::Value restored = answer_value(fresh.call(road.command, "main", road.args(false)));
    EXPECT_EQ(member_text(restored, "account"), member_text(ana, "account")) << road.command;
    // Both identifiers equal those of the original computer, so the keys were taken from the
    // backup and not made anew.
    EXPECT_EQ(member_text(restored, "signing_key_id"), member_text(ana, "signing_key_id"));
    EXPECT_EQ(member_text(restored, "kem_key_id"), member_text(ana, "kem_key_id"));
    const auto sent = service.requests_to("POST", road.sign_up_path);
    // The scripted sign-up and the real one. The second is the one whose body is examined next.
    ASSERT_EQ(sent.size(), 2U);
    // Each road has its own way of telling the service to leave the registered keys alone:
    // "reset":false for a provider, "keys":"keep" for e-mail.
    const bool keeps = road.command == "restore" ? sent[1].body.find(R"("reset":false)") != std::string::npos
                                                 : sent[1].body.find(R"("keys":"keep")") != std::string::npos;
    EXPECT_TRUE(keeps) << sent[1].body;
    EXPECT_EQ(member_text(answer_value(fresh.call("account", "main")), "account"), member_text(ana, "account"));
    EXPECT_EQ(service.requests_to("GET", "/v1/me").back().signature, test::SignatureCheck::Valid);

    // The computer now has a configuration, so the right backup with the right words is refused
    // with "sign out first".
    fresh.dialogs.choose_next(backup);
    EXPECT_EQ(
        fresh.call(road.command, "main", road.args(false)),
        personal_error("config", "configuration error: " + fresh.config_path.string() + " exists; sign out first"));
    fresh.dialogs.choose_next(bobs_backup);
    // Two faults at once, an existing configuration and wrong words: the answer is about the
    // backup, which shows that it is opened before the configuration is considered. Bob's backup
    // serves as well as any, since it is not opened.
    EXPECT_EQ(fresh.call(road.command, "main",
                         road.command == "restore"
                             ? R"({"password":"not the words","devUser":"ana","replace":false})"
                             : R"({"form":{"email":"a@example.org","password":"x","challenge":"00","code":"1"},)"
                               R"("recoveryPassword":"not the words","replace":false})"),
              personal_error("backup", "wrong recovery password, or not a TUQ backup"));
    // The two refusals on the configured computer sent no sign-up.
    EXPECT_EQ(service.requests_to("POST", road.sign_up_path).size(), 2U);
    // Four calls and four dialogs: Bob's backup, Ana's, Ana's again on the configured computer,
    // and the one with the wrong words.
    EXPECT_EQ(fresh.dialogs.shown().size(), 4U);
  }
}

// Who is asked to confirm it's them, once the client holds the presence lock:
// approve always (before its id is looked at), decline never, a file's rules
// only when the last confirmation has lapsed, a password change always (but
// not for a weak password); a refusal sends nothing.
TEST_F(PersonalCommands, PresenceOfApprovalsFileChangesAndPasswords) {
  using Prompt = client::testing::FakePresencePrompt::Answer;
  const std::string account = member_text(sign_up(), "account");
  client::InstalledAccount bob = other_account("bob@example.org");
  const std::string bad_id = personal_error("config", "configuration error: IDs are 32 hex characters");
  // Has the right form but names no request, so an approval passes the check of its id and is
  // refused by the service. The steps that use it need just the beginning of an error.
  const std::string unknown_id(32, 'c');
  const std::string approve_unknown = "{\"requestId\":\"" + unknown_id + "\"}";
  const std::string approve_path = "/v1/me/requests/" + unknown_id + "/approve";

  // Without the lock (a development configuration) approve asks nothing.
  EXPECT_EQ(f.call("approve", "main", R"({"requestId":"abc"})"), bad_id);
  // The count is zero even though the command was refused, so the malformed id was reported
  // without a prompt.
  EXPECT_EQ(f.prompt->calls(), 0);

  const fs::path input = f.folder / "plan.txt";
  std::ofstream(input) << "plans\n";
  // A file without approval, so its rules can be changed later without a request about it standing
  // open.
  const std::string artifact =
      member_text(answer_value(f.call("send_personal", "main",
                                      "{\"req\":{\"input\":" + js(input.string()) +
                                          R"(,"to":["bob@example.org"],"require_approval":false,"one_time":false}})")),
                  "artifact_id");
  ASSERT_EQ(artifact.size(), 32U);
  // Switched on after the account and the file exist, so the prompts recorded from here belong to
  // the steps below.
  f.ask_presence_in_development();
  const std::string update = "{\"artifactId\":\"" + artifact + R"(","update":{"one_time":true}})";
  const std::string patch_path = "/v1/me/files/" + artifact;
  service.clear_requests();

  struct Step {
    // What the person would answer if asked in this step. It has no effect where no prompt is
    // shown, which the steps with an empty "asked" use to their advantage.
    Prompt prompt;
    std::string command;
    std::string args;
    std::string answer;              // the whole answer, or the start of an "ok" one
    std::vector<std::string> asked;  // the reasons shown by this step
    std::string sent;                // "METHOD path" that must have been sent by it, or empty
  };
  const std::string approving = "approve a request about your file";
  const std::string changing = "change who can open your file";
  const std::string password = "change your password";
  // The steps share one lock and one account, so their order matters. The third update_file passes
  // although the prompt is set to No, because the one before it was confirmed. The last change
  // gives as its current password the one set by the step above it. Moving or removing a step
  // changes what the later ones should expect.
  const std::vector<Step> steps{
      {Prompt::No, "approve", R"({"requestId":"abc"})", std::string(not_confirmed), {approving}, ""},
      {Prompt::Yes, "approve", R"({"requestId":"abc"})", bad_id, {approving}, ""},
      // Confirmed a moment ago, and asked again.
      {Prompt::Yes, "approve", approve_unknown, "err ", {approving}, "POST " + approve_path},
      {Prompt::No, "approve", approve_unknown, std::string(not_confirmed), {approving}, ""},
      {Prompt::No,
       "decline",
       "{\"requestId\":\"" + unknown_id + "\"}",
       "err ",
       {},
       "POST /v1/me/requests/" + unknown_id + "/decline"},
      // The refusal above locked the lock: the change asks, and is refused.
      {Prompt::No, "update_file", update, std::string(not_confirmed), {changing}, ""},
      {Prompt::Yes, "update_file", update, "ok {\"artifact_id\":" + js(artifact), {changing}, "PATCH " + patch_path},
      // Within the relock interval it does not ask again.
      {Prompt::No, "update_file", update, "ok {\"artifact_id\":" + js(artifact), {}, "PATCH " + patch_path},
      {Prompt::Yes,
       "change_password",
       R"({"current":"x","new":"anaanaanaana"})",
       R"(err {"deny_reason":null,"exit_code":2,"kind":"invalid","message":"choose a stronger password: )",
       {},
       ""},
      {Prompt::No,
       "change_password",
       "{\"current\":" + js(first_password) + R"(,"new":"velvet-harbor-quartz-93"})",
       std::string(not_confirmed),
       {password},
       ""},
      {Prompt::Yes,
       "change_password",
       "{\"current\":" + js(first_password) + R"(,"new":"velvet-harbor-quartz-93"})",
       "ok null",
       {password},
       "POST /v1/me/password"},
      {Prompt::Yes,
       "change_password",
       R"({"current":"velvet-harbor-quartz-93","new":"amber-glacier-tunnel-58"})",
       "ok null",
       {password},
       "POST /v1/me/password"},
  };
  // Grows along with the steps, since the prompt keeps the reasons from the beginning. Comparing
  // the full lists after each step shows a prompt too many as well as one missing.
  std::vector<std::string> reasons;
  for (const Step& step : steps) {
    f.prompt->answer_with(step.prompt);
    // Taken before the call, so the requests of this step can be told from those of earlier ones
    // without clearing the log.
    const std::size_t before = service.requests().size();
    const std::string answer = f.call(step.command, "main", step.args);
    // An expected text that ends in a brace has to match completely. Others may be just the
    // beginning, such as "err " or the start of a file's record, whose remainder varies.
    EXPECT_TRUE(answer == step.answer || (!step.answer.ends_with("}") && answer.starts_with(step.answer)))
        << step.command << " " << step.args << ": " << answer;
    reasons.insert(reasons.end(), step.asked.begin(), step.asked.end());
    EXPECT_EQ(f.prompt->reasons(), reasons) << step.command << " " << step.args;
    const auto requests = service.requests();
    // Guards the subtraction of old from new requests: back() below is this step's request only if
    // the log has grown.
    ASSERT_GE(requests.size(), before);
    // With nothing expected the log must be exactly as long as before, so a refused prompt or a
    // weak password sent nothing at all. Otherwise exactly one request is allowed, which also
    // rules out a repeated one.
    if (step.sent.empty()) {
      EXPECT_EQ(requests.size(), before) << step.command << " " << step.args;
    } else {
      ASSERT_EQ(requests.size(), before + 1) << step.command << " " << step.args;
      EXPECT_EQ(requests.back().method + " " + requests.back().path(), step.sent);
    }
  }
  // The end state at the service agrees with the steps: the second confirmed password is in force,
  // and the refused change to the first left no trace in between.
  EXPECT_EQ(service.personal().account_password(account), "amber-glacier-tunnel-58");
  // Set by the confirmed update; the file had been sent with one_time false.
  EXPECT_TRUE(service.personal().file_rules(artifact)->one_time);
}

}  // namespace
}  // namespace tuq::shell
