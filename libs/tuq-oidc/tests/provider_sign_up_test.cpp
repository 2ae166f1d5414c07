#include <gtest/gtest.h>

#include <filesystem>

#include "client/memory_credential_store.hpp"
#include "oidc/test_identity_provider.hpp"
#include "protocol/test_service.hpp"
#include "protocol/test_service_personal.hpp"
#include "tuq/client/setup/config_file.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/json/value.hpp"
#include "tuq/oidc/provider_sign_up.hpp"
#include "tuq/protocol/signed_request.hpp"

namespace tuq::oidc {
namespace {

namespace fs = std::filesystem;

// The claims of a token the test provider signed; its signature is the
// provider's business and checked by the token verifier's own tests.
std::optional<::tuq::test::VerifiedProviderToken> read_test_token(std::string_view token) {
  const auto first = token.find('.');
  const auto second = token.find('.', first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) return std::nullopt;
  auto payload = json::base64url_decode(token.substr(first + 1, second - first - 1));
  if (!payload) return std::nullopt;
  auto claims = json::parse_value(std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
  if (!claims) return std::nullopt;
  const auto text = [&](std::string_view key) -> std::optional<std::string> {
    const json::Value* member = claims->find(key);
    const std::string* value = member != nullptr ? member->as_string() : nullptr;
    if (value == nullptr) return std::nullopt;
    return *value;
  };
  auto email = text("email");
  auto nonce = text("nonce");
  if (!email || !nonce) return std::nullopt;
  return ::tuq::test::VerifiedProviderToken{std::move(*email), std::move(*nonce)};
}

std::string hex_member(const json::Value& object, std::string_view key) {
  const json::Value* member = object.find(key);
  const std::string* value = member != nullptr ? member->as_string() : nullptr;
  return value != nullptr ? *value : std::string();
}

class ProviderSignUp : public ::testing::Test {
 protected:
  ProviderSignUp()
      : folder_(fs::temp_directory_path() / ("tuq-provider-" + crypto::to_hex(crypto::system_random().bytes(6)))) {
    service_.personal().set_provider_token_check(
        [](std::string_view, std::string_view token) { return read_test_token(token); });
  }
  ~ProviderSignUp() override { fs::remove_all(folder_); }

  void offer(std::optional<std::string> secret = std::nullopt) {
    service_.personal().add_provider(
        {"Test provider", provider_.issuer(), std::string(test::test_client_id), std::move(secret)});
  }
  std::expected<client::InstalledAccount, client::ClientError> sign_up(
      client::SignUpKeys keys, std::optional<std::string> issuer = std::nullopt) {
    return create_account_with_provider(paths(), keychain_.keychain,
                                        {service_.base_url(), ::tuq::test::test_registry_fingerprint().hex(), true},
                                        std::move(keys), issuer, DevUserMethod{"alice"}, false, cancel_);
  }
  [[nodiscard]] client::ConfigPaths paths() const { return {folder_ / "config.toml", folder_ / "session.json"}; }

  fs::path folder_;
  ::tuq::test::TestService service_;
  test::TestIdentityProvider provider_;
  client::testing::MemoryKeychain keychain_;
  CancelSignal cancel_;
};

TEST_F(ProviderSignUp, SignsInWithTheOfferedProviderAndInstallsTheAccount) {
  offer("s3cret");
  auto installed = sign_up(client::NewKeys{});
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(installed->info.email, "alice@example.com");
  EXPECT_EQ(installed->info.provider, "Test provider");
  EXPECT_EQ(installed->info.issuer, provider_.issuer());

  auto config = client::load_config(paths().config);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->idp_issuer, provider_.issuer());
  EXPECT_EQ(config->idp_client_id, test::test_client_id);
  EXPECT_EQ(config->idp_client_secret, "s3cret");
  EXPECT_EQ(config->org_id, installed->info.account);

  // The nonce the provider was asked to sign names exactly the registered keys.
  const auto sent = service_.requests_to("POST", "/v1/accounts");
  ASSERT_EQ(sent.size(), 1U);
  auto body = json::parse_value(sent[0].body);
  ASSERT_TRUE(body);
  auto signing = json::hex_decode(hex_member(*body, "signing_public"));
  auto kem = json::hex_decode(hex_member(*body, "kem_public"));
  ASSERT_TRUE(signing && kem);
  EXPECT_EQ(provider_.last_authorization_query().at("nonce"), protocol::sign_up_nonce(*signing, *kem));
  EXPECT_NE(sent[0].body.find(R"("reset":false)"), std::string::npos);
}

TEST_F(ProviderSignUp, ResetKeysAskTheServiceToReplaceThem) {
  offer();
  ASSERT_TRUE(sign_up(client::NewKeys{}));
  fs::remove(paths().config);
  auto again = sign_up(client::NewKeys{});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), client::ClientErrorKind::KeysOnAnotherDevice);
  auto reset = sign_up(client::ResetKeys{});
  ASSERT_TRUE(reset) << reset.error().message();
  const auto sent = service_.requests_to("POST", "/v1/accounts");
  ASSERT_EQ(sent.size(), 3U);
  EXPECT_NE(sent[2].body.find(R"("reset":true)"), std::string::npos);
  auto config = client::load_config(paths().config);
  ASSERT_TRUE(config);
  EXPECT_FALSE(config->idp_client_secret);
}

TEST_F(ProviderSignUp, AnIssuerNotOfferedStopsBeforeTheSignIn) {
  offer();
  for (const std::string& issuer : {provider_.issuer() + "/", "HTTP" + provider_.issuer().substr(4)}) {
    auto refused = sign_up(client::NewKeys{}, issuer);
    ASSERT_FALSE(refused) << issuer;
    EXPECT_EQ(refused.error().message(), "configuration error: the service doesn't offer this sign-in provider");
  }
  EXPECT_TRUE(provider_.last_authorization_query().empty());
  EXPECT_EQ(keychain_.credentials->writes, 0);
  EXPECT_FALSE(fs::exists(paths().config));
}

TEST_F(ProviderSignUp, NoProviderAtAllIsRefusedTheSameWay) {
  auto refused = sign_up(client::NewKeys{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "configuration error: the service doesn't offer this sign-in provider");
}

TEST_F(ProviderSignUp, AFailedSignInLeavesNothingBehind) {
  offer();
  provider_.set([](auto& behaviour) { behaviour.authorize_mode = "error"; });
  auto failed = sign_up(client::NewKeys{});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), client::ClientErrorKind::Login);
  // The keys waited in the keychain during the sign-in, and went with it.
  EXPECT_TRUE(keychain_.credentials->entries.empty());
  EXPECT_FALSE(fs::exists(paths().config));
  EXPECT_TRUE(service_.requests_to("POST", "/v1/accounts").empty());
}

TEST_F(ProviderSignUp, AKeychainThatCannotStoreStopsBeforeTheBrowserOpens) {
  offer();
  keychain_.credentials->write_failure = client::CredentialStoreFailure{
      .unavailable = false, .text = "Object does not exist at path /org/freedesktop/secrets/collection/login"};
  for (const bool reset : {false, true}) {
    auto refused = reset ? sign_up(client::ResetKeys{}) : sign_up(client::NewKeys{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), client::ClientErrorKind::Keychain);
    EXPECT_EQ(refused.error().message(), client::keychain_failed_text);
  }
  EXPECT_TRUE(provider_.last_authorization_query().empty());
  EXPECT_TRUE(service_.requests_to("POST", "/v1/accounts").empty());
  EXPECT_FALSE(fs::exists(paths().config));

  keychain_.credentials->write_failure.reset();
  auto mended = sign_up(client::NewKeys{});
  ASSERT_TRUE(mended) << mended.error().message();
  EXPECT_EQ(service_.requests_to("POST", "/v1/accounts").size(), 1U);
  EXPECT_FALSE(keychain_.credentials->value_of(client::pending_sign_up_account));
}

}  // namespace
}  // namespace tuq::oidc
