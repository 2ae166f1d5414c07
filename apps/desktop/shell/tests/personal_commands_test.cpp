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

#include "protocol/test_service_personal.hpp"
#include "shell_fixture.hpp"
#include "tuq/client/personal_open.hpp"
#include "tuq/json/value.hpp"
#include "view_sender.hpp"

namespace tuq::shell {
namespace {

namespace fs = std::filesystem;
namespace wire = protocol::wire;

constexpr std::string_view first_password = "plum-orbit-canyon-47";

// The process environment for one test, put back as it was afterwards.
class ScopedEnvironment {
 public:
  void set(const char* name, const std::string& value) {
    remember(name);
    ::setenv(name, value.c_str(), 1);
  }
  void unset(const char* name) {
    remember(name);
    ::unsetenv(name);
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  void remember(const char* name) {
    if (saved_.contains(name)) return;
    const char* value = std::getenv(name);
    saved_[name] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// The value of an "ok" answer.
json::Value answer_value(const std::string& line) {
  EXPECT_TRUE(line.starts_with("ok ")) << line;
  auto value = json::parse_value(line.size() > 3 ? std::string_view(line).substr(3) : std::string_view("null"));
  EXPECT_TRUE(value) << line;
  return value ? std::move(*value) : json::Value{};
}

std::string member_text(const json::Value& value, std::string_view key) {
  const json::Value* member = value.find(key);
  const std::string* text = member != nullptr ? member->as_string() : nullptr;
  return text != nullptr ? *text : std::string();
}

std::string js(std::string_view text) { return json_quote(std::string(text)); }

std::string ui_error(std::string_view kind, std::string_view message, std::string_view exit_code = "2",
                     std::string_view deny = "null") {
  return "err {\"deny_reason\":" + std::string(deny) + ",\"exit_code\":" + std::string(exit_code) + ",\"kind\":\"" +
         std::string(kind) + "\",\"message\":" + js(message) + ",\"path\":null}";
}

class PersonalCommands : public ::testing::Test {
 protected:
  PersonalCommands() {
    environment.set("TUQ_SERVICE_URL", service.base_url());
    environment.set("TUQ_REGISTRY_FINGERPRINT", test::test_registry_fingerprint().hex());
    environment.set("TUQ_DEV", "1");
  }

  // A code e-mailed for the purpose, as the page asks for it; the challenge.
  std::string email_code(std::string_view email, std::string_view purpose) {
    const json::Value answer = answer_value(f.call(
        "request_email_code", "main",
        "{\"email\":" + js(email) + ",\"purpose\":" + js(purpose) + "}"));
    return member_text(answer, "challenge");
  }

  std::string email_form(std::string_view email, std::string_view password, bool names) {
    const std::string challenge = email_code(email, "sign_up");
    std::string form = "{\"email\":" + js(email) + ",\"password\":" + js(password) +
                       ",\"challenge\":" + js(challenge) +
                       ",\"code\":" + js(service.personal().email_code(email).value_or("")) ;
    if (names) form += R"(,"first_name":"Ana","last_name":"Lima")";
    return form + "}";
  }

  // This computer's account, made through the commands.
  json::Value sign_up(std::string_view email = "ana@example.org") {
    return answer_value(f.call("email_sign_up", "main",
                               "{\"form\":" + email_form(email, first_password, true) +
                                   ",\"reset\":false,\"replace\":false}"));
  }

  // Another person's account on a computer of its own.
  client::InstalledAccount other_account(std::string_view email) {
    auto made = testing::sign_up_by_email(service, {other_folder / email / "config.toml", other_folder / email / "s.json"},
                                          other_keychain.keychain, email);
    EXPECT_TRUE(made) << made.error();
    return std::move(*made);
  }

  ScopedEnvironment environment;
  test::TestService service;
  testing::ShellFixture f;
  testing::TempFolder other_folder;
  client::testing::MemoryKeychain other_keychain;
};

TEST_F(PersonalCommands, AccountMadeByEmailCodeWithItsNameAndPasswords) {
  // The code goes to the personal service with the address trimmed; the
  // challenge comes back in lower case.
  const std::string challenge = email_code("  ana@example.org ", "sign_up");
  EXPECT_EQ(challenge.size(), 32U);
  const auto code_requests = service.requests_to("POST", "/v1/auth/email/code");
  ASSERT_EQ(code_requests.size(), 1U);
  EXPECT_EQ(code_requests[0].body, R"({"email":"ana@example.org","purpose":"sign_up"})");
  EXPECT_FALSE(code_requests[0].header("tuq-signature"));

  const json::Value made = sign_up();
  const std::string account = member_text(made, "account");
  EXPECT_TRUE(account.starts_with("u.")) << account;
  EXPECT_EQ(member_text(made, "provider"), "Email");

  const std::string details = f.call("account", "main");
  EXPECT_TRUE(details.starts_with("ok {\"account\":" + js(account) +
                                  R"(,"email":"ana@example.org","provider":"Email","issuer":"tuq:email","created_at":)"))
      << details;
  EXPECT_EQ(member_text(answer_value(details), "kem_key_id"), member_text(made, "kem_key_id"));
  const auto me = service.requests_to("GET", "/v1/me");
  ASSERT_EQ(me.size(), 1U);
  EXPECT_FALSE(me[0].header("content-type"));
  EXPECT_EQ(me[0].signature, test::SignatureCheck::Valid);

  EXPECT_EQ(f.call("account_name", "main"), R"(ok {"first_name":null,"last_name":null})");
  EXPECT_EQ(f.call("set_account_name", "main", R"({"first":"  Ana Maria\n","last":"Lima"})"),
            R"(ok {"first_name":"Ana Maria","last_name":"Lima"})");
  EXPECT_EQ(service.requests_to("PUT", "/v1/me/name").at(0).body, R"({"first_name":"Ana Maria","last_name":"Lima"})");
  EXPECT_EQ(f.call("account_name", "main"), R"(ok {"first_name":"Ana Maria","last_name":"Lima"})");

  // Changed with the current password; then reset with an e-mailed code.
  EXPECT_EQ(f.call("change_password", "main",
                   "{\"current\":" + js(first_password) + R"(,"new":"velvet-harbor-quartz-93"})"),
            "ok null");
  EXPECT_EQ(service.personal().account_password(account), "velvet-harbor-quartz-93");
  EXPECT_EQ(f.call("change_password", "main", R"({"current":"not it","new":"amber-glacier-tunnel-58"})"),
            ui_error("invalid", "that isn't your current password"));

  const std::string reset_challenge = email_code("ana@example.org", "reset_password");
  const std::string code = service.personal().email_code("ana@example.org").value_or("");
  std::string upper = reset_challenge;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(f.call("reset_password", "main",
                   "{\"email\":\" ana@example.org \",\"challenge\":" + js(" " + upper + "\n") +
                       ",\"code\":" + js(" " + code + " ") + R"(,"newPassword":" lantern-meadow-cobalt-16 "})"),
            "ok null");
  EXPECT_EQ(service.requests_to("POST", "/v1/auth/email/reset").at(0).body,
            "{\"challenge\":\"" + reset_challenge + "\",\"code\":\"" + code +
                R"(","email":"ana@example.org","new_password":" lantern-meadow-cobalt-16 "})");
  EXPECT_EQ(service.personal().account_password(account), " lantern-meadow-cobalt-16 ");

  // A second sign-up on this computer would replace its account.
  const std::string again = f.call("email_sign_up", "main",
                                   "{\"form\":" + email_form("ana@example.org", first_password, false) +
                                       ",\"reset\":false,\"replace\":false}");
  EXPECT_EQ(again, ui_error("config", "configuration error: " + f.config_path.string() + " exists; sign out first"));
}


TEST_F(PersonalCommands, DirectorySendApprovalHistoryAndOneFilesRules) {
  const std::string ana = member_text(sign_up(), "account");
  client::InstalledAccount bob = other_account("bob@example.org");

  // Trimmed, form-encoded, and answered with the registry's own spelling.
  EXPECT_EQ(f.call("lookup", "main", R"({"email":" BOB+x@example.org "})"),
            ui_error("invalid", "BOB+x@example.org doesn't have an TUQ account yet"));
  EXPECT_EQ(service.requests_to("GET", "/v1/directory").back().target, "/v1/directory?email=BOB%2Bx%40example.org");
  EXPECT_EQ(f.call("lookup", "main", R"({"email":" BOB@example.org "})"),
            "ok {\"account\":" + js(bob.info.account) + R"(,"email":"bob@example.org"})");

  // Sent asking approval of each open; share requests only go with view-only.
  const fs::path input = f.folder / "report.txt";
  std::ofstream(input) << "quarterly numbers\n";
  const json::Value sent = answer_value(f.call(
      "send_personal", "main",
      "{\"req\":{\"input\":" + js(input.string()) +
          R"(,"to":[" bob@example.org"],"require_approval":true,"one_time":false,"allow_share_requests":true}})"));
  const std::string artifact = member_text(sent, "artifact_id");
  const std::string protected_path = member_text(sent, "path");
  ASSERT_EQ(artifact.size(), 32U);
  ASSERT_TRUE(fs::exists(protected_path));
  const auto rules = service.personal().file_rules(artifact);
  ASSERT_TRUE(rules);
  EXPECT_TRUE(rules->require_approval);
  EXPECT_FALSE(rules->allow_share_requests);
  EXPECT_EQ(f.call("reveal", "main", "{\"path\":" + js(protected_path) + "}"), "ok null");

  // Bob's open waits for Ana's answer; her list names the file as she sent it.
  client::CancelFlag cancel;
  auto opened = std::async(std::launch::async, [&] {
    return client::open_personal_file(bob.client, protected_path, client::OpenTarget{other_folder / "out"},
                                      [](const client::OpenStage&) {}, cancel,
                                      client::ReleasePolling{std::chrono::milliseconds(20), std::chrono::milliseconds(5)});
  });
  json::Value listed;
  for (int round = 0; round < 500; ++round) {
    listed = answer_value(f.call("requests", "main"));
    if (listed.as_array() != nullptr && !listed.as_array()->empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(listed.as_array() != nullptr && listed.as_array()->size() == 1U);
  const json::Value& entry = listed.as_array()->front();
  EXPECT_EQ(member_text(entry, "kind"), "open");
  EXPECT_EQ(member_text(entry, "artifact_id"), artifact);
  EXPECT_EQ(member_text(entry, "requester"), bob.info.account);
  EXPECT_EQ(member_text(entry, "file_name"), "report.txt");
  const std::string request_id = member_text(entry, "request_id");

  std::string typed = request_id;
  for (char& c : typed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string approved = f.call("approve", "main", "{\"requestId\":" + js("  " + typed + " ") + "}");
  EXPECT_TRUE(approved.starts_with("ok {\"kind\":\"open\",\"request_id\":" + js(request_id))) << approved;
  EXPECT_EQ(approved.find("file_name"), std::string::npos) << approved;
  EXPECT_EQ(service.requests_to("POST", "/v1/me/requests/" + request_id + "/approve").size(), 1U);
  auto done = opened.get();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(f.call("requests", "main"), "ok []");

  // The history and the file itself carry the local name after the record.
  const json::Value history = answer_value(f.call("history", "main"));
  const json::Value* sent_list = history.find("sent");
  ASSERT_TRUE(sent_list != nullptr && sent_list->as_array() != nullptr && sent_list->as_array()->size() == 1U);
  EXPECT_EQ(member_text(sent_list->as_array()->front(), "file_name"), "report.txt");
  EXPECT_EQ(to_json(*history.find("received")), "[]");

  std::string upper = artifact;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string status = f.call("file", "main", "{\"artifactId\":" + js(" " + upper + "\n") + "}");
  EXPECT_TRUE(status.starts_with("ok {\"artifact_id\":" + js(artifact) + ",\"sender\":" + js(ana))) << status;
  EXPECT_TRUE(status.ends_with(R"("state":"opened","requested_at":null,"opened_at":null}],"file_name":"report.txt"})"))
      << status;
  EXPECT_EQ(service.requests_to("GET", "/v1/me/files/" + artifact).size(), 1U);

  // Changes go as the page gave them, with only what is set.
  struct Change {
    std::string update;
    std::string body;
  };
  const std::vector<Change> changes{
      {"{}", R"({"revoke":false})"},
      {R"({"view_only":null,"revoke_recipients":[]})", R"({"revoke":false})"},
      {R"({"one_time":true,"expires_at":-5,"revoke_recipients":[")" + bob.info.account + R"(","u.other"]})",
       R"({"one_time":true,"expires_at":-5,"revoke":false,"revoke_recipients":[")" + bob.info.account +
           R"(","u.other"]})"},
  };
  for (const Change& change : changes) {
    service.clear_requests();
    const std::string changed =
        f.call("update_file", "main", "{\"artifactId\":" + js(artifact) + ",\"update\":" + change.update + "}");
    EXPECT_TRUE(changed.ends_with(R"(,"file_name":"report.txt"})")) << changed;
    const auto patches = service.requests_to("PATCH", "/v1/me/files/" + artifact);
    ASSERT_EQ(patches.size(), 1U) << change.update;
    EXPECT_EQ(patches[0].body, change.body);
    EXPECT_EQ(patches[0].header("content-type"), "application/json");
  }
  EXPECT_NE(f.call("file", "main", "{\"artifactId\":" + js(artifact) + "}").find(R"("state":"revoked")"),
            std::string::npos);
}


// What each command answers before anything could be sent: no configuration,
// a company one, and the commands' own checks of their arguments.
TEST_F(PersonalCommands, RefusalsBeforeAnyRequest) {
  const std::string not_set_up = ui_error("not_configured", "TUQ is not set up yet");
  const std::string company = ui_error("config", "configuration error: this is a company setup, not a personal account");
  const std::string valid_id(32, 'a');
  const std::string send_args = R"({"req":{"input":"/nothing","to":["b@example.org"],"require_approval":false,"one_time":false}})";
  struct Row {
    bool company_setup;
    std::string_view command;
    std::string args;
    std::string answer;
  };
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
      {false, "file", "{\"artifactId\":\"" + valid_id.substr(1) + "\"}", ui_error("other", "invalid file ID")},
      {false, "file", "{\"artifactId\":\"" + valid_id + "a\"}", ui_error("other", "invalid file ID")},
      {false, "file", R"({"artifactId":"0123456789abcdef 0123456789abcdef"})", ui_error("other", "invalid file ID")},
      {false, "update_file", R"({"artifactId":"/home/ana/plan.tuq","update":{}})", ui_error("other", "invalid file ID")},
      {true, "file", R"({"artifactId":"0123456789abcdeg0123456789abcdef"})", ui_error("other", "invalid file ID")},
      // A company setup has no personal account to sign with.
      {true, "account", "{}", company},
      {true, "account_name", "{}", company},
      {true, "requests", "{}", company},
      {true, "history", "{}", company},
      {true, "lookup", R"({"email":"b@example.org"})", company},
      {true, "decline", "{\"requestId\":\"" + valid_id + "\"}", company},
      {true, "file", "{\"artifactId\":\"" + valid_id + "\"}", company},
      {true, "change_password", R"({"current":"a","new":"velvet-harbor-quartz-93"})", company},
      {true, "approve", R"({"requestId":"abc"})", ui_error("config", "configuration error: IDs are 32 hex characters")},
      {true, "decline", "{\"requestId\":\"" + valid_id + "g\"}",
       ui_error("config", "configuration error: IDs are 32 hex characters")},
      // Names, codes and passwords as the commands check them.
      {true, "set_account_name", R"({"first":" ","last":"Lima"})",
       ui_error("invalid", "names are 1 to 64 characters, without @, < or >")},
      {true, "set_account_name", "{\"first\":\"Ana\",\"last\":\"" + std::string(65, 'x') + "\"}",
       ui_error("invalid", "names are 1 to 64 characters, without @, < or >")},
      {true, "set_account_name", R"({"first":"Ana\tMaria","last":"Lima"})",
       ui_error("invalid", "names are 1 to 64 characters, without @, < or >")},
      {true, "set_account_name", R"({"first":"Ana","last":"Li\\ma"})",
       ui_error("invalid", "names are 1 to 64 characters, without @, < or >")},
      {false, "request_email_code", R"({"email":"a@example.org","purpose":"Sign_up"})",
       ui_error("invalid", "unknown code purpose")},
      {false, "request_email_code", R"({"email":"a@example.org","purpose":"sign_up "})",
       ui_error("invalid", "unknown code purpose")},
      {false, "reset_password",
       R"({"email":"a@example.org","challenge":"0123456789abcdef0123456789abcde","code":"1","newPassword":"weak"})",
       ui_error("invalid", "ask for a new code")},
      {false, "reset_password",
       R"({"email":"a@example.org","challenge":"0123456789abcdef0123456789abcdeff","code":"1","newPassword":"x"})",
       ui_error("invalid", "ask for a new code")},
      {false, "reset_password",
       R"({"email":"a@example.org","challenge":"0123456789abcdef0123456789abcdex","code":"1","newPassword":"x"})",
       ui_error("invalid", "ask for a new code")},
      {false, "email_sign_up",
       R"({"form":{"email":"a@example.org","password":"x","challenge":"00","code":"1"},"reset":false,"replace":false})",
       ui_error("invalid", "ask for a new code")},
      {false, "email_sign_up",
       "{\"form\":{\"email\":\"a@example.org\",\"password\":\"x\",\"challenge\":\"" + valid_id +
           R"(","code":"1","first_name":"Ana"},"reset":false,"replace":false})",
       ui_error("invalid", "enter your first and last name")},
  };
  testing::ShellFixture company_f(testing::company_config());
  for (const Row& row : rows) {
    testing::ShellFixture& on = row.company_setup ? company_f : f;
    EXPECT_EQ(on.call(row.command, "main", row.args), row.answer) << row.command << " " << row.args;
  }
  EXPECT_TRUE(service.requests().empty());

  // A weak new password is refused with the rating's advice, nothing sent.
  const std::string weak = f.call(
      "reset_password", "main",
      "{\"email\":\"ana@example.org\",\"challenge\":\"" + valid_id + R"(","code":"1","newPassword":"anaanaanaana"})");
  EXPECT_TRUE(weak.starts_with(R"(err {"deny_reason":null,"exit_code":2,"kind":"invalid","message":"choose a stronger password: )"))
      << weak;
  EXPECT_TRUE(service.requests().empty());
}

// The service's refusals as the signed requests map them, and the reset's
// service chosen by the environment alone.
TEST_F(PersonalCommands, ServiceRefusalsAndThePersonalService) {
  sign_up();
  struct Row {
    int status;
    std::string body;
    std::string answer;
  };
  const std::vector<Row> rows{
      {404, R"({"error":"not_authorized","detail":"hidden"})",
       ui_error("denied", "access denied: not authorized", "1", "\"not_authorized\"")},
      {409, R"({"error":"invalid_request","detail":"slow down"})", ui_error("invalid", "slow down")},
      {400, R"({"error":"unavailable"})", ui_error("unavailable", "TUQ service unavailable: service reported unavailable", "3")},
      {503, "", ui_error("unavailable", "TUQ service unavailable: HTTP 503", "3")},
      {418, "", ui_error("other", "unexpected HTTP status 418")},
      {301, "", ui_error("other", "unexpected HTTP status 301")},
      {200, R"({"first_name":null,"last_name":null,"nick":"a"})", ui_error("other", "invalid response: error decoding response body")},
      {200, R"({"first_name":"Ana"} x)", ui_error("other", "invalid response: error decoding response body")},
      {200, R"({"last_name":"Lima"})", R"(ok {"first_name":null,"last_name":"Lima"})"},
  };
  for (const Row& row : rows) {
    service.script("GET", "/v1/me/name", {test::scripted(static_cast<std::uint16_t>(row.status), row.body)});
    EXPECT_EQ(f.call("account_name", "main"), row.answer) << row.status << " " << row.body;
  }

  // A directory record for the typed address but of a company.
  service.script("GET", "/v1/directory",
                 {test::scripted(404, R"({"error":"invalid_request"})"), test::scripted(400, R"({"error":"invalid_request","detail":"no such"})")});
  EXPECT_EQ(f.call("lookup", "main", R"({"email":"zed@example.org"})"),
            ui_error("invalid", "zed@example.org doesn't have an TUQ account yet"));
  EXPECT_EQ(f.call("lookup", "main", R"({"email":"zed@example.org"})"), ui_error("invalid", "no such"));

  // The reset goes to the environment's service, never the configuration's.
  test::TestService other;
  environment.set("TUQ_SERVICE_URL", other.base_url() + "/");
  const std::string challenge(32, 'b');
  const std::string reset_args = "{\"email\":\"ana@example.org\",\"challenge\":\"" + challenge +
                                 R"(","code":"123456","newPassword":"lantern-meadow-cobalt-16"})";
  EXPECT_EQ(f.call("reset_password", "main", reset_args),
            ui_error("invalid", "that code is wrong or has expired; ask for a new code"));
  EXPECT_EQ(other.requests_to("POST", "/v1/auth/email/reset").size(), 1U);
  EXPECT_TRUE(service.requests_to("POST", "/v1/auth/email/reset").empty());
  // The same loopback URL outside development mode is refused unsent.
  environment.unset("TUQ_DEV");
  EXPECT_EQ(f.call("reset_password", "main", reset_args),
            ui_error("config", "configuration error: insecure URL " + other.base_url() + "/"));
  EXPECT_EQ(other.requests_to("POST", "/v1/auth/email/reset").size(), 1U);
  environment.set("TUQ_DEV", "1");
  other.script("POST", "/v1/auth/email/reset", {test::scripted(200, ""), test::scripted(200, "null")});
  EXPECT_EQ(f.call("reset_password", "main", reset_args),
            ui_error("other", "invalid response: error decoding response body"));
  EXPECT_EQ(f.call("reset_password", "main", reset_args), "ok null");
}

}  // namespace
}  // namespace tuq::shell
