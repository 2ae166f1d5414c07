// The administrator's sign-in commands against the loopback identity
// provider: `login` with a test user (the browser road is the application
// layer's test: the program's own opener would start a real browser here),
// and `whoami` over the stored session as the provider judges it now.

#include <gtest/gtest.h>

#include <fstream>

#include "oidc/test_identity_provider.hpp"
#include "shell_fixture.hpp"
#include "tuq/client/service/session_file.hpp"

namespace tuq::shell {
namespace {

using testing::not_configured;
using testing::now_seconds;

namespace fs = std::filesystem;
using oidc::test::TestIdentityProvider;
using testing::ShellFixture;

// Starts from the company configuration and swaps in the loopback provider's issuer, which is
// known only once that provider exists.
client::ClientConfig provider_config(const TestIdentityProvider& provider) {
  client::ClientConfig config = testing::company_config();
  config.service_url = "https://localhost:8443";
  config.idp_issuer = provider.issuer();
  config.idp_client_id = std::string(oidc::test::test_client_id);
  // Without this flag, a login that names a test user is refused as a configuration error.
  config.dev = true;
  return config;
}

// The claims answer for a user of the test provider, its expiry left out.
std::string claims_prefix(const TestIdentityProvider& provider, std::string_view sub) {
  // The text stops right after "expires_at": because the expiry is known only after a sign-in.
  // Tests either compare the start of an answer, or append the stored expiry and a closing brace
  // to compare all of it.
  return "ok {\"sub\":\"" + std::string(sub) + "\",\"org_id\":\"acme\",\"issuer\":\"" + provider.issuer() +
         "\",\"email\":\"alice@example.com\",\"groups\":[\"staff\",\"admins\"],\"acr\":null,\"expires_at\":";
}

// Left open inside the message, so that a test can match the kind of failure without fixing the
// reason that follows.
constexpr std::string_view login_failed =
    R"(err {"deny_reason":null,"exit_code":2,"kind":"login","message":"login failed: )";
const std::string invalid_token = std::string(login_failed) + "the IdP returned an invalid token: ";

// The provider is declared first because the fixture's configuration reads its issuer. Members are
// destroyed in reverse, so the provider also outlives the fixture.
struct SignInCommands : ::testing::Test {
  TestIdentityProvider provider;
  ShellFixture f{provider_config(provider)};

  [[nodiscard]] fs::path session_path() const { return f.app->paths.session; }
  // Reads the session file directly, so what a command left behind is checked apart from what it
  // answered.
  [[nodiscard]] std::optional<client::Session> stored() const {
    return client::load_session(session_path(), now_seconds());
  }

  // A session as a sign-in at `issued_at` would have left it.
  void store_token_issued_at(std::int64_t issued_at) {
    json::Value claims = provider.standard_claims("dev-alice", std::nullopt);
    // Points into claims, so the changes in the loop below alter the value that is signed
    // afterwards.
    json::Object* members = claims.as_object();
    ASSERT_NE(members, nullptr);
    for (auto& member : *members) {
      if (member.key == "iat") member.value = issued_at;
      // The expiry stays an hour ahead whatever the issue time, so only the token's age can make
      // it fail.
      if (member.key == "exp") member.value = now_seconds() + 3600;
    }
    const std::string token = oidc::test::sign_token(oidc::test::test_key("rsa"), "RS256", claims);
    ASSERT_TRUE(client::save_session(session_path(), {token, provider.issuer(), "dev-alice", now_seconds() + 3600}));
  }
};

TEST_F(SignInCommands, ATestUserSignsInAndWhoamiNamesThemAfterwards) {
  // With no session stored, whoami succeeds with null instead of an error.
  EXPECT_EQ(f.call("whoami", "main"), "ok null");
  EXPECT_FALSE(fs::exists(session_path()));  // asking wrote nothing

  // The spaces around the name are deliberate: the provider must receive it trimmed.
  const std::string signed_in = f.call("login", "main", R"({"devUser":"  dev-alice "})");
  ASSERT_TRUE(signed_in.starts_with(claims_prefix(provider, "dev-alice"))) << signed_in;
  EXPECT_EQ(provider.last_authorization_query().at("login_hint"), "dev-alice");
  const auto session = stored();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->sub, "dev-alice");
  EXPECT_EQ(session->issuer, provider.issuer());
  EXPECT_EQ(signed_in, claims_prefix(provider, "dev-alice") + std::to_string(session->exp) + "}");

  // The provider's key set is fetched again to check the stored token; the
  // organisation id comes from the configuration, the token carries none.
  const int key_sets_before = provider.jwks_requests();
  // Equal to the last character, expiry included, so whoami reports the same claims the login did.
  EXPECT_EQ(f.call("whoami", "main"), signed_in);
  EXPECT_GT(provider.jwks_requests(), key_sets_before);

  // A second sign-in replaces the session.
  const std::string again = f.call("login", "main", R"({"devUser":"dev-bob"})");
  ASSERT_TRUE(again.starts_with(claims_prefix(provider, "dev-bob"))) << again;
  EXPECT_EQ(stored()->sub, "dev-bob");
}

TEST_F(SignInCommands, EverySignInHasAFreshNonceAndATokenForAnotherOneIsRefused) {
  // A set drops duplicates, so three entries after three sign-ins prove that no nonce was
  // repeated.
  std::set<std::string> nonces;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(f.call("login", "main", R"({"devUser":"dev-alice"})").starts_with("ok {"));
    const std::string nonce = provider.last_authorization_query().at("nonce");
    EXPECT_EQ(nonce.size(), 32u);
    EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos) << nonce;
    nonces.insert(nonce);
  }
  EXPECT_EQ(nonces.size(), 3u);

  const std::string before = stored()->id_token;
  // The foreign nonce has the right form, 32 lowercase hex digits, so the refusal can come only
  // from the mismatch.
  provider.set([](auto& b) { b.claim_overrides = json::Object{{"nonce", "0123456789abcdef0123456789abcdef"}}; });
  const std::string refused = f.call("login", "main", R"({"devUser":"dev-alice"})");
  EXPECT_TRUE(refused.starts_with(invalid_token)) << refused;
  EXPECT_EQ(stored()->id_token, before);  // the earlier session stays
}

// No case signs in successfully, so a session file found after any of them was written by a failed
// login.
TEST_F(SignInCommands, FailedSignInsAreLoginErrorsAndLeaveNoSession) {
  struct Case {
    std::string_view name;
    std::function<void(TestIdentityProvider::Behaviour&)> provider;
    std::string answer_prefix;
  };
  const Case cases[] = {
      {"the provider refuses the code", [](auto& b) { b.token_status = 400; }, std::string(login_failed)},
      {"no discovery document", [](auto& b) { b.discovery_status = 404; }, std::string(login_failed)},
      {"a token without an expiry", [](auto& b) { b.claim_overrides = json::Object{{"exp", nullptr}}; },
       std::string(login_failed)},
      {"a token for another audience", [](auto& b) { b.claim_overrides = json::Object{{"aud", "someone-else"}}; },
       invalid_token},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The behaviour is reset before each case, or an earlier fault would still be active and could
    // hide the one under test.
    provider.set([&](auto& b) {
      b = {};
      c.provider(b);
    });
    const std::string answer = f.call("login", "main", R"({"devUser":"dev-alice"})");
    EXPECT_TRUE(answer.starts_with(c.answer_prefix)) << answer;
    EXPECT_FALSE(fs::exists(session_path()));
  }
}

TEST_F(SignInCommands, ATestUserOnAProductionConfigurationIsRefusedBeforeAnyRequest) {
  // A production configuration names its provider by https; nothing may
  // reach it, nor the loopback one.
  ShellFixture production(testing::company_config());
  EXPECT_EQ(
      production.call("login", "main", R"({"devUser":"dev-alice"})"),
      R"(err {"deny_reason":null,"exit_code":2,"kind":"config","message":"configuration error: dev login is only available with a dev configuration","path":null})");
  // The fixture's own loopback provider is running all the while, so zero means that neither
  // building the fixtures nor the refused login asked it for its discovery document.
  EXPECT_EQ(provider.discovery_requests(), 0);
}

TEST_F(SignInCommands, AStoredTokenThatNoLongerChecksIsForgotten) {
  struct Case {
    std::string_view name;
    // Takes the test object as an argument, so the captureless lambdas in the table can reach its
    // provider and fixture.
    std::function<void(SignInCommands&)> arrange;
    std::string_view answer;  // all of it, or a part
    bool kept;
  };
  // The first token is 700 seconds old, 100 past the ten-minute limit, and is the one case
  // answered with "ended". The other dropped sessions give null, and a failed key fetch keeps the
  // file.
  const Case cases[] = {
      {"issued more than ten minutes ago", [](SignInCommands& t) { t.store_token_issued_at(now_seconds() - 700); },
       R"(ok {"ended":true})", false},
      // The provider didn't serve its keys: that says nothing about the sign-in.
      {"the provider's keys cannot be fetched",
       [](SignInCommands& t) {
         // The login has to succeed before the key endpoint is broken, since the case needs a good
         // stored session.
         ASSERT_TRUE(t.f.call("login", "main", R"({"devUser":"dev-alice"})").starts_with("ok {"));
         t.provider.set([](auto& b) { b.jwks_status = 500; });
       },
       R"("kind":"unavailable","message":"sign_in_provider unavailable: )", true},
      {"signed by a key the provider no longer publishes",
       [](SignInCommands& t) {
         // Signs in while the signing key is still published; whoami fetches the key set again and
         // no longer finds it.
         ASSERT_TRUE(t.f.call("login", "main", R"({"devUser":"dev-alice"})").starts_with("ok {"));
         t.provider.set([](auto& b) { b.published_keys = {"p256"}; });
       },
       "ok null", false},
      {"not a token at all",
       [](SignInCommands& t) {
         // The stored expiry is ten minutes ahead, so the session is dropped for its unreadable
         // token and not for its age.
         ASSERT_TRUE(client::save_session(t.session_path(), {"a.b.c", t.provider.issuer(), "x", now_seconds() + 600}));
       },
       "ok null", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    provider.set([](auto& b) { b = {}; });
    c.arrange(*this);
    // A failed assertion inside arrange leaves only that lambda. This check stops the test if no
    // session was stored, so a missing file afterwards means whoami removed it.
    ASSERT_TRUE(fs::exists(session_path()));
    const std::string answer = f.call("whoami", "main");
    EXPECT_NE(answer.find(c.answer), std::string::npos) << answer;
    EXPECT_EQ(fs::exists(session_path()), c.kept);
    (void)client::remove_session_file(session_path());
  }
  // A recent one still checks.
  provider.set([](auto& b) { b = {}; });
  // At 60 seconds old the token is well inside the limit, which shows that the hand-made token is
  // otherwise acceptable and that the first case failed on age alone.
  store_token_issued_at(now_seconds() - 60);
  EXPECT_TRUE(f.call("whoami", "main").starts_with(claims_prefix(provider, "dev-alice")));
}

// The fixture is built without a configuration, and both commands must give exactly the same
// refusal.
TEST(SignInCommandsUnconfigured, BothNeedASetup) {
  ShellFixture f;
  EXPECT_EQ(f.call("login", "main", R"({"devUser":"dev-alice"})"), not_configured);
  EXPECT_EQ(f.call("whoami", "main"), not_configured);
}

}  // namespace
}  // namespace tuq::shell
