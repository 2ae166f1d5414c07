/*
 * Exercises the release of a protected file's two key shares over HTTP, against a test service and
 * a test key agent. A ReleaseExchange supplies the key pair and txn that go into the release
 * requests; the answers carry sealed shares, which unwrap_released_share opens with the same
 * exchange, and decrypt() turns both shares back into plaintext. For an organisation the service
 * has to answer first, because its grant is part of the request to the agent. For a personal
 * account the second share comes from the file's own header instead.
 */
#include <gtest/gtest.h>

#include "protocol/test_service.hpp"
#include "tuq/core/envelope.hpp"
#include "tuq/json/record.hpp"
#include "tuq/protocol/registry.hpp"
#include "tuq/protocol/release_exchange.hpp"
#include "tuq/protocol/signed_request.hpp"
#include "tuq/protocol/wire/decode.hpp"

namespace tuq::protocol {
namespace {

constexpr std::string_view content = "a protected note for acme";

// Verifies before it decrypts, as decrypt_artifact takes the verified result. The checks are
// EXPECT and not ASSERT because gtest's fatal assertions need a function that returns void; a
// failed verification therefore returns an empty string by hand, which no caller can mistake for
// content.
std::string decrypt(const test::TestArtifact& artifact, const OrgRecord& sender, crypto::ByteView service_share,
                    crypto::ByteView recipient_share) {
  // Trust comes from the sender's record alone, so the artifact has to be signed by a key listed
  // there.
  core::TrustStore store;
  EXPECT_TRUE(collect_org_signing_keys(sender, store));
  auto verified = core::verify_artifact(format::ByteSource::from_bytes(artifact.file), store);
  EXPECT_TRUE(verified);
  if (!verified) return {};
  // Declared with the length of content, 25 bytes, which ties this helper to artifacts made from
  // that constant.
  core::DeclaredSizeBuffer sink(content.size());
  auto manifest = core::decrypt_artifact(*verified, format::ByteSource::from_bytes(artifact.file), service_share,
                                         recipient_share, sink);
  EXPECT_TRUE(manifest) << (manifest ? "" : manifest.error().message());
  return {reinterpret_cast<const char*>(sink.bytes().data()), sink.bytes().size()};
}

TEST(ReleaseSessions, EveryExchangeHasItsOwnKeyAndTxn) {
  const ReleaseExchange first = new_release_session();
  const ReleaseExchange second = new_release_session();
  EXPECT_NE(first.txn, second.txn);
  EXPECT_NE(first.release_key.public_key(), second.release_key.public_key());
  EXPECT_EQ(first.release_key.kind(), crypto::KeyKind::MlKem1024P384);
  // The last argument picks the mode: true asks for view, and false, further down, for save.
  const auto request =
      new_personal_release_request(first, crypto::as_bytes("header"), crypto::as_bytes("trailer"), true);
  EXPECT_EQ(request.client_key.size(), 1665u);
  EXPECT_EQ(request.txn, first.txn);
  EXPECT_EQ(request.mode, wire::OpenMode::view);
  EXPECT_EQ(new_personal_release_request(first, {}, {}, false).mode, wire::OpenMode::save);
  // The binding is recomputed from the public key and txn, so it must depend on nothing else that
  // changes between calls.
  EXPECT_EQ(bind_release_token(first), crypto::derive_oidc_binding(first.release_key.public_key(), first.txn));
  EXPECT_EQ(bind_release_token(first).size(), 64u);
}

// Gives each test its own service, agent and client. A failed ASSERT in SetUp keeps gtest from
// running the test body, which is why the tests dereference client without checking it.
class KeyReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service.add_org(sender);
    service.add_org(recipient);
    auto built = build_http_client(true);
    ASSERT_TRUE(built);
    client.emplace(std::move(*built));
  }

  test::TestOrg sender = test::test_org("sender-co");
  test::TestOrg recipient = test::test_org("acme");
  test::TestService service;
  // Has to stay below recipient: members are initialised in the order of declaration, and the
  // agent is built from that organisation.
  test::TestKeyAgent agent{recipient};
  // Optional because building a client can fail; SetUp fills it once the result is known to be
  // good.
  std::optional<HttpClient> client;
};

TEST_F(KeyReleaseTest, AnOrganisationFileOpensWithTheSharesOfServiceAndKeyAgent) {
  const test::TestArtifact artifact = test::make_test_artifact(sender, recipient, content);
  const ReleaseExchange exchange = new_release_session();
  const std::string id_token = "test-id-token";

  // Carries the encoded public half of the exchange key, so that the share in the answer can be
  // unwrapped with the private half held in exchange.
  wire::ReleaseRequest release{artifact.header_region, artifact.trailer, id_token,
                               crypto::encode_kem_public_key(exchange.release_key.public_key()), exchange.txn};
  const std::string release_body = wire::write_body(release).value();
  ServiceRequest to_service{HttpMethod::Post, "/v1/release", {bearer_header(id_token)}, crypto::as_bytes(release_body)};
  const auto released = fetch_record(*client, service.base_url(), to_service, wire::decode_release_response);
  ASSERT_TRUE(released) << released.error().message();

  // Repeats the client key and txn of the first request and adds the grant from its answer, so the
  // two calls cannot be swapped or run side by side.
  wire::AgentReleaseRequest agent_release{artifact.header_region, id_token, release.client_key, exchange.txn,
                                          released->grant};
  const std::string agent_body = wire::write_body(agent_release).value();
  ServiceRequest to_agent{
      HttpMethod::Post, "/v1/agent/release", {bearer_header(id_token)}, crypto::as_bytes(agent_body)};
  const auto agent_released = fetch_record(*client, agent.base_url(), to_agent, wire::decode_agent_release_response);
  ASSERT_TRUE(agent_released) << agent_released.error().message();

  const auto service_share =
      unwrap_released_share(exchange, format::EnvelopeRole::Service, artifact.artifact_id, released->share);
  const auto agent_share = unwrap_released_share(exchange, format::EnvelopeRole::RecipientOrganization,
                                                 artifact.artifact_id, agent_released->share);
  ASSERT_TRUE(service_share && agent_share);
  EXPECT_EQ(decrypt(artifact, sender.record, service_share->view(), agent_share->view()), content);

  // Each share is bound to its role, this exchange and this file.
  const ReleaseExchange other = new_release_session();
  const auto unwrap_error = crypto::CryptoError::envelope_open().message();
  // Opens the service's share under the recipient's role. Key, txn and file are all right here, so
  // the role by itself must cause the failure.
  const auto wrong_role = unwrap_released_share(exchange, format::EnvelopeRole::RecipientOrganization,
                                                artifact.artifact_id, released->share);
  ASSERT_FALSE(wrong_role);
  EXPECT_EQ(wrong_role.error().kind(), ProtocolError::Kind::Crypto);
  EXPECT_EQ(wrong_role.error().message(), unwrap_error);
  EXPECT_FALSE(unwrap_released_share(other, format::EnvelopeRole::Service, artifact.artifact_id, released->share));
  // Works on a copy of the id and flips its lowest bit in the first byte; a single changed bit has
  // to be enough for a refusal.
  auto other_file = artifact.artifact_id;
  other_file[0] ^= 1;
  EXPECT_FALSE(unwrap_released_share(exchange, format::EnvelopeRole::Service, other_file, released->share));
  // One byte below and one above 48. Both must give the same message as a share that fails to
  // open, so a caller can't tell a wrong length from a wrong key.
  for (std::size_t length : {47u, 49u}) {
    wire::SealedShare cut = released->share;
    cut.ciphertext.resize(length);
    const auto result = unwrap_released_share(exchange, format::EnvelopeRole::Service, artifact.artifact_id, cut);
    ASSERT_FALSE(result) << length;
    EXPECT_EQ(result.error().message(), unwrap_error);
  }
}

TEST_F(KeyReleaseTest, APersonalReleaseWaitsWhilePendingThenOpens) {
  const test::TestOrg account = test::test_account("acct-ada", "ada@example.org");
  service.add_org(account);
  // One pending round means that the first request is told to wait and the second gets the share,
  // hence the two rounds of the loop below.
  service.set_pending_rounds(1);
  const test::TestArtifact artifact = test::make_test_artifact(sender, account, content);
  const ReleaseExchange exchange = new_release_session();
  // Built once, so both rounds send the same txn and client key; the signature is made anew for
  // each round.
  const std::string body =
      wire::write_body(new_personal_release_request(exchange, artifact.header_region, artifact.trailer, false)).value();

  std::vector<wire::PersonalReleaseResponse> answers;
  for (int round = 0; round < 2; ++round) {
    auto request = make_signed_request(*account.signing_key, "acct-ada", HttpMethod::Post, "/v1/personal/release",
                                       crypto::as_bytes(body));
    ASSERT_TRUE(request);
    auto answer = fetch_record(*client, service.base_url(), *request, wire::decode_personal_release_response);
    ASSERT_TRUE(answer) << answer.error().message();
    answers.push_back(std::move(*answer));
  }
  // The type must be checked before std::get below, which throws if the variant holds the other
  // alternative.
  ASSERT_TRUE(std::holds_alternative<wire::PendingRelease>(answers[0]));
  ASSERT_TRUE(std::holds_alternative<wire::ReleasedShare>(answers[1]));
  for (const auto& sent : service.requests_to("POST", "/v1/personal/release"))
    EXPECT_EQ(sent.signature, test::SignatureCheck::Valid);

  const auto service_share = unwrap_released_share(exchange, format::EnvelopeRole::Service, artifact.artifact_id,
                                                   std::get<wire::ReleasedShare>(answers[1]).share);
  ASSERT_TRUE(service_share);
  const auto header = core::read_artifact_header(format::ByteSource::from_bytes(artifact.file));
  ASSERT_TRUE(header);
  // No key agent takes part: the account opens its envelope in the header with its own KEM key.
  // The role is still RecipientOrganization, although the recipient is a person's account.
  const auto own_share =
      core::open_envelope(header->header, format::EnvelopeRole::RecipientOrganization, *account.kem_key);
  ASSERT_TRUE(own_share);
  EXPECT_EQ(decrypt(artifact, sender.record, service_share->view(), own_share->view()), content);
}

// Sends neither a signature nor a usable body. The message expected is the one about
// authorisation, so the missing signature has to be what decides the answer.
TEST_F(KeyReleaseTest, AnUnsignedPersonalReleaseIsRefused) {
  ServiceRequest request{HttpMethod::Post, "/v1/personal/release", {}, crypto::as_bytes("{}")};
  const auto answer = fetch_record(*client, service.base_url(), request, wire::decode_personal_release_response);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "access denied: not authorized");
}

}  // namespace
}  // namespace tuq::protocol
