// ID-token checks: the JWS header parser, the JSON Web Key parser and the
// signature and claim checks behind them, with the test identity provider's
// four keys held as the issuer's key set (so nothing is fetched). The first
// byte picks the mode; the rest is split at its first newline:
//   0: the rest is a whole token;
//   1: header text and claims text, signed here with one test key (chosen by
//      the first byte) and then verified, so the checks after the signature
//      are reached with any header and claims;
//   2: a JSON Web Key, then a message and, after another newline, a signature.
// A key verifies only for algorithms it suits; a verified token names the
// configured issuer and a subject.

#include <chrono>
#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "oidc/test_keys.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/oidc/jws.hpp"
#include "tuq/oidc/token_verifier.hpp"

namespace {

using namespace tuq;
using oidc::test::test_key;

constexpr std::int64_t now = 1'700'000'000;
constexpr std::string_view issuer = "https://idp.fuzz.example";
constexpr std::string_view client_id = "tuq-fuzz";
constexpr std::string_view nonce = "n-0S6_WzA2Mj";

struct Signer {
  std::string_view key;
  std::string_view alg;
};
constexpr Signer signers[] = {
    {"rsa", "RS256"}, {"rsa", "PS384"}, {"p256", "ES256"}, {"p384", "ES384"}, {"ed25519", "EdDSA"}};

const oidc::TokenVerifier& verifier() {
  static const oidc::TokenVerifier instance = [] {
    const auto fixed = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    oidc::VerifierClocks clocks{[] { return now; }, [fixed] { return fixed; }};
    oidc::TokenVerifier made(*oidc::HttpClient::build(false), clocks);
    oidc::JwkSet set;
    for (std::string_view name : {"rsa", "p256", "p384", "ed25519"}) set.keys.push_back(test_key(name).jwk());
    // Fetched "now": a kid the set lacks is refused without asking again.
    made.store(std::string(issuer), {std::move(set), fixed});
    return made;
  }();
  return instance;
}

std::string text_of(const crypto::Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

void check_token(std::string_view token) {
  const oidc::IdpSettings settings{std::string(issuer), std::string(client_id), "groups"};
  auto verified = verifier().verify_id_token(settings, token, nonce);
  if (!verified) return;
  tuq_fuzz_require(verified->issuer == issuer);
  tuq_fuzz_require(!verified->sub.empty() && verified->sub.size() <= 255);
}

void check_key(std::string_view jwk_text, std::string_view rest) {
  auto jwk = json::parse_value(jwk_text);
  if (!jwk) return;
  auto key = oidc::VerificationKey::from_jwk(*jwk);
  const oidc::JwkSet set{{*jwk}};
  const json::Value* kid = jwk->find("kid");
  const std::optional<std::string> wanted =
      kid != nullptr && kid->as_string() != nullptr ? std::optional<std::string>(*kid->as_string()) : std::nullopt;
  if (oidc::choose_key(set, wanted) || oidc::choose_key(set, std::nullopt)) tuq_fuzz_require(key.has_value());
  if (!key) return;
  const std::size_t split = rest.find('\n');
  const std::string_view message = rest.substr(0, split);
  const std::string_view signature = split == std::string_view::npos ? std::string_view() : rest.substr(split + 1);
  using A = oidc::SignatureAlgorithm;
  for (A algorithm : {A::ES256, A::ES384, A::RS256, A::RS384, A::RS512, A::PS256, A::PS384, A::PS512, A::EdDSA}) {
    if (key->verify(algorithm, crypto::as_bytes(message), crypto::as_bytes(signature)))
      tuq_fuzz_require(key->suits(algorithm));
  }
}

std::string signed_token(const Signer& signer, std::string_view header, std::string_view claims) {
  std::string token =
      json::base64url_encode(crypto::as_bytes(header)) + "." + json::base64url_encode(crypto::as_bytes(claims));
  const crypto::Bytes signature = test_key(signer.key).sign(signer.alg, crypto::as_bytes(token));
  return token + "." + json::base64url_encode(signature);
}

}  // namespace

int tuq_fuzz_one(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t split = rest.find('\n');
  const std::string_view first = rest.substr(0, split);
  const std::string_view second = split == std::string_view::npos ? std::string_view() : rest.substr(split + 1);
  switch (data[0] % 3) {
    case 0: check_token(rest); break;
    case 1: check_token(signed_token(signers[(data[0] / 3) % std::size(signers)], first, second)); break;
    default: check_key(first, second); break;
  }
  return 0;
}

std::vector<std::vector<std::uint8_t>> tuq_fuzz_seeds() {
  std::vector<std::vector<std::uint8_t>> seeds;
  auto add = [&seeds](std::uint8_t mode, const std::string& text) {
    const std::string input = static_cast<char>(mode) + text;
    seeds.emplace_back(input.begin(), input.end());
  };
  const std::string claims =
      R"({"iss":")" + std::string(issuer) + R"(","aud":[")" + std::string(client_id) +
      R"(","other"],"sub":"alice","exp":1700000300,"iat":1699999990,"nbf":1699999900,)"
      R"("nonce":")" +
      std::string(nonce) + R"(","groups":["finance","it"],"email":"a@example.org","email_verified":true,"acr":"mfa"})";
  for (std::size_t i = 0; i < std::size(signers); ++i) {
    const Signer& signer = signers[i];
    const auto& key = test_key(signer.key);
    std::string header = R"({"alg":")" + std::string(signer.alg) + R"(","typ":"JWT")";
    if (key.kid()) header += R"(,"kid":")" + *key.kid() + "\"";
    header += "}";
    add(static_cast<std::uint8_t>(1 + 3 * i), header + "\n" + claims);
    // Whole tokens are signed by this process's keys, so they verify only
    // here; in a later run they still reach the signature check.
    add(0, signed_token(signer, header, claims));
    const std::string message = "header.payload";
    add(2, json::to_json(key.jwk()).value() + "\n" + message + "\n" +
               text_of(key.sign(signer.alg, crypto::as_bytes(message))));
  }
  add(1, R"({"alg":"HS256"})"
         "\n{}");
  add(2, R"({"kty":"EC","crv":"P-256","x":"AAAA","y":"AAAA"})"
         "\nm\ns");
  return seeds;
}
