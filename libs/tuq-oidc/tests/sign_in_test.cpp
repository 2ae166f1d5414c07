/*
 * Runs whole sign-ins against a test provider and a scripted browser, and checks the resulting
 * token or the exact failure. A sign-in method and a provider setup give a starter, the starter
 * takes the nonce and gives a task, and the task does the work when called with the cancel signal.
 * Tests shape a run beforehand through the provider's behaviour and the browser's mode, and
 * afterwards look at the opened URL, the callback statuses and the token form they recorded. The
 * development method runs through the same steps without a browser. Two plain tests at the end
 * cover opening a URL and naming an issuer.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "oidc/test_browser.hpp"
#include "oidc/test_identity_provider.hpp"
#include "tuq/oidc/sign_in.hpp"
#include "tuq/oidc/url.hpp"

namespace tuq::oidc {
namespace {

using namespace std::chrono_literals;
using test::TestBrowser;
using test::TestIdentityProvider;

class SignInTest : public ::testing::Test {
 protected:
  // The empty optional is the client secret, so the code exchange has five fields unless a test
  // sets one. Passing false gives a setup for which the development method is refused.
  CompanyIdp company(bool dev = true) const {
    return {provider_.issuer(), std::string(test::test_client_id), std::nullopt, dev};
  }
  // Goes through all three stages: starter, task, result. A refused setup shows up at the first
  // stage, before the nonce is used.
  std::expected<std::string, client::ClientError> run(SignInMethod method, CompanyIdp idp, std::string nonce = "n-1") {
    auto starter = org_sign_in(idp, http_, std::move(method));
    // EXPECT with an early return stands in place of ASSERT, which can't be used in a function
    // that returns a value.
    EXPECT_TRUE(starter.has_value());
    if (!starter) return std::unexpected(starter.error());
    SignInTask task = (*starter)(std::move(nonce));
    return task(cancel_);
  }
  // The limit is how long the sign-in waits for a usable callback. Tests that expect a time-out
  // pass a short one, since they wait it out in full.
  std::expected<std::string, client::ClientError> browse(TestBrowser& browser, std::chrono::seconds limit = 10s) {
    return run(BrowserMethod{browser.opener(), limit}, company());
  }

  TestIdentityProvider provider_;
  HttpClient http_ = *build_http_client(true);
  CancelSignal cancel_;
};

// Lets a result be streamed into an assertion in either state, since error() may be asked for only
// when there is no value.
std::string failure_of(const std::expected<std::string, client::ClientError>& result) {
  return result ? std::string("(succeeded)") : result.error().message();
}

TEST_F(SignInTest, SignsInThroughTheBrowserAndGivesTheIdToken) {
  TestBrowser browser;
  const auto token = browse(browser);
  ASSERT_TRUE(token.has_value()) << failure_of(token);
  // Two dots mean the three parts of a signed token: header, payload and signature.
  EXPECT_EQ(std::count(token->begin(), token->end(), '.'), 2);
  EXPECT_EQ(browser.callback_status(), 200);

  // The URL the browser was shown, and the exchange that followed it.
  ASSERT_EQ(browser.opened_urls().size(), 1U);
  const auto shown = parse_url(browser.opened_urls()[0]);
  ASSERT_TRUE(shown.has_value());
  // The pairs keep the order of the query, so the comparison below fixes the order of the
  // parameters as well as their names, and any extra parameter fails it.
  const auto query = parse_form(shown->query.value_or(""));
  std::vector<std::string> names;
  for (const auto& [name, value] : query) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"response_type", "client_id", "redirect_uri", "scope", "state", "nonce",
                                             "code_challenge", "code_challenge_method"}));
  const auto values = parse_form_last_wins(shown->query.value_or(""));
  EXPECT_EQ(values.at("scope"), "openid email");
  EXPECT_EQ(values.at("nonce"), "n-1");
  EXPECT_EQ(values.at("state").size(), 32U);
  // The state and the nonce are separate values: the nonce is the one given to the starter, the
  // state is made by the sign-in itself.
  EXPECT_NE(values.at("state"), "n-1");
  const std::string& redirect_uri = values.at("redirect_uri");
  // The port differs from run to run, so only the parts around it are compared.
  EXPECT_TRUE(redirect_uri.starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(redirect_uri.ends_with("/callback"));

  const auto form = provider_.last_token_form();
  ASSERT_EQ(form.size(), 5U);
  EXPECT_EQ(form[0], (std::pair<std::string, std::string>{"grant_type", "authorization_code"}));
  // The exchange must repeat the redirect URI of the authorization request exactly, port included,
  // so it is compared with the value taken from the URL the browser was shown.
  EXPECT_EQ(form[2], (std::pair<std::string, std::string>{"redirect_uri", redirect_uri}));
  EXPECT_EQ(form[3].first, "client_id");
  EXPECT_EQ(form[4].first, "code_verifier");
}

TEST_F(SignInTest, TheClientSecretTravelsOnlyInTheCodeExchange) {
  TestBrowser browser;
  CompanyIdp idp = company();
  idp.client_secret = "s3cret";
  // The text "a.b.c" is no real signed token, yet it comes back unchanged: the sign-in hands the
  // token on and leaves checking it to the token verifier.
  provider_.set([](auto& b) { b.token_body = R"({"id_token":"a.b.c"})"; });
  const auto token = run(BrowserMethod{browser.opener(), 10s}, idp);
  ASSERT_TRUE(token.has_value()) << failure_of(token);
  EXPECT_EQ(*token, "a.b.c");
  EXPECT_EQ(browser.opened_urls().at(0).find("s3cret"), std::string::npos);
  const auto form = provider_.last_token_form();
  ASSERT_EQ(form.size(), 6U);
  // The secret is added after the five usual fields, so their positions stay the same with and
  // without it.
  EXPECT_EQ(form[5], (std::pair<std::string, std::string>{"client_secret", "s3cret"}));
}

TEST_F(SignInTest, BrowserSignInFailuresHaveTheirMessages) {
  struct Case {
    const char* name;
    TestBrowser::Mode mode;
    std::function<void(TestIdentityProvider::Behaviour&)> provider;
    std::string failure;
  };
  // An empty function in a row means that the provider keeps its default behaviour. A refused
  // opener and a failed discovery end the sign-in at once with their own message, while a failed
  // exchange only becomes the reason named when the time runs out. The prefix "code exchange: " or
  // "IdP discovery: " tells which step failed.
  const std::vector<Case> cases = {
      // What the provider said ends nothing: the wait runs to its end, and its
      // time-out names the problem last told.
      {"provider error",
       TestBrowser::Mode::error_callback,
       {},
       "login failed: timed out waiting for sign-in; the sign-in provider reported a problem (access denied)"},
      {"opener fails", TestBrowser::Mode::refuse, {}, "login failed: no browser here"},
      {"exchange refused", TestBrowser::Mode::follow, [](auto& b) { b.token_status = 400; },
       "login failed: timed out waiting for sign-in; the sign-in provider reported a problem (code exchange: "
       "unexpected HTTP status 400)"},
      {"token reply without id_token", TestBrowser::Mode::follow,
       [](auto& b) { b.token_body = R"({"access_token":"x"})"; },
       "login failed: timed out waiting for sign-in; the sign-in provider reported a problem (code exchange: invalid "
       "response: error decoding response body for url (" +
           provider_.issuer() + "/token))"},
      {"discovery fails", TestBrowser::Mode::follow, [](auto& b) { b.discovery_status = 500; },
       "login failed: IdP discovery: unexpected HTTP status 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    provider_.set([&](auto& b) {
      b = {};
      // Calling an empty std::function throws, so rows without a change are skipped here.
      if (c.provider) c.provider(b);
    });
    TestBrowser browser(c.mode);
    // None of them signs in: the wait ends at its deadline or before.
    const auto token = browse(browser, 2s);
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().kind(), client::ClientErrorKind::Login);
    EXPECT_EQ(token.error().message(), c.failure);
    browser.finish();
    // The provider's error arrives with the right state, so the page answers 200 although the
    // sign-in goes on waiting.
    if (c.mode == TestBrowser::Mode::error_callback) {
      EXPECT_EQ(browser.callback_status(), 200);
    }
  }
}

// Any local program can find the port and call it first: its callback is
// refused, and the browser's own redirect still signs in.
// The address with its state is on the browser's command line, which every
// user can read: a callback of someone else's with the right state, an error
// or a code that doesn't exchange, is told and ends nothing, and the
// browser's own redirect still signs in.
TEST_F(SignInTest, ACallbackWithTheRightStateOnlyEndsTheSignInWithAUsableCode) {
  struct Case {
    const char* name;
    TestBrowser::Mode mode;
    // One status for each callback in order of arrival. Both are 200, since the first callback
    // also carries the right state; a wrong state gives 400 instead.
    std::vector<int> statuses;
    // Only the start is compared, because the text after "code exchange: " depends on how the
    // provider refuses the code.
    std::string told_start;
  };
  const Case cases[] = {
      {"an error first", TestBrowser::Mode::error_first, {200, 200}, "access denied"},
      {"a code the provider never gave first", TestBrowser::Mode::other_code_first, {200, 200}, "code exchange: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    provider_.set([](auto& b) { b = {}; });
    TestBrowser browser(c.mode);
    std::vector<std::string> told;
    BrowserMethod method{browser.opener(), 20s};
    // The callback writes to a local vector by reference. That holds because run returns only
    // after the task has finished, while the vector is still alive.
    method.on_problem = [&told](const std::string& words) { told.push_back(words); };
    const auto token = run(std::move(method), company());
    ASSERT_TRUE(token.has_value()) << failure_of(token);
    browser.finish();
    EXPECT_EQ(browser.callback_statuses(), c.statuses);
    // Exactly one problem is told: the first callback's. The browser's own redirect that follows
    // succeeds and adds none.
    ASSERT_EQ(told.size(), 1U);
    EXPECT_TRUE(told[0].starts_with(c.told_start)) << told[0];
  }
}

TEST_F(SignInTest, ACallbackWithAnotherStateIsRefusedAndTheRedirectStillSignsIn) {
  TestBrowser browser(TestBrowser::Mode::wrong_state_first);
  const auto token = browse(browser);
  ASSERT_TRUE(token.has_value()) << failure_of(token);
  browser.finish();
  // The order shows that the 400 for the wrong state left the listener open for the second
  // callback.
  EXPECT_EQ(browser.callback_statuses(), (std::vector<int>{400, 200}));
}

TEST_F(SignInTest, GivesUpWhenNoCallbackComesInTime) {
  TestBrowser browser(TestBrowser::Mode::stay_away);
  const auto token = browse(browser, 1s);
  ASSERT_FALSE(token.has_value());
  // With no problem reported during the wait, the message has no part about the provider after the
  // time-out.
  EXPECT_EQ(token.error().message(), "login failed: timed out waiting for sign-in");
}

// The person cancels once the browser shows the provider's page, while the
// program waits for the callback that never comes: the wait ends with the
// cancellation, not at its own time limit.
TEST_F(SignInTest, CancellingEndsTheWait) {
  TestBrowser browser(TestBrowser::Mode::stay_away);
  std::promise<void> shown;
  std::once_flag shown_once;
  // Setting a promise twice throws, and this is called both from the opener and after the run, so
  // the once flag lets only the first call through.
  const auto say_shown = [&] { std::call_once(shown_once, [&] { shown.set_value(); }); };
  // The signal is given after the real opener has returned, so the cancellation can't come before
  // the URL has been handed over.
  UrlOpener opener = [&say_shown, open = browser.opener()](const std::string& url) {
    auto opened = open(url);
    say_shown();
    return opened;
  };
  std::thread canceller([this, shown_future = shown.get_future()] {
    shown_future.wait();
    cancel_.cancel();
  });
  // The limit of 45 s is far longer than the cancellation should take. If cancelling failed to end
  // the wait, the error would be a Login time-out and not Cancelled, and the kind check below
  // would fail.
  const auto token = run(BrowserMethod{opener, 45s}, company());
  say_shown();  // a sign-in that failed before the browser lets the canceller end
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().kind(), client::ClientErrorKind::Cancelled) << token.error().message();
}

TEST_F(SignInTest, DevelopmentSignInReadsTheRedirectItself) {
  // No browser or listener is needed. The user name goes to the provider as the login hint, and
  // the code is read from the redirect that the provider answers with.
  const auto token = run(DevUserMethod{"dev-alice"}, company());
  ASSERT_TRUE(token.has_value()) << failure_of(token);
  const auto query = provider_.last_authorization_query();
  EXPECT_EQ(query.at("login_hint"), "dev-alice");
  EXPECT_EQ(query.at("redirect_uri"), dev_redirect_uri);
  const auto form = provider_.last_token_form();
  ASSERT_EQ(form.size(), 5U);
  // The same fixed redirect URI has to appear in the authorization request and in the exchange.
  EXPECT_EQ(form[2].second, dev_redirect_uri);
}

TEST_F(SignInTest, DevelopmentSignInFailuresCarryTheProtocolTextAlone) {
  struct Case {
    const char* name;
    std::function<void(TestIdentityProvider::Behaviour&)> provider;
    std::string failure;
  };
  // The provider must answer with a redirect that carries a code: a page with status 200 is a
  // failure, and so is a redirect with an error. Compared with the browser method, the discovery
  // failure has no "IdP discovery: " prefix.
  const std::vector<Case> cases = {
      {"sign-in page", [](auto& b) { b.authorize_mode = "page"; }, "login failed: unexpected HTTP status 200"},
      {"error redirect", [](auto& b) { b.authorize_mode = "error"; }, "login failed: invalid response: no code"},
      {"discovery fails", [](auto& b) { b.discovery_status = 500; }, "login failed: unexpected HTTP status 500"},
      {"foreign document", [&](auto& b) { b.discovery_issuer = "https://elsewhere"; },
       "login failed: invalid response: discovery issuer mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    provider_.set([&](auto& b) {
      b = {};
      c.provider(b);
    });
    const auto token = run(DevUserMethod{"dev-alice"}, company());
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().message(), c.failure);
  }
}

TEST_F(SignInTest, DevelopmentSignInNeedsADevelopmentSetup) {
  // The refusal comes from making the starter, before any nonce or task exists, which is why the
  // request count at the end is still zero.
  const auto company_starter = org_sign_in(company(false), http_, DevUserMethod{"dev-alice"});
  ASSERT_FALSE(company_starter.has_value());
  EXPECT_EQ(company_starter.error().message(),
            "configuration error: dev login is only available with a dev configuration");
  // The personal sign-in takes its development flag as a separate argument and words its refusal
  // differently from the company one.
  const auto personal_starter =
      personal_sign_in(http_, {provider_.issuer(), "client", std::nullopt}, false, DevUserMethod{"dev-alice"});
  ASSERT_FALSE(personal_starter.has_value());
  EXPECT_EQ(personal_starter.error().message(),
            "configuration error: dev sign-in is only available with a development service");
  EXPECT_EQ(provider_.discovery_requests(), 0);
}

TEST(OpenUrlOrPrint, PrintsTheUrlWhenNoProgramTakesItAndStillSucceeds) {
  // A scheme no program on any machine handles, so no browser ever starts here.
  const std::string url = "x-tuq-no-handler://sign-in?state=1";
  ::testing::internal::CaptureStderr();
  const auto opened = open_url_or_print(url);
  // Ends the capture begun before the call. The printed text is searched rather than compared
  // whole, so other output on stderr doesn't matter.
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(opened.has_value());
  EXPECT_NE(printed.find("Open this URL in your browser to sign in:\n  " + url + "\n"), std::string::npos) << printed;
}

// The match is exact: a trailing slash or a capital letter makes an issuer unknown, and an unknown
// issuer is shown as it stands. An empty one stays empty.
TEST(ProviderDisplayName, NamesTheKnownIssuersOnly) {
  EXPECT_EQ(provider_display_name("https://accounts.google.com"), "Google");
  EXPECT_EQ(provider_display_name("tuq:email"), "Email");
  EXPECT_EQ(provider_display_name("https://accounts.google.com/"), "https://accounts.google.com/");
  EXPECT_EQ(provider_display_name("https://Accounts.google.com"), "https://Accounts.google.com");
  EXPECT_EQ(provider_display_name(""), "");
}

}  // namespace
}  // namespace tuq::oidc
