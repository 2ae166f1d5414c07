#include <gtest/gtest.h>

#include "tuq/crypto/hash.hpp"
#include "tuq/protocol/not_set_up.hpp"
#include "tuq/protocol/sign_in.hpp"

namespace tuq::protocol {
namespace {

TEST(Pkce, TheRfc7636ExampleAndFreshVerifiers) {
  const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  EXPECT_EQ(pkce_challenge(verifier), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  const PkcePair first = new_pkce_pair();
  const PkcePair second = new_pkce_pair();
  EXPECT_NE(first.verifier, second.verifier);
  for (const PkcePair* pair : {&first, &second}) {
    EXPECT_EQ(pair->verifier.size(), 43u);
    EXPECT_EQ(pair->challenge.size(), 43u);
    EXPECT_EQ(pair->verifier.find_first_of("=+/"), std::string::npos);
    EXPECT_EQ(pair->challenge, json::base64url_encode(crypto::sha256(crypto::as_bytes(pair->verifier))));
  }
}

TEST(AuthorizationUrl, ParametersFollowTheEndpointsOwnQuery) {
  const PkcePair pkce{"v", "challenge"};
  wire::Discovery discovery;
  discovery.authorization_endpoint = "https://idp.example/authorize?tenant=a#frag";
  const auto url = authorization_url(discovery, "client 1", "http://127.0.0.1:5000/callback", "st", "no", pkce, "ada");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url,
            "https://idp.example/authorize?tenant=a&response_type=code&client_id=client+1"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Fcallback&scope=openid+email&state=st&nonce=no"
            "&code_challenge=challenge&code_challenge_method=S256&login_hint=ada#frag");

  discovery.authorization_endpoint = "https://idp.example";
  const auto plain = authorization_url(discovery, "c", "r", "s", "n", pkce, std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->starts_with("https://idp.example/?response_type=code&"));
  EXPECT_EQ(plain->find("login_hint"), std::string::npos);
  EXPECT_EQ(std::count(plain->begin(), plain->end(), '='), 8);

  for (const char* endpoint : {"", "/authorize", "idp.example/authorize"}) {
    discovery.authorization_endpoint = endpoint;
    const auto refused = authorization_url(discovery, "c", "r", "s", "n", pkce, std::nullopt);
    ASSERT_FALSE(refused) << endpoint;
    EXPECT_EQ(refused.error().message(), "invalid response: authorization endpoint");
  }
}

TEST(TokenErrors, Texts) {
  EXPECT_EQ(TokenError::malformed().message(), "token malformed");
  EXPECT_EQ(TokenError::algorithm_not_allowed().message(), "token algorithm not allowed");
  EXPECT_EQ(TokenError::key_not_found().message(), "signing key not found in issuer JWKS");
  EXPECT_EQ(TokenError::invalid("sub").message(), "token invalid: sub");
  EXPECT_EQ(TokenError::too_old().message(), "token too old");
  EXPECT_EQ(TokenError::nonce_mismatch().message(), "nonce mismatch");
  EXPECT_EQ(TokenError::key_set_status(503).message(), "issuer unavailable: JWKS status 503 Service Unavailable");
  EXPECT_EQ(TokenError::key_set_status(599).message(), "issuer unavailable: JWKS status 599 <unknown status code>");
}

TEST(NotSetUp, TheInterfaceErrorBeforeSetup) {
  const NotSetUpError error = not_set_up_error();
  EXPECT_EQ(error.kind, "not_configured");
  EXPECT_EQ(error.message, "TUQ is not set up yet");
  EXPECT_EQ(error.exit_code, 2);
  EXPECT_FALSE(error.deny_reason);
  EXPECT_FALSE(error.path);
}

}  // namespace
}  // namespace tuq::protocol
