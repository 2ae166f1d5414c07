/*
 * Runs the provider sign-up from end to end against a test service, a test identity provider and
 * an in-memory keychain, then checks what each of them was left with. A fixture owns these three
 * and a temporary folder for the config and session files, and its sign_up helper calls
 * create_account_with_provider as the user alice. Tests prepare the state first, by offering a
 * provider or making a part fail, then sign up and read the result, the recorded requests, the
 * keychain and the config. A derived fixture adds the case of keys that already wait in the
 * keychain from an interrupted sign-up, comparing them with the keys the service lists.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "client/memory_credential_store.hpp"
#include "oidc/test_identity_provider.hpp"
#include "protocol/test_service.hpp"
#include "protocol/test_service_personal.hpp"
#include "tuq/client/service/wall_clock.hpp"
#include "tuq/client/setup/config_file.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/json/value.hpp"
#include "tuq/oidc/provider_sign_up.hpp"
#include "tuq/protocol/http_client.hpp"
#include "tuq/protocol/signed_request.hpp"
#include "tuq/protocol/wire/decode.hpp"

namespace tuq::oidc {
namespace {

namespace fs = std::filesystem;

// The claims of a token the test provider signed; its signature is the
// provider's business and checked by the token verifier's own tests.
std::optional<::tuq::test::VerifiedProviderToken> read_test_token(std::string_view token) {
  // The payload lies between the first two dots. With no dot at all, first + 1 wraps round to zero
  // and the second search fails too, so a single check covers both.
  const auto first = token.find('.');
  const auto second = token.find('.', first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) return std::nullopt;
  // For "aa.bbb.c" the dots are at 2 and 6, so three characters are taken from position 3.
  auto payload = json::base64url_decode(token.substr(first + 1, second - first - 1));
  if (!payload) return std::nullopt;
  auto claims = json::parse_value(std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
  if (!claims) return std::nullopt;
  // A claim that is absent and one that isn't a string both come back as nullopt, so neither is
  // dereferenced.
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

// Gives an empty string when the member is absent or not a string, so callers can compare or
// decode the result without a null check.
std::string hex_member(const json::Value& object, std::string_view key) {
  const json::Value* member = object.find(key);
  const std::string* value = member != nullptr ? member->as_string() : nullptr;
  return value != nullptr ? *value : std::string();
}

// The folder name carries six random bytes, twelve hex digits, so tests running at the same time
// don't share config files.
class ProviderSignUp : public ::testing::Test {
 protected:
  ProviderSignUp()
      : folder_(fs::temp_directory_path() / ("tuq-provider-" + crypto::to_hex(crypto::system_random().bytes(6)))) {
    // Without a replacement by the test, a token passes this check when its payload holds string
    // email and nonce claims.
    service_.personal().set_provider_token_check(
        [](std::string_view, std::string_view token) { return read_test_token(token); });
  }
  // A test that wrote no files is fine here: remove_all on a path that doesn't exist removes
  // nothing and doesn't throw.
  ~ProviderSignUp() override { fs::remove_all(folder_); }

  // Must run before sign_up, or the service has no provider to offer. The secret given here is the
  // one expected later in the written config; left out, the config has none.
  void offer(std::optional<std::string> secret = std::nullopt) {
    service_.personal().add_provider(
        {"Test provider", provider_.issuer(), std::string(test::test_client_id), std::move(secret)});
  }
  // With no issuer the choice is left to the code under test; a given issuer must match one the
  // service offers. Calling it again in one test reuses the same keychain, service and paths,
  // which the retry tests depend on.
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

// The provider is offered with a secret so that the test can follow it from the service into the
// config, along with the issuer and client id.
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
  // The expected nonce is recomputed from the key bytes in the posted body, so keys swapped
  // between the sign-in and the request would make this fail.
  EXPECT_EQ(provider_.last_authorization_query().at("nonce"), protocol::sign_up_nonce(*signing, *kem));
  // This searches the raw body text, so it also depends on the writer putting no space after the
  // colon.
  EXPECT_NE(sent[0].body.find(R"("reset":false)"), std::string::npos);
}

TEST_F(ProviderSignUp, ResetKeysAskTheServiceToReplaceThem) {
  offer();
  ASSERT_TRUE(sign_up(client::NewKeys{}));
  // Only the local config goes; the service still has the account and its first keys, which is why
  // new keys are then refused.
  fs::remove(paths().config);
  auto again = sign_up(client::NewKeys{});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), client::ClientErrorKind::KeysOnAnotherDevice);
  auto reset = sign_up(client::ResetKeys{});
  ASSERT_TRUE(reset) << reset.error().message();
  const auto sent = service_.requests_to("POST", "/v1/accounts");
  // The refused attempt reaches the service too, so the requests are create, refusal and reset,
  // and the reset is at index 2.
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
  // Counts writes rather than entries, so keys stored and then removed again would also be
  // noticed.
  EXPECT_EQ(keychain_.credentials->writes, 0);
  EXPECT_FALSE(fs::exists(paths().config));
}

// Leaves out offer(), so the list of providers is empty and even a sign-up that names no issuer
// has nothing to pick.
TEST_F(ProviderSignUp, NoProviderAtAllIsRefusedTheSameWay) {
  auto refused = sign_up(client::NewKeys{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "configuration error: the service doesn't offer this sign-in provider");
}

TEST_F(ProviderSignUp, AFailedSignInLeavesNothingBehind) {
  offer();
  // The provider answers the authorization with an error, so the sign-in fails after the keys were
  // stored but before any account request is sent.
  provider_.set([](auto& behaviour) { behaviour.authorize_mode = "error"; });
  auto failed = sign_up(client::NewKeys{});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), client::ClientErrorKind::Login);
  // The keys waited in the keychain during the sign-in, and went with it.
  EXPECT_TRUE(keychain_.credentials->entries.empty());
  EXPECT_FALSE(fs::exists(paths().config));
  EXPECT_TRUE(service_.requests_to("POST", "/v1/accounts").empty());
}

// The provider's token refused by the service is this computer's clock when
// the service's Date stands more than a minute from it, and the service's
// refusal otherwise; either way nothing is set up.
TEST_F(ProviderSignUp, ATokenTheServiceRefusesIsTheClockWhenItsDateSaysTheClockIsOff) {
  offer();
  // Replaces the fixture's check with one that refuses every token, so no case creates an account
  // that would affect the next.
  service_.personal().set_provider_token_check([](std::string_view, std::string_view) { return std::nullopt; });
  // service_ahead is in seconds and is added to the real time: a positive value makes this
  // computer look slow, a negative one fast.
  struct Case {
    const char* name;
    std::int64_t service_ahead;
    std::optional<std::string_view> told;  // else the service's refusal
  };
  // 120 seconds is told as 2 minutes behind and -660 as 11 minutes ahead, while 50 is under the
  // minute and must keep the service's own refusal.
  const Case cases[] = {
      {"2 minutes slow", 120,
       "This computer's clock is 2 minutes behind the TUQ service. Set the date and time automatically, then sign in "
       "again."},
      {"50 seconds slow", 50, std::nullopt},
      {"11 minutes fast", -660,
       "This computer's clock is 11 minutes ahead of the TUQ service. Set the date and time automatically, then sign "
       "in again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again from the current time in each case, so time spent on earlier cases doesn't eat
    // into the offset.
    service_.set_clock(client::unix_now() + c.service_ahead);
    auto refused = sign_up(client::NewKeys{});
    ASSERT_FALSE(refused);
    if (c.told) {
      EXPECT_EQ(refused.error().kind(), client::ClientErrorKind::Clock);
      EXPECT_EQ(refused.error().message(), *c.told);
    } else {
      EXPECT_EQ(refused.error().kind(), client::ClientErrorKind::Denied) << refused.error().message();
    }
    EXPECT_FALSE(fs::exists(paths().config));
  }
}

TEST_F(ProviderSignUp, AKeychainThatCannotStoreStopsBeforeTheBrowserOpens) {
  offer();
  // The store's own text must not reach the user: the message expected below is the fixed
  // keychain_failed_text.
  keychain_.credentials->write_failure = client::CredentialStoreFailure{
      .unavailable = false, .text = "Object does not exist at path /org/freedesktop/secrets/collection/login"};
  // New and reset keys must both be stored before the sign-in starts, so both are tried against
  // the failing store.
  for (const bool reset : {false, true}) {
    auto refused = reset ? sign_up(client::ResetKeys{}) : sign_up(client::NewKeys{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), client::ClientErrorKind::Keychain);
    EXPECT_EQ(refused.error().message(), client::keychain_failed_text);
  }
  EXPECT_TRUE(provider_.last_authorization_query().empty());
  EXPECT_TRUE(service_.requests_to("POST", "/v1/accounts").empty());
  EXPECT_FALSE(fs::exists(paths().config));

  // The same fixture goes on once the store works, which shows the failed attempts left nothing in
  // the way. The single request counted below belongs to this sign-up alone.
  keychain_.credentials->write_failure.reset();
  auto mended = sign_up(client::NewKeys{});
  ASSERT_TRUE(mended) << mended.error().message();
  EXPECT_EQ(service_.requests_to("POST", "/v1/accounts").size(), 1U);
  EXPECT_FALSE(keychain_.credentials->value_of(client::pending_sign_up_account));
}

// The waiting entry as another program of the session, or an earlier run of
// this one, would have left it: both keys' keychain values and the holder.
crypto::SecretBytes waiting_entry_of(const client::AccountKeys& keys, std::string_view holder) {
  // A key's keychain value is one byte for its kind followed by the secret bytes. The lambda
  // copies the secret, so the result doesn't depend on how long the exported secret lives.
  const auto value = [](crypto::KeyKind kind, crypto::ByteView secret) {
    crypto::Bytes out{crypto::key_kind_byte(kind)};
    out.insert(out.end(), secret.begin(), secret.end());
    return out;
  };
  const crypto::Bytes signing = value(keys.signing.kind(), crypto::export_signing_secret(keys.signing).view());
  const crypto::Bytes kem = value(keys.kem.kind(), crypto::export_kem_secret_seed(keys.kem).view());
  return client::waiting_entry_value({.signing = signing, .kem = kem}, holder);
}

// Gives the hex key id, the form used by listed_keys and signing_key_id. The sign-up requests
// carry the whole encoded public key instead, so the two forms can't be compared with each other.
std::string key_id_of(const client::AccountKeys& keys) {
  return crypto::to_hex(crypto::compute_signing_key_id(keys.signing.public_key()).bytes);
}

class ProviderWaitingKeys : public ProviderSignUp {
 protected:
  void SetUp() override { offer(); }
  // The holder is derived from the issuer, so a waiting entry built with it belongs to a sign-up
  // with this provider.
  [[nodiscard]] std::string holder() const { return client::provider_sign_up_holder(provider_.issuer()); }

  // Every signing key the registry lists for alice's account.
  std::vector<std::string> listed_keys() {
    std::vector<std::string> ids;
    const auto account = service_.personal().account_for("alice@example.com");
    const auto record = account ? service_.personal().account_record(*account) : std::nullopt;
    // An unknown account and a missing record both give an empty list, which a comparison with
    // expected keys then reports as a mismatch.
    if (!record) return ids;
    for (const protocol::wire::KeyEntry& key : record->keys)
      if (key.kind == crypto::KeyKind::Ed25519MlDsa87SlhDsa) ids.push_back(crypto::to_hex(key.key_id));
    return ids;
  }
  // The signing keys the sign-up requests carried, in order, and whether each asked for a reset.
  std::vector<std::pair<std::string, bool>> sent_keys() {
    std::vector<std::pair<std::string, bool>> sent;
    for (const auto& request : service_.requests_to("POST", "/v1/accounts")) {
      auto body = json::parse_value(request.body);
      // A body that doesn't parse still adds an entry, with an empty key and false, so positions
      // keep matching the recorded requests.
      const json::Value* reset = body ? body->find("reset") : nullptr;
      // The first as_bool() asks whether the member is a boolean, the second reads its value; a
      // reset of another type counts as false.
      sent.emplace_back(body ? hex_member(*body, "signing_public") : "",
                        reset != nullptr && reset->as_bool() && *reset->as_bool());
    }
    return sent;
  }
  // A sign-up that reached the service from a run of the program that ended
  // before its reply came: the service holds these keys for alice.
  void register_as_an_earlier_run(const client::AccountKeys& keys) {
    // The nonce and the request below must use these same encoded bytes, since the nonce ties the
    // token to the keys being registered.
    const crypto::Bytes signing = crypto::encode_signing_public_key(keys.signing.public_key());
    const crypto::Bytes kem = crypto::encode_kem_public_key(keys.kem.public_key());
    auto http = HttpClient::build(true);
    ASSERT_TRUE(http);
    auto token = dev_sign_in({.http = *http,
                              .issuer = provider_.issuer(),
                              .client_id = std::string(test::test_client_id),
                              .user = "alice",
                              .nonce = protocol::sign_up_nonce(signing, kem)},
                             cancel_);
    ASSERT_TRUE(token) << token.error().message();
    const protocol::wire::ProviderSignUpRequest request{
        .issuer = provider_.issuer(), .id_token = *token, .signing_public = signing, .kem_public = kem, .reset = false};
    const auto body = protocol::wire::write_body(request);
    ASSERT_TRUE(body);
    auto service_http = protocol::build_http_client(true);
    ASSERT_TRUE(service_http);
    // Talks to the service directly and leaves the keychain and config alone, so the caller has to
    // put the waiting entry in place itself. A failed ASSERT here returns from this helper only;
    // the calling test carries on.
    ASSERT_TRUE(protocol::fetch_record(
        *service_http, service_.base_url(),
        {.method = protocol::HttpMethod::Post, .path = "/v1/accounts", .headers = {}, .body = crypto::as_bytes(*body)},
        protocol::wire::decode_account));
  }
};

TEST_F(ProviderWaitingKeys, ALostReplyIsTriedAgainWithTheKeysTheServiceHolds) {
  // The service records the request and registers its keys, then the
  // connection is cut before the reply.
  service_.cut_off_replies("POST", "/v1/accounts");
  auto lost = sign_up(client::NewKeys{});
  ASSERT_FALSE(lost);
  const std::vector<std::string> registered = listed_keys();
  ASSERT_EQ(registered.size(), 1U);
  EXPECT_TRUE(keychain_.credentials->value_of(client::pending_sign_up_account)) << "the keys wait for the retry";

  // Nothing is switched back before the retry, so the test counts on the cut ending with the first
  // reply.
  auto again = sign_up(client::NewKeys{});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->info.signing_key_id, registered.front());
  EXPECT_EQ(listed_keys(), registered);
  const auto sent = sent_keys();
  ASSERT_EQ(sent.size(), 2U);
  // Compares key and reset flag together, so a retry that turned into a reset would fail even with
  // the same keys.
  EXPECT_EQ(sent[0], sent[1]) << "the retry sends the same keys";
  EXPECT_FALSE(keychain_.credentials->value_of(client::pending_sign_up_account));
}

// After a restart this process never made the waiting keys: they are taken
// only once the service shows it holds them for the account, through a
// request that can't register them.
TEST_F(ProviderWaitingKeys, AfterARestartOnlyKeysTheServiceHoldsAreTakenAgain) {
  struct Case {
    std::string_view name;
    bool service_holds_them;  // an earlier run's reply was lost
    bool account_exists;      // with other keys
  };
  const Case cases[] = {
      {"a lost reply of an earlier run", true, false},
      {"keys planted for a new account", false, false},
      {"keys planted for an account that holds others", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the account left by the previous case is dropped first. In
    // the first case there is none and the step is skipped.
    if (const auto account = service_.personal().account_for("alice@example.com"))
      service_.personal().forget_account(*account);
    fs::remove(paths().config);
    // The service's request log keeps growing across cases; this mark lets the check at the end
    // look only at requests of the current case.
    const std::size_t sent_before = sent_keys().size();
    std::string others;
    if (c.account_exists) {
      // Runs before the waiting entry is stored, so this sign-up makes keys of its own and can't
      // pick up the waiting ones.
      auto other = sign_up(client::NewKeys{});
      ASSERT_TRUE(other) << other.error().message();
      others = other->info.signing_key_id;
      fs::remove(paths().config);
    }
    const client::AccountKeys waiting = client::generate_account_keys();
    if (c.service_holds_them) register_as_an_earlier_run(waiting);
    keychain_.credentials->put(client::pending_sign_up_account, waiting_entry_of(waiting, holder()).view());
    // Encoded like signing_public in the request body, to match what sent_keys returns; the key id
    // would never match there.
    const std::string waiting_signing = crypto::to_hex(crypto::encode_signing_public_key(waiting.signing.public_key()));

    auto result = sign_up(client::NewKeys{});
    const std::vector<std::string> listed = listed_keys();
    if (c.service_holds_them) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(result->info.signing_key_id, key_id_of(waiting));
      EXPECT_EQ(listed, std::vector<std::string>{key_id_of(waiting)});
    } else if (c.account_exists) {
      // The waiting keys aren't among those the account holds, so the sign-up is refused and the
      // account must still list just its earlier key.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), client::ClientErrorKind::KeysOnAnotherDevice);
      EXPECT_EQ(listed, std::vector<std::string>{others});
    } else {
      // With no account to confirm the waiting keys, the sign-up succeeds with freshly made ones
      // and the waiting key must not be registered.
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_NE(result->info.signing_key_id, key_id_of(waiting));
      EXPECT_EQ(listed, std::vector<std::string>{result->info.signing_key_id});
    }
    // The waiting keys went out only as kept keys of an account that exists.
    const auto sent = sent_keys();
    for (std::size_t i = sent_before; i < sent.size(); ++i) {
      // Requests with other keys are skipped, such as the sign-up that created the other account.
      // The request made by register_as_an_earlier_run is in range too, and passes because it asks
      // for no reset.
      if (sent[i].first != waiting_signing) continue;
      // A reset would replace the account's keys with the waiting ones, so these may only go out
      // in a request without it.
      EXPECT_FALSE(sent[i].second);
      EXPECT_TRUE(c.service_holds_them || c.account_exists) << "offered for a new account";
    }
  }
}

}  // namespace
}  // namespace tuq::oidc
