/*
 * Exercises the provider side of the OpenID Connect client: fetching and checking the discovery
 * document, building the code exchange form, making the sign-in state and reading the JSON that
 * providers return. The discovery tests send real requests to the fixture's test provider, whose
 * behaviour each table row sets before the fetch. The form, state and reader tests call functions
 * on literal input and need no provider. Discovery failures are compared by their full message, so
 * rewording a message means changing the table as well.
 */
#include <gtest/gtest.h>

#include "oidc/test_identity_provider.hpp"
#include "tuq/oidc/authorization.hpp"
#include "tuq/oidc/provider.hpp"
#include "tuq/oidc/records.hpp"

namespace tuq::oidc {
namespace {

using test::TestIdentityProvider;

class ProviderTest : public ::testing::Test {
 protected:
  TestIdentityProvider provider_;
  // Built in development mode, because the test provider's issuer is a plain http loopback address
  // that a client built with false refuses.
  HttpClient dev_http_ = *build_http_client(true);
};

TEST_F(ProviderTest, FetchesAndChecksTheDiscoveryDocument) {
  const auto discovery = fetch_discovery(dev_http_, provider_.issuer());
  ASSERT_TRUE(discovery.has_value()) << discovery.error().message();
  EXPECT_EQ(discovery->jwks_uri, provider_.issuer() + "/jwks");
  EXPECT_EQ(discovery->token_endpoint, provider_.issuer() + "/token");
}

TEST_F(ProviderTest, DiscoveryFailuresHaveTheirMessages) {
  const std::string issuer = provider_.issuer();
  struct Case {
    const char* name;
    std::string issuer;
    std::function<void(TestIdentityProvider::Behaviour&)> change;
    std::string failure;
    bool dev = true;
  };
  // The issuer is compared as an exact string: with a slash added the document is still fetched,
  // but its own issuer lacks the slash, so the fetch ends in a mismatch. A development client
  // still refuses plain http to a host that isn't loopback.
  const std::vector<Case> cases = {
      {"issuer with a slash, document without", issuer + "/", [](auto&) {},
       "invalid response: discovery issuer mismatch"},
      {"plain http outside development", issuer, [](auto&) {},
       "refusing insecure URL " + issuer + " (https is required outside loopback dev mode)", false},
      {"plain http elsewhere", "http://example.com", [](auto&) {},
       "refusing insecure URL http://example.com (https is required outside loopback dev mode)"},
      {"no URL", "not a url", [](auto&) {}, "not a valid address: not a url"},
      {"insecure token endpoint", issuer, [](auto& b) { b.token_endpoint = "http://example.com/token"; },
       "refusing insecure URL http://example.com/token (https is required outside loopback dev mode)"},
      {"redirect", issuer,
       [](auto& b) {
         // The redirect is reported as a failing status, and the body plays no part in the
         // message.
         b.discovery_status = 302;
         b.discovery_body = "moved";
       },
       "unexpected HTTP status 302"},
      {"not found with a detail", issuer,
       [](auto& b) {
         // Here the error code decides the words and the detail "gone" is dropped, whereas for
         // not_authorized below the detail becomes the whole message.
         b.discovery_status = 404;
         b.discovery_body = R"({"error":"unavailable","detail":"gone"})";
       },
       "access denied: service unavailable"},
      {"forbidden with a detail", issuer,
       [](auto& b) {
         b.discovery_status = 403;
         b.discovery_body = R"({"error":"not_authorized","detail":"nope"})";
       },
       "nope"},
      {"document lacking jwks_uri", issuer,
       [&](auto& b) {
         b.discovery_body = R"({"issuer":")" + issuer + R"(","authorization_endpoint":"x","token_endpoint":"y"})";
       },
       "invalid response: error decoding response body for url (" + issuer + "/.well-known/openid-configuration)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    provider_.set([&](auto& b) {
      // Resetting first keeps one row's status or body from leaking into the next.
      b = {};
      c.change(b);
    });
    const auto requests = provider_.discovery_requests();
    const auto discovery = fetch_discovery(*build_http_client(c.dev), c.issuer);
    ASSERT_FALSE(discovery.has_value());
    EXPECT_EQ(discovery.error().message(), c.failure);
    // An insecure issuer must be refused before anything is sent, so the request count may not
    // move. The insecure token endpoint is exempt: it is known only after the document has been
    // fetched. Comparing with a std::string makes this a comparison of text, not of pointers.
    if (discovery.error().kind() == client::ProtocolError::Kind::InsecureUrl &&
        c.name != std::string("insecure token endpoint")) {
      EXPECT_EQ(provider_.discovery_requests(), requests) << "refused before any request";
    }
  }
}

TEST(CodeExchangeForm, HasFiveFieldsOrSixWithASecret) {
  CodeExchange exchange{.client_id = "client",
                        .client_secret = std::nullopt,
                        .redirect_uri = "http://127.0.0.1:5/callback",
                        .code = "",
                        .code_verifier = "verifier"};
  auto form = code_exchange_form(exchange);
  ASSERT_EQ(form.size(), 5U);
  // An empty code still takes its place in the form, so the positions of the later fields don't
  // shift.
  EXPECT_EQ(form[1], (std::pair<std::string, std::string>{"code", ""}));
  exchange.client_secret = "s";
  form = code_exchange_form(exchange);
  ASSERT_EQ(form.size(), 6U);
  EXPECT_EQ(form.back().first, "client_secret");
  // Form encoding turns the space into a plus sign, while the colon and slashes become percent
  // escapes.
  EXPECT_EQ(crypto::as_text(encode_secret_form({{"redirect_uri", "http://a b/"}}).view()),
            "redirect_uri=http%3A%2F%2Fa+b%2F");
}

TEST(SignInState, IsFreshHex) {
  const std::string a = new_sign_in_state();
  EXPECT_EQ(a.size(), 32U);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, new_sign_in_state());
}

TEST(ProviderRecords, ReadWhatProvidersSend) {
  auto token = read_token_response(R"({"access_token":"a","token_type":"Bearer","expires_in":3600,"id_token":"t"} )");
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->id_token, "t");
  // A repeated id_token is an error here, unlike a repeated claim, where the last one wins.
  EXPECT_FALSE(read_token_response(R"({"id_token":"t","id_token":"u"})").has_value());
  EXPECT_FALSE(read_token_response(R"({"access_token":"a"})").has_value());
  // A second JSON value after the first is refused, but trailing white space, as in the next
  // check, is not.
  EXPECT_FALSE(read_token_response(R"({"id_token":"t"} {})").has_value());
  // The record may also come as an array, its values taken by position.
  EXPECT_TRUE(read_token_response("[\"t\"]\n  ").has_value());
  // Unknown members are skipped at any depth tried here: 1000 nested arrays pass, though the
  // claims parser stops at 127.
  const std::string deep = "{\"x\":" + std::string(1000, '[') + std::string(1000, ']') + ",\"id_token\":\"t\"}";
  EXPECT_TRUE(read_token_response(deep).has_value());

  auto error = read_error_body(R"({"error":"declined"})");
  ASSERT_TRUE(error.has_value());
  EXPECT_FALSE(error->detail.has_value());
  // The error code may be the single key of an object with a null value. A null detail counts as
  // absent, and the unknown member is ignored.
  error = read_error_body(R"({"error":{"declined":null},"detail":null,"more":1})");
  ASSERT_TRUE(error.has_value());
  EXPECT_FALSE(error->detail.has_value());
  EXPECT_FALSE(read_error_body(R"({"error":"teapot"})").has_value());
  EXPECT_TRUE(read_error_body(R"(["declined",null])").has_value());

  // Forty unknown members with nested values come before the four required ones, so the reader has
  // to skip each of them whole to reach the issuer.
  std::string many = "{";
  for (int i = 0; i < 40; ++i) many += "\"m" + std::to_string(i) + "\":[1,{\"a\":null}],";
  many += R"("issuer":"i","authorization_endpoint":"a","token_endpoint":"t","jwks_uri":"j"})";
  EXPECT_TRUE(read_discovery(many).has_value());
  EXPECT_FALSE(read_discovery(R"({"issuer":"i","authorization_endpoint":"a","token_endpoint":"t"})").has_value());
}

TEST(ProviderRecords, ClaimsNestAtMost127Deep) {
  // The limit is inclusive: 127 open brackets parse, and one more gives the recursion error.
  EXPECT_TRUE(parse_claims_json(std::string(127, '[') + std::string(127, ']')).has_value());
  const auto deeper = parse_claims_json(std::string(128, '[') + std::string(128, ']'));
  ASSERT_FALSE(deeper.has_value());
  EXPECT_EQ(deeper.error().message(), json::message::recursion_limit_exceeded);
  const auto twice = parse_claims_json(R"({"exp":1,"exp":2})");
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(*twice->find("exp"), json::Value(2));
}

}  // namespace
}  // namespace tuq::oidc
