/*
 * Runs a client with a personal account against a test service that records the requests it gets,
 * with a verdict on each signature. Most tests script a reply for a method and path, make a client
 * call, then compare the recorded target, headers and body with what the client should have
 * signed. Tests of input refused on the client's side check that the record stays empty. The last
 * test signs requests by hand and sends them past the client, so that it can choose the time and
 * key and send one request twice.
 */
#include <gtest/gtest.h>

#include "personal_fixture.hpp"
#include "tuq/client/account/personal_request.hpp"
#include "tuq/crypto/hash.hpp"
#include "tuq/protocol/signed_request.hpp"
#include "tuq/protocol/wire/decode.hpp"

namespace tuq::client {
namespace {

namespace wire = protocol::wire;
using testing::Device;

// Stays in lower case: tests build paths from it and compare it with the output of to_hex.
constexpr std::string_view request_id = "00112233445566778899aabbccddeeff";

// A reply the client can decode as the answered request. It carries request_id, so a test can tell
// that the ID in the result was read back from the service.
std::string approval_body() {
  wire::ApprovalRequest request;
  request.request_id = *parse_hex_id(request_id);
  request.requester = "u.bob";
  request.requested_at = 1;
  request.expires_at = 2;
  return json::encode(request).value();
}

// Member order matters: connect() runs while client is being initialized and uses service, ana and
// device, so these have to be declared before it.
struct SignedRequestTest : ::testing::Test {
  test::TestService service;
  const test::TestOrg ana = test::test_account("u.ana", "ana@example.org");
  Device device{"signed-request"};
  ServiceClient client = connect();

  // Registers ana's account before building the client, so each test starts with an account whose
  // signatures the service can check.
  ServiceClient connect() {
    service.add_org(ana);
    return testing::account_client(service, ana, device);
  }
  // Works on a copy, so the fixture's client keeps its own URL. The HTTP client is rebuilt with
  // the same dev flag as the configuration, which keeps the two in agreement about development
  // mode.
  ServiceClient with_url(std::string url, bool dev = true) const {
    ServiceClient changed = client;
    changed.config.service_url = std::move(url);
    changed.config.dev = dev;
    changed.http = *protocol::build_http_client(dev);
    return changed;
  }
};

TEST_F(SignedRequestTest, RequestIdsAreCheckedBeforeAnythingHappens) {
  struct Case {
    std::string_view name;
    std::string id;
    bool accepted;
  };
  // The last two IDs are 32 characters long, so a length check alone would let them through. The
  // slash matters most, because the ID becomes a segment of the request path.
  const Case cases[] = {
      {"lower case", std::string(request_id), true},
      {"blanks around", "  " + std::string(request_id) + "\t", true},
      {"upper case", "00112233445566778899AABBCCDDEEFF", true},
      {"31 digits", std::string(request_id.substr(1)), false},
      {"33 digits", std::string(request_id) + "0", false},
      {"not hex", "0011223344556677889_aabbccddeeff", false},
      {"a slash", "00112233445566778899aabbccdd/eff", false},
  };
  for (const Case& c : cases) {
    service.clear_requests();
    // The path holds the plain lower-case ID in each case. The blank-padded and upper-case forms
    // therefore pass only if the client trims and lowers the ID before it builds the path.
    const std::string path = "/v1/me/requests/" + std::string(request_id) + "/approve";
    service.script("POST", path, {test::scripted(200, approval_body())});
    auto answered = answer_access_request(client, c.id, RequestAnswer::approve);
    if (!c.accepted) {
      ASSERT_FALSE(answered) << c.name;
      EXPECT_EQ(answered.error().message(), "configuration error: IDs are 32 hex characters") << c.name;
      EXPECT_TRUE(service.requests().empty()) << c.name;
      // A refused ID sends nothing, so its scripted reply is still waiting and has to be removed
      // before the next case.
      service.clear_scripts();
      continue;
    }
    ASSERT_TRUE(answered) << c.name << ": " << answered.error().message();
    EXPECT_EQ(crypto::to_hex(answered->request_id), request_id) << c.name;
    const auto sent = service.requests_to("POST", path);
    ASSERT_EQ(sent.size(), 1U) << c.name;
    EXPECT_EQ(sent[0].signature, test::SignatureCheck::Valid) << c.name;
    // Approving sends no body, and so no content type either.
    EXPECT_TRUE(sent[0].body.empty()) << c.name;
    EXPECT_FALSE(sent[0].header("content-type")) << c.name;
  }
}

TEST_F(SignedRequestTest, DeclineGoesToItsOwnPath) {
  const std::string path = "/v1/me/requests/" + std::string(request_id) + "/decline";
  service.script("POST", path, {test::scripted(200, approval_body())});
  ASSERT_TRUE(answer_access_request(client, request_id, RequestAnswer::decline));
  EXPECT_EQ(service.requests_to("POST", path).size(), 1U);
}

TEST_F(SignedRequestTest, TheSignedBodyIsTheSentBody) {
  service.script("POST", "/v1/me/name", {test::scripted(200, "{}")});
  // The quotes in the name need escaping in JSON, so the body differs from the plain text and the
  // comparison below covers the escaped bytes.
  const wire::NameChangeRequest name{"Ana", "Lima \"Jr\""};
  ASSERT_TRUE(signed_personal_request_any_json(client, HttpMethod::Post, "/v1/me/name",
                                               crypto::as_bytes(wire::write_body(name).value())));
  const auto sent = service.requests_to("POST", "/v1/me/name");
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].body, wire::write_body(name).value());
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_EQ(sent[0].signature, test::SignatureCheck::Valid);
  EXPECT_EQ(sent[0].header("tuq-account"), "u.ana");
  EXPECT_EQ(sent[0].header("tuq-key-id"), crypto::compute_signing_key_id(ana.signing_key->public_key()).hex());
}

// A name that is not UTF-8 has no JSON form: the body is refused before it is
// signed, and nothing reaches the service.
TEST_F(SignedRequestTest, ABodyWithNoJsonFormIsNeverSigned) {
  const wire::NameChangeRequest name{"Ana", "Lima \xff"};
  // This variant takes the record itself and encodes it, so an encoding failure comes back as the
  // call's error. The any_json variant is handed finished bytes.
  const auto sent = signed_personal_request_with(client, HttpMethod::Post, "/v1/me/name", name, wire::decode_account);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "cannot write the request: invalid UTF-8 in a JSON string");
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(SignedRequestTest, TrailingSlashesOfTheBaseUrlAreDropped) {
  service.script("GET", "/v1/me", {test::scripted(200, "{}")});
  ASSERT_TRUE(
      signed_personal_request_any_json(with_url(service.base_url() + "///"), HttpMethod::Get, "/v1/me", std::nullopt));
  const auto sent = service.requests();
  ASSERT_EQ(sent.size(), 1U);
  // Simply joining base URL and path would give a target of "////v1/me". The valid signature also
  // shows that the path signed is the path sent.
  EXPECT_EQ(sent[0].target, "/v1/me");
  EXPECT_EQ(sent[0].signature, test::SignatureCheck::Valid);
}

TEST_F(SignedRequestTest, TwoRequestsInOneSecondCarryTheirOwnNonces) {
  service.script("GET", "/v1/me", {test::scripted(200, "{}"), test::scripted(200, "{}")});
  ASSERT_TRUE(signed_personal_request_any_json(client, HttpMethod::Get, "/v1/me", std::nullopt));
  ASSERT_TRUE(signed_personal_request_any_json(client, HttpMethod::Get, "/v1/me", std::nullopt));
  const auto sent = service.requests();
  ASSERT_EQ(sent.size(), 2U);
  // Method, path, account and key are the same in both requests, and the timestamps can be too.
  // The nonce has to tell them apart, since the service refuses a repeated one as a replay.
  EXPECT_NE(sent[0].header("tuq-nonce"), sent[1].header("tuq-nonce"));
  EXPECT_NE(sent[0].header("tuq-signature"), sent[1].header("tuq-signature"));
}

TEST_F(SignedRequestTest, NothingIsSentWithoutAUsableIdentityOrUrl) {
  ServiceClient company = client;
  company.config.account.reset();
  ServiceClient no_kem_key = client;
  // Names a key this device does not hold, while the rest of the account setup stays usable.
  no_kem_key.config.account->kem_key = "ffeeddccbbaa99887766554433221100";
  struct Case {
    std::string_view name;
    ServiceClient client;
    std::string message;
  };
  // The second case uses the address that works elsewhere in these tests and changes only the dev
  // flag. The third keeps dev on and changes the host, so development mode alone does not permit
  // plain http.
  const Case cases[] = {
      {"company setup", company, "configuration error: this is a company setup, not a personal account"},
      {"plain http outside development", with_url(service.base_url(), false),
       "configuration error: insecure URL " + service.base_url()},
      {"http to another host", with_url("http://192.0.2.1:1"), "configuration error: insecure URL http://192.0.2.1:1"},
  };
  for (const Case& c : cases) {
    auto result = signed_personal_request_any_json(c.client, HttpMethod::Get, "/v1/me", std::nullopt);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.message) << c.name;
  }
  // Kept out of the table because only the key ID within the message is checked, not the whole
  // text.
  auto missing = signed_personal_request_any_json(no_kem_key, HttpMethod::Get, "/v1/me", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("ffeeddccbbaa99887766554433221100"), std::string::npos)
      << missing.error().message();
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(SignedRequestTest, RefusalsMapToTheirClientErrors) {
  struct Case {
    std::string_view name;
    test::ScriptedReply reply;
    ClientErrorKind kind;
    std::string message;
  };
  // Status, error code and detail text all take part in the choice. A 404 drops its detail for a
  // fixed text, while a 409 passes it on. The two 403 replies are told apart by their exact texts,
  // and the code "unavailable" outweighs its status of 400. In the last case, the extra " x" after
  // a complete JSON value makes decoding fail despite the 200.
  const Case cases[] = {
      {"404 with a detail", test::scripted(404, test::error_body("not_authorized", "no such thing")),
       ClientErrorKind::Denied, "access denied: not authorized"},
      {"keys elsewhere", test::scripted(403, test::error_body("invalid_request", keys_on_another_device_text)),
       ClientErrorKind::KeysOnAnotherDevice, std::string(keys_on_another_device_text)},
      {"suspended", test::scripted(403, test::error_body("not_authorized", suspended_text)), ClientErrorKind::Suspended,
       std::string(suspended_text)},
      {"409 with a detail", test::scripted(409, test::error_body("invalid_request", "pick another name")),
       ClientErrorKind::ServiceMessage, "pick another name"},
      {"unavailable code", test::scripted(400, test::error_body("unavailable")), ClientErrorKind::Unavailable,
       "TUQ service unavailable: service reported unavailable"},
      {"502 without a body", test::scripted(502, ""), ClientErrorKind::Unavailable,
       "TUQ service unavailable: HTTP 502"},
      {"418 without a body", test::scripted(418, ""), ClientErrorKind::Other, "unexpected HTTP status 418"},
      {"301 is not followed", test::scripted(301, ""), ClientErrorKind::NotTheService,
       "something between this computer and the TUQ service answered instead of it: a redirect (HTTP 301)"},
      {"2xx that is no record", test::scripted(200, approval_body() + " x"), ClientErrorKind::Other,
       "invalid response: error decoding response body"},
  };
  const std::string path = "/v1/me/requests/" + std::string(request_id) + "/approve";
  for (const Case& c : cases) {
    service.script("POST", path, {c.reply});
    auto answered = answer_access_request(client, request_id, RequestAnswer::approve);
    ASSERT_FALSE(answered) << c.name;
    EXPECT_EQ(answered.error().kind(), c.kind) << c.name;
    EXPECT_EQ(answered.error().message(), c.message) << c.name;
  }
}

TEST_F(SignedRequestTest, TheServiceRefusesStaleReplayedAndForeignSignatures) {
  // Always signs in the name of u.ana, whichever key is given. The lambda returns a value, so it
  // uses EXPECT_TRUE: the ASSERT macros work only in functions returning void.
  const auto signed_at = [&](std::int64_t time, const crypto::SigningSecretKey& key) {
    auto signed_request = protocol::sign_request(key, "u.ana", "GET", "/v1/me", {}, time);
    EXPECT_TRUE(signed_request);
    return protocol::ServiceRequest{HttpMethod::Get, "/v1/me", protocol::signed_headers(*signed_request), std::nullopt};
  };
  const auto status_of = [&](const protocol::ServiceRequest& request) {
    auto reply = protocol::send_service_request(client.http, service.base_url(), request);
    EXPECT_TRUE(reply);
    return reply->status;
  };
  const std::int64_t now = protocol::unix_seconds_now();
  const test::TestOrg other = test::test_account("u.eve", "eve@example.org");

  // Kept in a variable so that the second send repeats the same nonce and signature; each further
  // call to signed_at signs anew.
  const auto fresh = signed_at(now, *ana.signing_key);
  EXPECT_EQ(status_of(fresh), 404);  // accepted; /v1/me knows no registry-only account
  EXPECT_EQ(status_of(fresh), 401);  // the same nonce again
  // 1000 seconds is too far from the service's clock in either direction, so a time in the future
  // is refused just like one in the past.
  EXPECT_EQ(status_of(signed_at(now - 1000, *ana.signing_key)), 401);
  EXPECT_EQ(status_of(signed_at(now + 1000, *ana.signing_key)), 401);
  // The account of u.eve was never added to the service, so its key is unknown there and the
  // recorded verdict is UnknownAccount, although the request names u.ana.
  EXPECT_EQ(status_of(signed_at(now, *other.signing_key)), 401);  // not ana's key
  const auto checks = service.requests();
  ASSERT_EQ(checks.size(), 5U);
  EXPECT_EQ(checks[0].signature, test::SignatureCheck::Valid);
  EXPECT_EQ(checks[1].signature, test::SignatureCheck::Replayed);
  EXPECT_EQ(checks[2].signature, test::SignatureCheck::Stale);
  EXPECT_EQ(checks[3].signature, test::SignatureCheck::Stale);
  EXPECT_EQ(checks[4].signature, test::SignatureCheck::UnknownAccount);
}

}  // namespace
}  // namespace tuq::client
