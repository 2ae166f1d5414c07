#include <gtest/gtest.h>

#include <algorithm>

#include "protocol/test_service.hpp"
#include "tuq/crypto/hash.hpp"
#include "tuq/crypto/labels.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/protocol/signed_request.hpp"

namespace tuq::protocol {
namespace {

crypto::SigningSecretKey make_key(crypto::KeyKind kind, std::uint64_t seed) {
  crypto::DeterministicRandom random(seed);
  return *crypto::generate_signing_secret_key(kind, random);
}

const crypto::KeyId key_id = *crypto::KeyId::from_hex("00112233445566778899aabbccddeeff");
const std::array<std::uint8_t, 16> nonce{0xAB, 0xCD, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0xFF};

TEST(CanonicalRequest, SevenLinesWithoutAFinalLineFeed) {
  const std::string text =
      canonical_request("put", "/v1/me/name?x=1", crypto::as_bytes("{}"), "acct-1", key_id, -5, nonce);
  EXPECT_EQ(text, "PUT\n/v1/me/name?x=1\n" + crypto::to_hex(crypto::sha256(crypto::as_bytes("{}"))) +
                      "\n-5\nabcd000102030405060708090a0b0cff\nacct-1\n00112233445566778899aabbccddeeff");
  EXPECT_EQ(std::ranges::count(text, '\n'), 6);
}

TEST(CanonicalRequest, ARequestWithoutBodyHashesZeroBytes) {
  const std::string text = canonical_request("GET", "/v1/me", {}, "a", key_id, 0, nonce);
  EXPECT_NE(text.find("\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"), std::string::npos);
}

TEST(SignedHeaders, FiveHeadersInOrderWithLowerCaseHexAndPaddedBase64) {
  const auto key = make_key(crypto::KeyKind::Ed25519MlDsa65, 1);
  const auto signed_request = sign_request(key, "acct-1", "GET", "/v1/me", {}, 1700000000);
  ASSERT_TRUE(signed_request);
  const auto headers = signed_headers(*signed_request);
  ASSERT_EQ(headers.size(), 5u);
  const char* names[] = {"tuq-account", "tuq-key-id", "tuq-time", "tuq-nonce", "tuq-signature"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(headers[i].name, names[i]);
  EXPECT_EQ(headers[0].value, "acct-1");
  EXPECT_EQ(headers[1].value, crypto::compute_signing_key_id(key.public_key()).hex());
  EXPECT_EQ(headers[2].value, "1700000000");
  EXPECT_EQ(headers[3].value.size(), 32u);
  EXPECT_TRUE(std::ranges::none_of(headers[3].value, [](char c) { return c >= 'A' && c <= 'Z'; }));
  EXPECT_EQ(headers[4].value, json::base64_encode(signed_request->signature));
  EXPECT_EQ(headers[4].value.size() % 4, 0u);
}

TEST(SignedRequests, TwoRequestsInOneSecondDifferInNonceAndSignature) {
  const auto key = make_key(crypto::KeyKind::Ed25519MlDsa65, 2);
  const auto first = sign_request(key, "a", "GET", "/v1/me", {}, 100);
  const auto second = sign_request(key, "a", "GET", "/v1/me", {}, 100);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->nonce, second->nonce);
  EXPECT_NE(first->signature, second->signature);
}

TEST(SignedRequests, AnEd25519DeviceKeyIsRefused) {
  const auto key = make_key(crypto::KeyKind::Ed25519, 3);
  const auto result = sign_request(key, "a", "GET", "/v1/me", {}, 100);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), crypto::CryptoError::Kind::WrongKeyKind);
}

TEST(SignedRequests, TheServiceChecksTheFiveHeadersAgainstTheRequestItGot) {
  test::TestService service;
  const auto key = make_key(crypto::KeyKind::Ed25519MlDsa65, 4);
  service.add_account_key("acct-9", key.public_key());
  service.script("PUT", "/v1/me/name", {test::scripted(200, "{}"), test::scripted(200, "{}")});
  service.script("GET", "/v1/directory", {test::scripted(200, "{}")});
  auto client = build_http_client(true);
  ASSERT_TRUE(client);

  const std::string body = R"({"first_name":"Ada","last_name":"Lovelace"})";
  auto request = make_signed_request(key, "acct-9", HttpMethod::Put, "/v1/me/name", crypto::as_bytes(body));
  ASSERT_TRUE(request);
  ASSERT_TRUE(send_service_request(*client, service.base_url(), *request));

  auto query =
      make_signed_request(key, "acct-9", HttpMethod::Get, "/v1/directory?email=a%2Bb%40x.example", std::nullopt);
  ASSERT_TRUE(query);
  ASSERT_TRUE(send_service_request(*client, service.base_url(), *query));

  // The same headers over other bytes than were signed.
  const std::string other = R"({"first_name":"Eve","last_name":"Lovelace"})";
  request->body = crypto::as_bytes(other);
  ASSERT_TRUE(send_service_request(*client, service.base_url(), *request));

  const auto sent = service.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].signature, test::SignatureCheck::Valid);
  EXPECT_EQ(sent[0].body, body);
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_EQ(sent[1].signature, test::SignatureCheck::Valid);
  EXPECT_EQ(sent[1].target, "/v1/directory?email=a%2Bb%40x.example");
  EXPECT_FALSE(sent[1].header("content-type"));
  EXPECT_EQ(sent[2].signature, test::SignatureCheck::Invalid);
}

TEST(SignUpNonce, ADigestOverBothKeysInOrder) {
  const crypto::Bytes signing(1984, 0x11);
  const crypto::Bytes kem(1216, 0x22);
  const std::string value = sign_up_nonce(signing, kem);
  EXPECT_EQ(value.size(), 64u);
  EXPECT_EQ(value, sign_up_nonce(signing, kem));
  EXPECT_NE(value, sign_up_nonce(kem, signing));
  const crypto::Bytes expected_message =
      crypto::concat({crypto::as_bytes(crypto::labels::sign_up), std::array<std::uint8_t, 2>{0xC0, 0x07}, signing,
                      std::array<std::uint8_t, 2>{0xC0, 0x04}, kem});
  EXPECT_EQ(value, crypto::to_hex(crypto::sha256(expected_message)));
}

TEST(Clock, UnixSecondsNowIsAfterTheProcessStarted) { EXPECT_GE(unix_seconds_now(), test::process_start_time()); }

}  // namespace
}  // namespace tuq::protocol
