// Bringing a new organisation onto the loopback service through the
// dispatcher: the registration kept pending with its TXT record, and the proof
// by the first administrator's sign-in at the loopback identity provider,
// after which this computer is set up for the organisation and signed in.

#include <gtest/gtest.h>

#include <map>

#include "oidc/test_identity_provider.hpp"
#include "protocol/test_service_admin.hpp"
#include "shell_fixture.hpp"
#include "tuq/app/prefs.hpp"
#include "tuq/client/service/session_file.hpp"
#include "tuq/client/setup/config_file.hpp"

namespace tuq::shell {
namespace {

using testing::now_seconds;

namespace fs = std::filesystem;
using oidc::test::TestIdentityProvider;
using testing::ShellFixture;

// Turns the text into a quoted JSON string with its escapes, so that forms and expected answers
// can be spliced together from raw pieces. The value() call counts on the encoding to succeed.
std::string json_text(std::string_view text) { return json::encode(std::string(text)).value(); }

// Spells out the whole error line, because the tests compare complete strings: members stand in
// alphabetical order, without blanks. What is given as after_path is raw JSON placed behind the
// path member and must bring its own comma, such as ,"proof":"dns".
std::string onboard_error(std::string_view kind, std::string_view message, int exit_code = 2,
                          std::string_view after_path = "") {
  return R"(err {"deny_reason":null,"exit_code":)" + std::to_string(exit_code) + R"(,"kind":)" + json_text(kind) +
         R"(,"message":)" + json_text(message) + R"(,"path":null)" + std::string(after_path) + "}";
}

// A computer without a configuration, the service, and the provider whose
// ID tokens prove the organisation and then stand for its administrator.
struct Onboarding {
  // Declared first and so destroyed last: the callbacks the constructor gives to the service read
  // this provider, which must outlive the service that calls them.
  TestIdentityProvider idp;
  test::TestService service;
  ShellFixture f;

  Onboarding() {
    // Makes a registration's TXT record count as published at once, so that the proof can follow
    // directly. A test about a missing record switches this off again before it registers.
    service.admin().set_publish_on_register(true);
    // Accepts a token as proof when the issuer and client are the test provider's and the provider
    // did issue it. The subject returned is the one recorded as the first administrator; nullopt
    // means the sign-in proves nothing.
    service.admin().set_proof_check([this](std::string_view issuer, std::string_view client_id,
                                           std::string_view token) -> std::optional<std::string> {
      if (issuer != idp.issuer() || client_id != oidc::test::test_client_id) return std::nullopt;
      const auto issued = idp.issued(token);
      if (!issued) return std::nullopt;
      return issued->sub;
    });
    // Bearer tokens are judged by issue alone: any token the provider gave out passes, without the
    // issuer and client comparison of the proof check.
    service.set_bearer_check([this](std::string_view token) { return idp.issued(token).has_value(); });
  }

  // The form as the page sends it; `changes` replace members (raw JSON values).
  [[nodiscard]] std::string form(const std::map<std::string, std::string>& changes = {}) const {
    // The blanks around the URL, name and domain and the domain's capitals are deliberate. The
    // registration test checks which of them are removed before the service gets the form and
    // which stay in the pending copy.
    std::map<std::string, std::string> members{
        {"service_url", json_text(" " + service.base_url() + " ")},
        {"registry_key", json_text(testing::company_config().registry_key)},
        {"org_id", R"("initech")"},
        {"display_name", R"("  Initech Ltd ")"},
        {"domain", R"(" Initech.Example ")"},
        {"idp_issuer", json_text(idp.issuer())},
        {"idp_client_id", R"("tuq-desktop")"},
        {"dev", "true"},
    };
    // Assignment also adds members the default form lacks, such as key_agent_url. Values go in
    // unescaped, so a string must come with its own JSON quotes.
    for (const auto& [key, value] : changes) members[key] = value;
    std::string text = R"({"req":{)";
    for (const auto& [key, value] : members) text += json_text(key) + ":" + value + ",";
    // The loop leaves a comma after the last member; it is overwritten by the brace that closes
    // "req", and the return adds the outer one. This needs at least one member, which the defaults
    // guarantee.
    text.back() = '}';
    return text + "}";
  }
  std::string call(std::string_view name, std::string_view args = "{}") { return f.call(name, "main", args); }
  // Returns a copy made inside with(), so a test can compare it after later commands have changed
  // the preferences.
  std::optional<app::PendingOrg> pending() {
    return f.app->preferences.with([](const app::Prefs& prefs) { return prefs.pending_org; });
  }
  [[nodiscard]] fs::path config_path() const { return f.app->paths.config; }
};

// Follows one organisation through both commands on the same fixture: registering leaves a pending
// entry and no configuration, completing clears the entry and leaves a configuration, a session
// and an administrator.
TEST(OnboardCommands, ARegisteredOrganisationIsProvedByItsFirstAdministratorsSignIn) {
  Onboarding o;
  const std::string registered = o.call("onboard_register", o.form());
  // The record is read from the service, so the name and value the shell holds are compared with
  // what the service expects to find, not with a second calculation in the test.
  const auto txt = o.service.admin().txt_record("initech");
  ASSERT_TRUE(txt) << registered;
  EXPECT_EQ(txt->first, "_tuq-verify.initech.example");
  const auto pending = o.pending();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->txt_name, txt->first);
  EXPECT_EQ(pending->txt_value, txt->second);
  EXPECT_EQ(pending->request.display_name, "  Initech Ltd ") << "kept as typed";
  // Five seconds of slack cover the time that passes between the command and this check.
  EXPECT_LE(std::abs(pending->registered_at - now_seconds()), 5);
  // The answer must be the same text as write_pending_org gives for the held entry. Since both
  // sides would change together if a member were renamed, the next check pins one member
  // literally.
  EXPECT_EQ(registered, "ok " + app::write_pending_org(*pending).value());
  EXPECT_TRUE(registered.find(R"("txt_name":"_tuq-verify.initech.example")") != std::string::npos) << registered;
  // The service's copy is trimmed, its domain lowered.
  const auto sent = o.service.admin().registration("initech");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->display_name, "Initech Ltd");
  EXPECT_EQ(sent->domain, "initech.example");
  EXPECT_EQ(sent->idp_issuer, o.idp.issuer());
  EXPECT_FALSE(fs::exists(o.config_path())) << "nothing is set up before the proof";

  // The development user is padded on purpose; the login_hint that reaches the provider must be
  // the bare name.
  const std::string completed = o.call("onboard_complete", R"({"devUser":" dev-alice ","replace":false})");
  ASSERT_TRUE(completed.starts_with("ok {")) << completed;
  EXPECT_NE(completed.find(R"("org_id":"initech")"), std::string::npos) << completed;
  EXPECT_NE(completed.find(R"("org_display_name":"Initech Ltd")"), std::string::npos) << completed;
  EXPECT_EQ(o.idp.last_authorization_query().at("login_hint"), "dev-alice");
  // The entry must be gone from memory and also from the preferences file, or it would come back
  // when the file is next loaded.
  EXPECT_FALSE(o.pending());
  EXPECT_FALSE(app::load_prefs(app::prefs_path(o.config_path())).pending_org);

  auto config = client::load_config(o.config_path());
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->org_id, "initech");
  EXPECT_EQ(config->service_url, o.service.base_url());
  EXPECT_EQ(config->idp_issuer, o.idp.issuer());
  EXPECT_TRUE(config->dev);
  const auto session = client::load_session(o.f.app->paths.session, now_seconds());
  ASSERT_TRUE(session);
  EXPECT_EQ(session->sub, "dev-alice");

  // The service knows its first administrator, and this computer is one now.
  const auto overview = o.service.admin().overview("initech");
  ASSERT_TRUE(overview);
  ASSERT_EQ(overview->admins.size(), 1U);
  EXPECT_EQ(overview->admins[0].subject, "dev-alice");
  // An administrator's command run straight afterwards shows that the stored configuration and
  // session work together without another sign-in.
  const std::string admin = o.call("admin_overview");
  EXPECT_TRUE(admin.starts_with(R"(ok {"org":{"org_id":"initech",)")) << admin;
}

// Each case builds its own Onboarding, so a pending entry left by one refusal could not hide
// behind, or spoil, the next.
TEST(OnboardCommands, ARefusedRegistrationKeepsNothingPending) {
  const struct {
    std::string_view name;
    std::map<std::string, std::string> changes;
    // A text ending in a brace is the complete answer; anything else is only its beginning. The
    // fingerprint case uses the second form and leaves kind and message open.
    std::string expected_start;
  } cases[] = {
      {"an organisation the service has",
       {{"org_id", R"("acme")"}},
       onboard_error("invalid", "organization acme already exists")},
      {"a key agent URL that is no URL",
       {{"key_agent_url", R"("  ")"}},
       onboard_error("config", "configuration error: key agent URL must be https")},
      {"another service's fingerprint", {{"registry_key", R"("00")"}}, R"(err {"deny_reason":null,"exit_code":)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Onboarding o;
    // Only the first case collides with this organisation; the other two keep the default initech
    // and fail for their own changed member.
    o.service.admin().add_org(test::test_org("acme"), "acme.example", {"alice"});
    const std::string answer = o.call("onboard_register", o.form(c.changes));
    if (c.expected_start.ends_with('}')) {
      EXPECT_EQ(answer, c.expected_start);
    } else {
      EXPECT_TRUE(answer.starts_with(c.expected_start)) << answer;
    }
    EXPECT_FALSE(o.pending());
  }
}

// One fixture is used throughout, so the order counts: completing with nothing registered, then
// without a published record, then with a record but a sign-in that proves nothing.
TEST(OnboardCommands, AProofThatFailsLeavesTheRegistrationPendingAndNothingSetUp) {
  Onboarding o;
  EXPECT_EQ(o.call("onboard_complete", R"({"devUser":"dev-alice","replace":false})"),
            onboard_error("other", "no organization registration in progress"));

  o.service.admin().set_publish_on_register(false);
  ASSERT_TRUE(o.call("onboard_register", o.form()).starts_with("ok {"));
  const struct {
    std::string_view name;
    // Runs just before its case and builds on the state the earlier cases left, including the
    // registration that is still pending.
    std::function<void()> arrange;
    std::string expected;
  } cases[] = {
      {"the TXT record is not published", [] {},
       onboard_error("invalid", "the DNS TXT record _tuq-verify.initech.example was not found", 2,
                     R"(,"proof":"dns")")},
      {"the sign-in proves nothing",
       [&o] {
         // With the record published the DNS step passes, and removing the proof check makes the
         // sign-in the step that fails. Without the publishing this case would repeat the DNS
         // error.
         const auto txt = o.service.admin().txt_record("initech");
         o.service.admin().publish_txt(txt->first, txt->second);
         o.service.admin().set_proof_check({});
       },
       onboard_error("invalid", "the sign-in does not prove this organization")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const std::string answer = o.call("onboard_complete", R"({"devUser":"dev-alice","replace":false})");
    EXPECT_EQ(answer, c.expected);
    // The entry has to survive each failure: the next attempt completes the same registration
    // instead of making a new one.
    EXPECT_TRUE(o.pending());
    EXPECT_FALSE(fs::exists(o.config_path()));
    EXPECT_FALSE(fs::exists(o.f.app->paths.session));
  }
  EXPECT_FALSE(o.service.admin().overview("initech"));
}

TEST(OnboardCommands, AnExistingConfigurationIsReplacedOnlyWhenAsked) {
  Onboarding o;
  ASSERT_TRUE(o.call("onboard_register", o.form()).starts_with("ok {"));
  // The folder may not exist yet, and the configuration is saved here directly, not through a
  // command that might create it.
  fs::create_directories(o.config_path().parent_path());
  ASSERT_TRUE(client::save_config(testing::company_config(), o.config_path()));

  EXPECT_EQ(
      o.call("onboard_complete", R"({"devUser":"dev-alice","replace":false})"),
      onboard_error("config", "configuration error: " + o.config_path().string() + " exists (replace it to continue)"));
  // The refusal comes before the verify request, so the organisation is not proved at the service
  // while this computer keeps the old configuration.
  EXPECT_TRUE(o.service.requests_to("POST", "/v1/orgs/initech/verify").empty());
  EXPECT_EQ(client::load_config(o.config_path())->org_id, "acme");

  // No second registration is needed, since the refused attempt left the first one pending.
  const std::string replaced = o.call("onboard_complete", R"({"devUser":"dev-alice","replace":true})");
  EXPECT_TRUE(replaced.starts_with("ok {")) << replaced;
  EXPECT_EQ(client::load_config(o.config_path())->org_id, "initech");
  EXPECT_FALSE(o.pending());
}

}  // namespace
}  // namespace tuq::shell
