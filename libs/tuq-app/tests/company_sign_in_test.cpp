// The administrator's sign-in through the browser, against the loopback
// identity provider: the nonce the authorization request carries is the one
// the stored token is checked against, a blank test user name means the
// browser, and a browser that never comes back is a login error.

#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "oidc/test_browser.hpp"
#include "oidc/test_identity_provider.hpp"
#include "protocol/test_service.hpp"
#include "tuq/client/service/wall_clock.hpp"
#include "tuq/app/company_sign_in.hpp"
#include "tuq/app/org_state.hpp"
#include "tuq/client/service/session_file.hpp"
#include "tuq/oidc/url.hpp"

namespace tuq::app {
namespace {

using oidc::test::TestBrowser;
using oidc::test::TestIdentityProvider;
using testing::AppFixture;
using testing::loaded_client;

struct CompanySignIn : ::testing::Test {
  TestIdentityProvider provider;
  tuq::test::TestService service;
  AppFixture fixture;
  std::unique_ptr<App> app;

  void SetUp() override {
    client::ClientConfig config = testing::company_config();
    config.service_url = service.base_url();
    config.idp_issuer = provider.issuer();
    config.idp_client_id = std::string(oidc::test::test_client_id);
    config.dev = true;
    fixture.write_config(config);
    app = fixture.start();
  }

  // A sign-in through the browser with this computer's clock `clock_off`
  // seconds from the system's.
  auto sign_in_with_clock_off(std::int64_t clock_off) {
    oidc::VerifierClocks clocks = oidc::system_clocks();
    clocks.unix_now = [clock_off] { return client::unix_now() + clock_off; };
    TestBrowser browser;
    auto claims =
        sign_in_company_user(*loaded_client(*app), oidc::BrowserMethod{browser.opener()}, clocks, oidc::CancelSignal());
    browser.finish();
    return claims;
  }

  static std::string nonce_shown_to(const TestBrowser& browser) {
    const auto shown = oidc::parse_url(browser.opened_urls().at(0));
    return oidc::parse_form_last_wins(shown->query.value_or("")).at("nonce");
  }
};

TEST_F(CompanySignIn, ABlankTestUserSignsInThroughTheBrowserWithTheNonceItChecks) {
  TestBrowser browser;
  auto claims = sign_in_company_user(*loaded_client(*app), trimmed_or_default(std::string(" \t"), browser.opener()));
  ASSERT_TRUE(claims) << claims.error().message;
  browser.finish();
  EXPECT_EQ(claims->sub, "user-1");
  EXPECT_EQ(claims->org_id, "acme");
  EXPECT_EQ(browser.callback_status(), 200);

  const std::string nonce = nonce_shown_to(browser);
  EXPECT_EQ(nonce.size(), 32u);
  auto session = client::load_session(app->paths.session, claims->expires_at - 60);
  ASSERT_TRUE(session);
  const auto issued = provider.issued(session->id_token);
  ASSERT_TRUE(issued);
  EXPECT_EQ(issued->nonce, nonce);
  // A token that expires within the ten minutes ends the sign-in at its expiry.
  EXPECT_EQ(claims->expires_at, session->exp);

  auto asked = signed_in_company_user(*loaded_client(*app));
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->claims, claims.value());
}

// The stored token is checked again, with its age, each time the page asks:
// the end shown is the one that check sets, and past it the sign-in has
// ended rather than vanished.
TEST_F(CompanySignIn, TheSignInLastsTenMinutesFromItsTokenAndThenHasEnded) {
  provider.set([](TestIdentityProvider::Behaviour& behaviour) { behaviour.token_lifetime = 3600; });
  TestBrowser browser;
  auto claims = sign_in_company_user(*loaded_client(*app), oidc::BrowserMethod{browser.opener()});
  ASSERT_TRUE(claims) << claims.error().message;
  browser.finish();
  auto session = client::load_session(app->paths.session, claims->expires_at - 60);
  ASSERT_TRUE(session);
  const auto issued_at = client::id_token_issued_at(session->id_token);
  ASSERT_TRUE(issued_at);
  ASSERT_GT(session->exp, *issued_at + 600) << "the provider's tokens outlive the sign-in";
  EXPECT_EQ(claims->expires_at, *issued_at + 600);

  struct Case {
    const char* name;
    std::int64_t minutes_after;
    bool signed_in;
  };
  const Case cases[] = {{"9 minutes after the sign-in", 9, true}, {"11 minutes after", 11, false}};
  for (const Case& c : cases) {
    const std::int64_t now = *issued_at + c.minutes_after * 60;
    oidc::VerifierClocks clocks = oidc::system_clocks();
    clocks.unix_now = [now] { return now; };
    auto asked = signed_in_company_user(*loaded_client(*app), clocks);
    ASSERT_TRUE(asked) << c.name << ": " << asked.error().message;
    EXPECT_EQ(asked->claims.has_value(), c.signed_in) << c.name;
    EXPECT_EQ(asked->ended, !c.signed_in) << c.name;
    if (asked->claims) {
      EXPECT_EQ(asked->claims->expires_at, *issued_at + 600) << c.name;
    }
    EXPECT_EQ(std::filesystem::exists(app->paths.session), c.signed_in) << c.name;
  }
  auto later = signed_in_company_user(*loaded_client(*app));
  ASSERT_TRUE(later);
  EXPECT_FALSE(later->claims);
  EXPECT_FALSE(later->ended) << "with no stored sign-in, nothing has ended";
}

TEST_F(CompanySignIn, ABrowserThatFailsOrNeverReturnsIsALoginError) {
  struct Case {
    TestBrowser::Mode mode;
    std::string_view message_start;
  };
  const Case cases[] = {
      {TestBrowser::Mode::refuse, "login failed: "},
      {TestBrowser::Mode::error_callback, "login failed: "},
      {TestBrowser::Mode::wrong_state, "login failed: timed out waiting for sign-in"},
      {TestBrowser::Mode::stay_away, "login failed: timed out waiting for sign-in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    TestBrowser browser(c.mode);
    auto claims =
        sign_in_company_user(*loaded_client(*app), oidc::BrowserMethod{browser.opener(), std::chrono::seconds(2)});
    browser.finish();
    ASSERT_FALSE(claims);
    EXPECT_EQ(claims.error().kind, "login");
    EXPECT_TRUE(claims.error().message.starts_with(c.message_start)) << claims.error().message;
    EXPECT_FALSE(std::filesystem::exists(app->paths.session));
  }
}

// A token refused for its time is this computer's clock when the service's
// Date says the clock is off, and only then: the table moves this computer's
// clock (the verifier's) against a provider and a service that keep the
// right time, through the real verifier, to the words the window shows.
TEST_F(CompanySignIn, ATokenRefusedForItsTimeIsToldAsTheClockWhenTheServiceSaysItIsOff) {
  provider.set([](TestIdentityProvider::Behaviour& behaviour) { behaviour.token_lifetime = 3600; });
  struct Case {
    const char* name;
    std::int64_t clock_off;  // seconds this computer's clock is ahead
    std::optional<std::string_view> told;
  };
  const Case cases[] = {
      {"10 minutes slow", -600,
       "This computer's clock is 10 minutes behind the TUQ service. Set the date and time automatically, then sign in "
       "again."},
      {"2 minutes slow", -120,
       "This computer's clock is 2 minutes behind the TUQ service. Set the date and time automatically, then sign in "
       "again."},
      {"70 seconds slow", -70,
       "This computer's clock is 1 minute behind the TUQ service. Set the date and time automatically, then sign in "
       "again."},
      {"50 seconds slow", -50, std::nullopt},
      {"50 seconds fast", 50, std::nullopt},
      {"2 minutes fast", 120, std::nullopt},
      {"11 minutes fast", 660,
       "This computer's clock is 11 minutes ahead of the TUQ service. Set the date and time automatically, then sign "
       "in again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(app->paths.session);
    auto claims = sign_in_with_clock_off(c.clock_off);
    if (!c.told) {
      EXPECT_TRUE(claims) << claims.error().message;
      EXPECT_TRUE(std::filesystem::exists(app->paths.session));
      continue;
    }
    ASSERT_FALSE(claims);
    EXPECT_EQ(claims.error().kind, "clock");
    EXPECT_EQ(claims.error().message, *c.told);
    EXPECT_FALSE(std::filesystem::exists(app->paths.session));
  }
}

// With the clock right, or a token that holds by no clock, the refusal is
// the provider's token, as it was.
TEST_F(CompanySignIn, ATokenOldByTheServicesClockTooIsTheProvidersToken) {
  const std::int64_t long_ago = client::unix_now() - 1800;
  provider.set([long_ago](TestIdentityProvider::Behaviour& behaviour) {
    behaviour.claim_overrides.push_back({"iat", json::Value(long_ago)});
    behaviour.token_lifetime = 7200;
  });
  struct Case {
    const char* name;
    std::int64_t clock_off;
  };
  for (const Case& c : {Case{"the clock right", 0}, Case{"the clock 2 minutes slow", -120}}) {
    SCOPED_TRACE(c.name);
    auto claims = sign_in_with_clock_off(c.clock_off);
    ASSERT_FALSE(claims);
    EXPECT_EQ(claims.error().kind, "login");
    EXPECT_EQ(claims.error().message, "login failed: the IdP returned an invalid token: token too old");
  }
}

}  // namespace
}  // namespace tuq::app
