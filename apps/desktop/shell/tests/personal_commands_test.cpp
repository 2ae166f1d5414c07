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

}  // namespace
}  // namespace tuq::shell
