/*
 * Checks ID token verification from end to end: tokens signed with test keys go to a verifier that
 * fetches the provider's discovery document and key set over HTTP. The fixture supplies both
 * clocks, so tests set the token times and the age of the cached key set without waiting. The
 * baseline token is valid, and each test changes one aspect of it, of the keys or of the provider,
 * then compares the identity or the failure. Request counters show when the verifier went to the
 * network and when its cache answered. The last test checks at compile level that the protocol
 * namespace declares no verifier types of its own.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "oidc/test_identity_provider.hpp"
#include "oidc/test_keys.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/oidc/token_verifier.hpp"

// Stand-ins that a qualified name in tuq::protocol finds only when the
// protocol layer declares no type of that name itself: the sign-in has one
// token verifier and one key-set cache, the ones of this library.
namespace tuq_single_verifier_probe {
struct TokenVerifier {
  static constexpr bool stand_in = true;
};
struct KeySetCache {
  static constexpr bool stand_in = true;
};
}  // namespace tuq_single_verifier_probe
namespace tuq::protocol {
using namespace ::tuq_single_verifier_probe;
}  // namespace tuq::protocol

namespace tuq::oidc {
namespace {

using namespace std::chrono_literals;
using test::TestIdentityProvider;

// A fixed wall clock time in seconds. Token times in the tables are offsets from it, so the
// results don't depend on the day the tests run.
constexpr std::int64_t now = 1'800'000'000;

// Removes the old member before appending, because an object is a list of members and a second one
// with the same key would make the claims ambiguous. The changed claim moves to the end.
void set_claim(json::Object& claims, std::string_view key, json::Value value) {
  std::erase_if(claims, [&](const json::Member& m) { return m.key == key; });
  claims.push_back({std::string(key), std::move(value)});
}
// Does nothing when the claim is absent.
void remove_claim(json::Object& claims, std::string_view key) {
  std::erase_if(claims, [&](const json::Member& m) { return m.key == key; });
}

class TokenVerifierTest : public ::testing::Test {
 protected:
  // Each verifier starts with an empty key cache, so its first use fetches what the provider
  // publishes at that moment.
  TokenVerifier make_verifier(bool dev = true) {
    // The clocks read the fixture's fields at each call, so a test can move the time after the
    // verifier is built. They hold a pointer to the fixture, so the verifier must not outlive it.
    VerifierClocks clocks{[this] { return now_; }, [this] { return monotonic_; }};
    return TokenVerifier(*build_http_client(dev), clocks);
  }
  // The last value names the claim that the groups are read from.
  IdpSettings settings() const { return {provider_.issuer(), std::string(test::test_client_id), "groups"}; }
  // A baseline that passes every check: issued now, expiring 300 s later, with the nonce "n-1"
  // that most callers expect.
  json::Object claims() const {
    return json::Object{{"iss", provider_.issuer()}, {"aud", std::string(test::test_client_id)},
                        {"sub", "user-1"},           {"iat", now_},
                        {"exp", now_ + 300},         {"nonce", "n-1"}};
  }
  std::string token(const std::function<void(json::Object&)>& change = {}, std::string_view key = "rsa",
                    std::string_view alg = "RS256", bool with_kid = true) const {
    json::Object c = claims();
    // The change runs before signing, so a token with altered claims still has a valid signature
    // and fails, if at all, on the claim itself.
    if (change) change(c);
    return test::sign_token(test::test_key(key), alg, c, with_kid);
  }

  TestIdentityProvider provider_;
  // Wall clock and monotonic time are kept apart: the first judges exp, nbf and iat, the second
  // the age of a cached key set. Moving only monotonic_ ages the keys without expiring the tokens.
  std::int64_t now_ = now;
  std::chrono::steady_clock::time_point monotonic_ = std::chrono::steady_clock::now();
};

// Describes one token and the provider's keys. The defaults give a token that verifies, so a row
// states only what differs. Designated initializers must follow the order of the fields, so a new
// field's place matters.
struct Row {
  const char* name = "";
  std::string key = "rsa";
  // Goes into the token header and picks the signing method. It has to suit the type of the key:
  // an RSA key named with ES256 is found by its id and then refused as InvalidAlgorithm.
  std::string alg = "RS256";
  std::function<void(json::Object&)> change = {};
  // No value means that the caller expects no nonce, and then whatever nonce the token has is
  // accepted.
  std::optional<std::string> nonce = "n-1";
  std::string failure = {};  // empty: the token verifies
  // Without a key id the verifier accepts a token only when the set leaves a single candidate.
  // With just p384 published the token verifies; with the four default keys it fails as not found.
  // Unusable keys don't count as candidates, so one good key among four bad entries is still
  // enough.
  bool with_kid = true;
  std::vector<std::string> published = {"rsa", "p256", "p384", "ed25519"};
  std::vector<json::Value> unusable = {};  // published before the others
};

TEST_F(TokenVerifierTest, VerifiesByTheRules) {
  // Returns a change to be run later, so the value is copied into it. The key is kept as a view,
  // which holds because the callers pass string literals.
  const auto set = [](std::string_view key, json::Value value) {
    return [key, value](json::Object& c) { set_claim(c, key, value); };
  };
  const auto drop = [](std::string_view key) { return [key](json::Object& c) { remove_claim(c, key); }; };
  // Limits are tested in pairs, one step to either side. The leeway is 60 s: exp at now - 60
  // passes and now - 61 fails, and nbf mirrors this ahead of now. For iat the oldest age is 600 s
  // with no leeway added, and 60 s ahead is the furthest allowed. INT64_MIN as iat must come out
  // as too old, where a plain subtraction from now would overflow. An iat of 1.8e9 equals now in
  // value but is refused because it isn't an integer. A sub must be a string of 1 to 255 bytes.
  const std::vector<Row> rows = {
      {.name = "RS256"},
      {.name = "RS384", .alg = "RS384"},
      {.name = "RS512", .alg = "RS512"},
      {.name = "PS256", .alg = "PS256"},
      {.name = "PS384", .alg = "PS384"},
      {.name = "PS512", .alg = "PS512"},
      {.name = "ES256", .key = "p256", .alg = "ES256"},
      {.name = "ES384 by the only key, no kid",
       .key = "p384",
       .alg = "ES384",
       .with_kid = false,
       .published = {"p384"}},
      {.name = "EdDSA", .key = "ed25519", .alg = "EdDSA"},
      {.name = "no kid among several keys",
       .key = "p384",
       .alg = "ES384",
       .failure = "signing key not found in issuer JWKS",
       .with_kid = false},
      {.name = "kid the set lacks",
       .key = "rsa",
       .alg = "RS256",
       .failure = "signing key not found in issuer JWKS",
       .published = {"p256"}},
      {.name = "unusable keys in the set are passed over",
       .key = "ed25519",
       .alg = "EdDSA",
       .with_kid = false,
       .published = {"ed25519"},
       .unusable = {json::Object{{"kty", "oct"}, {"k", "c2VjcmV0"}}, json::Object{{"kty", "OKP"}, {"crv", "X448"}},
                    json::Object{{"kty", "RSA"}, {"n", "AQAB"}, {"e", "AQAB"}}, json::Value("not a key")}},
      {.name = "an unusable key of the named id is passed over",
       .key = "rsa",
       .alg = "RS256",
       .published = {"rsa"},
       .unusable = {json::Object{{"kty", "RSA"}, {"kid", "rsa-1"}, {"n", "AQAB"}, {"e", "AQAB"}}}},
      {.name = "key of another type", .key = "rsa", .alg = "ES256", .failure = "token invalid: InvalidAlgorithm"},
      {.name = "expired beyond the leeway",
       .change = set("exp", now - 61),
       .failure = "token invalid: ExpiredSignature"},
      {.name = "expired within the leeway", .change = set("exp", now - 60)},
      {.name = "not yet valid", .change = set("nbf", now + 61), .failure = "token invalid: ImmatureSignature"},
      {.name = "valid within the leeway", .change = set("nbf", now + 60)},
      {.name = "wrong issuer", .change = set("iss", "https://elsewhere"), .failure = "token invalid: InvalidIssuer"},
      {.name = "wrong audience", .change = set("aud", "someone-else"), .failure = "token invalid: InvalidAudience"},
      {.name = "audience among others", .change = set("aud", json::Array{"x", std::string(test::test_client_id)})},
      {.name = "audience list without us",
       .change = set("aud", json::Array{"x", "y"}),
       .failure = "token invalid: InvalidAudience"},
      {.name = "missing exp", .change = drop("exp"), .failure = "token invalid: MissingRequiredClaim(\"exp\")"},
      {.name = "missing iss", .change = drop("iss"), .failure = "token invalid: MissingRequiredClaim(\"iss\")"},
      {.name = "missing aud", .change = drop("aud"), .failure = "token invalid: MissingRequiredClaim(\"aud\")"},
      {.name = "missing sub", .change = drop("sub"), .failure = "token invalid: MissingRequiredClaim(\"sub\")"},
      {.name = "exp as text",
       .change = set("exp", "1800000300"),
       .failure = "token invalid: InvalidClaimFormat(\"exp\")"},
      {.name = "negative nbf", .change = set("nbf", -1), .failure = "token invalid: InvalidClaimFormat(\"nbf\")"},
      {.name = "sub of 255 bytes", .change = set("sub", std::string(255, 's'))},
      {.name = "sub of 256 bytes", .change = set("sub", std::string(256, 's')), .failure = "token invalid: sub"},
      {.name = "empty sub", .change = set("sub", ""), .failure = "token invalid: sub"},
      {.name = "numeric sub", .change = set("sub", 7), .failure = "token invalid: sub"},
      {.name = "iat 600 s ago", .change = set("iat", now - 600)},
      {.name = "iat 601 s ago", .change = set("iat", now - 601), .failure = "token too old"},
      {.name = "iat 60 s ahead", .change = set("iat", now + 60)},
      {.name = "iat 61 s ahead", .change = set("iat", now + 61), .failure = "token too old"},
      {.name = "iat with a fraction", .change = set("iat", 1.8e9), .failure = "token invalid: iat"},
      {.name = "iat missing", .change = drop("iat"), .failure = "token invalid: iat"},
      {.name = "iat far in the past",
       .change = set("iat", json::Number::from_i64(INT64_MIN)),
       .failure = "token too old"},
      {.name = "nonce differs", .change = set("nonce", "n-2"), .failure = "nonce mismatch"},
      {.name = "nonce missing", .change = drop("nonce"), .failure = "nonce mismatch"},
      {.name = "nonce not a string", .change = set("nonce", 1), .failure = "nonce mismatch"},
      {.name = "nonce not expected", .change = set("nonce", "anything"), .nonce = std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both key lists are set for every row, so nothing published for an earlier row is left over.
    provider_.set([&](auto& b) {
      b.published_keys = row.published;
      b.extra_jwks = row.unusable;
    });
    // A new verifier for each row, since a kept one could answer from the key set cached for an
    // earlier row.
    const TokenVerifier verifier = make_verifier();
    const auto verified =
        verifier.verify_id_token(settings(), token(row.change, row.key, row.alg, row.with_kid),
                                 row.nonce ? std::optional<std::string_view>(*row.nonce) : std::nullopt);
    if (row.failure.empty()) {
      EXPECT_TRUE(verified.has_value()) << (verified ? "" : verified.error().message());
    } else {
      ASSERT_FALSE(verified.has_value());
      EXPECT_EQ(verified.error().message(), row.failure);
    }
  }
}

// Length, shape and header are judged before the issuer is contacted, so a malformed token costs
// no network traffic.
TEST_F(TokenVerifierTest, RefusesBrokenTokensBeforeAnyRequest) {
  const TokenVerifier verifier = make_verifier();
  const std::string good = token();
  const json::Object hs_header{{"alg", "HS256"}, {"typ", "JWT"}};
  const json::Object none_header{{"alg", "none"}};
  const json::Object numeric_kid{{"alg", "RS256"}, {"kid", 5}};
  struct Case {
    const char* name;
    std::string token;
    std::string failure;
  };
  // The long token is filled up to exactly one character over the limit. HS256 is recognised and
  // gets its own message, whereas "none" counts as malformed, as does a key id that isn't a
  // string.
  const std::vector<Case> cases = {
      {"empty", "", "token malformed"},
      {"too long", good + std::string(max_token_length + 1 - good.size(), 'A'), "token malformed"},
      {"one dot", "abc.def", "token malformed"},
      {"header not base64url", "a$c." + good.substr(good.find('.') + 1), "token malformed"},
      {"header not JSON", json::base64url_encode(crypto::as_bytes("{alg")) + ".e30.", "token malformed"},
      {"unknown algorithm", test::unsigned_token(none_header, claims()), "token malformed"},
      {"numeric kid", test::unsigned_token(numeric_kid, claims()), "token malformed"},
      {"shared-secret algorithm", test::unsigned_token(hs_header, claims(), "c2ln"), "token algorithm not allowed"},
  };
  for (const Case& c : cases) {
    const auto verified = verifier.verify_id_token(settings(), c.token, std::nullopt);
    ASSERT_FALSE(verified.has_value()) << c.name;
    EXPECT_EQ(verified.error().message(), c.failure) << c.name;
  }
  // The counters cover the whole table: not one of the rows reached the provider.
  EXPECT_EQ(provider_.discovery_requests(), 0);
  EXPECT_EQ(provider_.jwks_requests(), 0);
}

TEST_F(TokenVerifierTest, ATokenOfExactlyTheLongestLengthIsExamined) {
  const TokenVerifier verifier = make_verifier();
  // Base64url never gives a length of 4k+1, so both the payload and the
  // header are padded.
  const auto padded = [&](std::size_t pad, std::size_t extra) {
    // Both fillers are single-byte characters, so each adds one byte to the JSON before encoding.
    // The signature's length depends on the RSA key alone and stays the same.
    json::Object c = claims();
    set_claim(c, "pad", std::string(pad, 'x'));
    const json::Object header{{"alg", "RS256"}, {"kid", "rsa-1"}, {"x", std::string(extra, 'y')}};
    return test::sign_token(test::test_key("rsa"), "RS256", c, true, json::to_json(header).value());
  };
  // Base64url makes 4 characters out of 3 bytes, so the missing characters times 3/4 is roughly
  // the number of filler bytes: 400 characters short means about 300 bytes.
  const std::size_t estimate = (max_token_length - padded(0, 0).size()) * 3 / 4;
  std::string longest;
  // Tries 16 payload lengths around the estimate, each with 4 header lengths, and stops at the
  // first token of exactly the right size. The estimate has to be at least 8, as the subtraction
  // is unsigned.
  for (std::size_t pad = estimate - 8; pad < estimate + 8 && longest.empty(); ++pad)
    for (std::size_t extra = 0; extra < 4 && longest.empty(); ++extra)
      if (const std::string t = padded(pad, extra); t.size() == max_token_length) longest = t;
  ASSERT_EQ(longest.size(), max_token_length);
  EXPECT_TRUE(verifier.verify_id_token(settings(), longest, "n-1").has_value());
}

// One change in the payload, one in the signature and a removed signature all end in
// InvalidSignature, across RSA, elliptic curve and Ed25519 keys. The altered payload gets no
// complaint about its claims, so the signature is judged first.
TEST_F(TokenVerifierTest, TamperedTokensFailTheSignature) {
  const TokenVerifier verifier = make_verifier();
  for (const auto& [key, alg] : std::vector<std::pair<std::string, std::string>>{
           {"rsa", "RS256"}, {"rsa", "PS384"}, {"p256", "ES256"}, {"ed25519", "EdDSA"}}) {
    std::string good = token({}, key, alg);
    const std::size_t payload = good.find('.') + 1;
    std::string changed_payload = good;
    // Swapping in A, or B where A already stands, guarantees a different character that is still
    // valid base64url, so the token doesn't fail as malformed.
    changed_payload[payload + 5] = changed_payload[payload + 5] == 'A' ? 'B' : 'A';
    std::string changed_signature = good;
    // The third character of the signature is changed and not the last, because the last may hold
    // unused bits whose change wouldn't alter the decoded bytes.
    changed_signature[good.rfind('.') + 3] = changed_signature[good.rfind('.') + 3] == 'A' ? 'B' : 'A';
    // The third token keeps its final dot, so it still has three parts and fails on the empty
    // signature, not on its shape.
    for (const std::string& bad : {changed_payload, changed_signature, good.substr(0, good.rfind('.') + 1)}) {
      const auto verified = verifier.verify_id_token(settings(), bad, "n-1");
      ASSERT_FALSE(verified.has_value()) << alg;
      EXPECT_EQ(verified.error().message(), "token invalid: InvalidSignature") << alg;
    }
  }
}

TEST_F(TokenVerifierTest, TakesTheIdentityFromTheClaims) {
  const TokenVerifier verifier = make_verifier();
  struct Case {
    json::Value groups;
    std::vector<std::string> expected_groups;
    json::Value email_verified;
    bool expected_verified;
  };
  // A single string becomes one group. From an array the strings are kept in order with their
  // duplicates and the number is dropped, so "a", "b", 3, "a" gives three groups. An object or
  // null gives none, without failing the token. For email_verified only true and the exact text
  // "true" count; "True" and 1 do not.
  const std::vector<Case> cases = {
      {"staff", {"staff"}, true, true},
      {json::Array{"a", "b", 3, "a"}, {"a", "b", "a"}, "true", true},
      {json::Object{{"a", 1}}, {}, "True", false},
      {nullptr, {}, 1, false},
  };
  for (const Case& c : cases) {
    const auto verified = verifier.verify_id_token(settings(), token([&](json::Object& claims) {
                                                     set_claim(claims, "groups", c.groups);
                                                     set_claim(claims, "email_verified", c.email_verified);
                                                     set_claim(claims, "email", "alice@example.com");
                                                     set_claim(claims, "acr", 2);
                                                   }),
                                                   "n-1");
    ASSERT_TRUE(verified.has_value()) << verified.error().message();
    EXPECT_EQ(verified->groups, c.expected_groups);
    EXPECT_EQ(verified->email_verified, c.expected_verified);
    EXPECT_EQ(verified->email, "alice@example.com");
    // An acr that isn't a string is treated as absent and doesn't make the token fail.
    EXPECT_FALSE(verified->acr.has_value());
    EXPECT_EQ(verified->sub, "user-1");
    EXPECT_EQ(verified->iat, now);
    EXPECT_EQ(verified->issuer, provider_.issuer());
  }
  IdpSettings custom = settings();
  // With another claim name configured, the groups come from that claim.
  custom.group_claim = "roles";
  const auto verified = verifier.verify_id_token(custom, token([](json::Object& claims) {
                                                   set_claim(claims, "roles", "auditor");
                                                   set_claim(claims, "acr", "mfa");
                                                 }),
                                                 "n-1");
  ASSERT_TRUE(verified.has_value());
  EXPECT_EQ(verified->groups, std::vector<std::string>{"auditor"});
  EXPECT_EQ(verified->acr, "mfa");
  EXPECT_FALSE(verified->email.has_value());
}

// Follows one key set through its life by moving the monotonic clock: fetched at 0 s, too young to
// refetch at 10 s, fetched again at 45 s for an unknown key id, and once more 600 s after that.
TEST_F(TokenVerifierTest, KeepsKeySetsForAWhile) {
  const TokenVerifier verifier = make_verifier();
  ASSERT_TRUE(verifier.verify_id_token(settings(), token(), "n-1").has_value());
  EXPECT_EQ(provider_.jwks_requests(), 1);
  ASSERT_TRUE(verifier.verify_id_token(settings(), token({}, "p256", "ES256"), "n-1").has_value());
  EXPECT_EQ(provider_.jwks_requests(), 1) << "a fresh set answers without a request";

  // A key id the set lacks: no request while the set is younger than 30 s.
  const json::Object unknown_kid{{"alg", "RS256"}, {"kid", "rotated"}};
  // The signature is made with a published key, but the header names an id the set lacks. The key
  // is looked up by id alone, so the token isn't tried against the other keys.
  const std::string rotated =
      test::sign_token(test::test_key("rsa"), "RS256", claims(), true, json::to_json(unknown_kid).value());
  monotonic_ += 10s;
  auto verified = verifier.verify_id_token(settings(), rotated, "n-1");
  ASSERT_FALSE(verified.has_value());
  EXPECT_EQ(verified.error().kind(), TokenError::Kind::KeyNotFound);
  EXPECT_EQ(provider_.jwks_requests(), 1);

  // The set is now 10 + 35 = 45 s old, past the 30 s during which an unknown key id can't cause a
  // request. This bounds how often tokens with made-up ids can make the verifier fetch.
  monotonic_ += 35s;
  verified = verifier.verify_id_token(settings(), rotated, "n-1");
  EXPECT_EQ(verified.error().kind(), TokenError::Kind::KeyNotFound);
  EXPECT_EQ(provider_.jwks_requests(), 2) << "45 s: fetched again";
  // Fetching again repeats discovery too, so a changed key set address would be noticed.
  EXPECT_EQ(provider_.discovery_requests(), 2);
  ASSERT_TRUE(verifier.cached(provider_.issuer()).has_value());
  // The new set replaces the old one and restarts its age, even though it didn't have the wanted
  // key either.
  EXPECT_EQ(verifier.cached(provider_.issuer())->fetched_at, monotonic_);

  // Counted from the second fetch, the set is exactly 600 s old, which is already too old to use
  // although it holds the key.
  monotonic_ += 600s;
  ASSERT_TRUE(verifier.verify_id_token(settings(), token(), "n-1").has_value());
  EXPECT_EQ(provider_.jwks_requests(), 3) << "600 s: fetched again even with the key";
}

TEST_F(TokenVerifierTest, ReportsAnUnavailableIssuer) {
  const std::string issuer = provider_.issuer();
  struct Case {
    const char* name;
    std::function<void(TestIdentityProvider::Behaviour&)> change;
    std::string failure;
    bool dev = true;
  };
  // The verifier puts "issuer unavailable: " before whatever stopped it. Key set failures name the
  // status with its reason phrase, and a redirect counts as a failure and isn't followed. The
  // foreign document differs from the issuer by a final slash only, which is enough for a
  // mismatch.
  const std::vector<Case> cases = {
      {"key set not found", [](auto& b) { b.jwks_status = 404; }, "issuer unavailable: JWKS status 404 Not Found"},
      {"key set failing", [](auto& b) { b.jwks_status = 500; },
       "issuer unavailable: JWKS status 500 Internal Server Error"},
      {"key set redirected", [](auto& b) { b.jwks_status = 302; }, "issuer unavailable: JWKS status 302 Found"},
      {"foreign document", [&](auto& b) { b.discovery_issuer = issuer + "/"; },
       "issuer unavailable: invalid response: discovery issuer mismatch"},
      {"plain http outside development", [](auto&) {},
       "issuer unavailable: refusing insecure URL " + issuer + " (https is required outside loopback dev mode)", false},
      {"discovery failing", [](auto& b) { b.discovery_status = 503; },
       "issuer unavailable: unexpected HTTP status 503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    provider_.set([&](auto& b) {
      b = {};
      c.change(b);
    });
    // Built anew for each case, so that no key set cached earlier can hide the failure.
    const auto verified = make_verifier(c.dev).verify_id_token(settings(), token(), "n-1");
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error().message(), c.failure);
  }
}

// True when the type has the static member declared by the two probe structs above. For any other
// type the requirement simply fails and gives false, with no compile error.
template <class T>
concept stand_in = requires { T::stand_in; };

TEST(OneTokenVerifier, TheProtocolLayerHasNoVerifierOrKeySetCacheOfItsOwn) {
  // Qualified lookup takes a name declared in the protocol namespace itself first and follows the
  // using directive only when there is none. A verifier type declared there would hide the probe
  // struct, lack its member and turn this check false.
  EXPECT_TRUE(stand_in<protocol::TokenVerifier>);
  EXPECT_TRUE(stand_in<protocol::KeySetCache>);
}

}  // namespace
}  // namespace tuq::oidc
