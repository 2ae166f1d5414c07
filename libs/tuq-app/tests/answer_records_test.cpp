// Answers as the interface receives them: the exact text of the records
// that carry service records, list entries with their file names, and null
// answers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "samples.hpp"
#include "tuq/app/answer_records.hpp"

namespace tuq::app {
namespace {

using protocol::wire::RecipientState;
using protocol::wire::RequestKind;

// A sent file with few fields set. The email, the expiry times and the revocation time stay unset,
// so the expected text shows how absent values are written.
FileStatus file_status(json::Bytes16 artifact) {
  FileStatus status;
  status.artifact_id = artifact;
  status.sender = "u.0123";
  status.created_at = 1'700'000'000;
  status.rules = FileRules{.require_approval = true};
  return status;
}

// The sent file's id is in the local names and the received one's is not, so one test covers both
// a found and a missing name. Names are keyed by the hex text of the id, not by its bytes.
TEST(Answers, HistoryEntriesCarryTheirLocalFileNameLast) {
  LocalNames names;
  // The sample ids count up from their argument: 0xA0 gives a0, a1 and so on to af, which makes
  // each id easy to find in the expected text.
  const json::Bytes16 known = samples::id(0xA0);
  names.names.emplace(crypto::to_hex(known), "plans.pdf");

  ReceivedFile received;
  received.artifact_id = samples::id(0x10);
  received.sender = "u.0456";
  received.created_at = 5;
  received.state = RecipientState::requested;
  HistoryResult history{with_file_names(names, std::vector<FileStatus>{file_status(known)}),
                        with_file_names(names, std::vector<ReceivedFile>{received})};
  // Comparing the whole text fixes the order of keys as well. The file name sits in the same
  // object as the service's fields, after them, and is null instead of left out when unknown.
  EXPECT_EQ(*write_answer(history),
            R"({"sent":[{"artifact_id":"a0a1a2a3a4a5a6a7a8a9aaabacadaeaf","sender":"u.0123","sender_email":null,)"
            R"("created_at":1700000000,"signed_expires_at":null,"rules":{"require_approval":true,"one_time":false,)"
            R"("expires_at":null,"view_only":false,"allow_share_requests":false},"signed_view_only":false,)"
            R"("revoked_at":null,"recipients":[],"file_name":"plans.pdf"}],)"
            R"("received":[{"artifact_id":"101112131415161718191a1b1c1d1e1f","sender":"u.0456","sender_email":null,)"
            R"("created_at":5,"state":"requested","requested_at":null,"opened_at":null,"view_only":false,)"
            R"("file_name":null}]})");
  // Empty lists are written as empty arrays, not as null.
  EXPECT_EQ(*write_answer(HistoryResult{}), R"({"sent":[],"received":[]})");

  protocol::wire::ApprovalRequest request;
  request.kind = RequestKind::share;
  request.request_id = samples::id(0xF0);
  request.artifact_id = samples::id(0x20);
  request.requester = "u.0789";
  request.requested_at = 1;
  request.expires_at = 2;
  // Approval requests get their names by the same helper; this artifact's id is not in the map,
  // hence the null at the end.
  const std::vector<RequestEntry> entries = with_file_names(names, std::vector{request});
  EXPECT_EQ(*write_answer(entries),
            R"([{"kind":"share","request_id":"f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",)"
            R"("artifact_id":"202122232425262728292a2b2c2d2e2f","requester":"u.0789","requester_email":null,)"
            R"("requested_at":1,"expires_at":2,"file_name":null}])");

  // An entry reads back whole, file name included.
  auto back = json::decode<std::vector<SentFileEntry>>(*write_answer(history.sent));
  // An assertion that ends the test, because the next line dereferences the result.
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, history.sent);
}

// An empty optional is written as a bare null and a filled one as its record with no wrapper
// around it. An AccountName without names is different: it stays an object whose fields are null.
TEST(Answers, NothingToOfferIsNull) {
  EXPECT_EQ(*write_answer(std::optional<UpdateOffer>()), "null");
  EXPECT_EQ(*write_answer(std::optional<SignInClaims>()), "null");
  EXPECT_EQ(
      *write_answer(std::optional<StoredSigningKey>(samples::stored_signing_key())),
      R"({"key_ref":"keychain:acme/00112233445566778899aabbccddeeff","key_id":"00112233445566778899aabbccddeeff"})");
  EXPECT_EQ(*write_answer(AccountName{}), R"({"first_name":null,"last_name":null})");
}

// The bytes 0xFE and 0xFF occur in no valid UTF-8 text. Writing must return an error instead of an
// answer with the path altered or dropped, both for a path at the top of the record and for one
// inside a nested optional record.
TEST(Answers, APathThatIsNotUtf8FailsTheWholeAnswer) {
  OpenedItem item = samples::opened_item();
  item.path = std::string("/home/u/\xfe");
  EXPECT_EQ(write_answer(item).error().message(), "path contains invalid UTF-8 characters");
  AdminStatus status = samples::admin_status();
  // The dot after the escape ends it, so this is the single byte 0xFF followed by the file's
  // extension.
  status.pending_encryption_key->public_file = std::string("/k/\xff.kem.pub");
  EXPECT_EQ(write_answer(status).error().message(), "path contains invalid UTF-8 characters");
}

TEST(Answers, AdminStatusWithoutAgentOrSigningKey) {
  // The four empty optionals after the overview are the four nulls that close the expected text
  // below.
  AdminStatus status{samples::org_overview(), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  status.org.key_agent_url.reset();
  const std::string text = *write_answer(status);
  // Searches for fragments instead of comparing the whole text, so other parts of the overview may
  // change without breaking this test. Neighbouring keys within a fragment still fix their order.
  // The full text is printed on failure.
  EXPECT_NE(text.find(R"("key_agent_url":null,"verified_at":1700000000,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("keys":[{"key_id":"0102030405060708090a0b0c0d0e0f10","kind":"mlkem1024-p384",)"
                      R"("public_key":"010203","status":"retired","created_at":1700000002,)"
                      R"("retired_at":1700000003,"revoked_at":null}]},"agent":null,"this_computer_key":null,)"
                      R"("signing_key_problem":null,"pending_encryption_key":null})"),
            std::string::npos)
      << text;
}

// The flag is true only in the first case, where the agent answers for the expected organization.
TEST(Answers, TheKeyAgentCheck) {
  protocol::wire::AgentKeys keys{"acme", {{samples::id(1), crypto::KeyKind::MlKem1024P384}}};
  EXPECT_EQ(agent_check("https://agent", keys, "acme"),
            (AgentCheck{"https://agent", true, std::nullopt, {"0102030405060708090a0b0c0d0e0f10"}}));
  // An agent of another organization did answer, so its key ids are still listed beside the
  // problem text.
  EXPECT_EQ(agent_check("https://agent", keys, "globex"),
            (AgentCheck{"https://agent", false, "this key agent serves acme", {"0102030405060708090a0b0c0d0e0f10"}}));
  // A failed fetch is passed in as an error text, which becomes the problem as it stands, and
  // there are no keys to list.
  EXPECT_EQ(agent_check("https://agent", std::unexpected(std::string("network error: refused")), "acme"),
            (AgentCheck{"https://agent", false, "network error: refused", {}}));
}

TEST(Answers, ExactFormsOfTheSetupAndFileAnswers) {
  EXPECT_EQ(*write_answer(samples::service_summary()),
            R"({"service_id":"tuq-service","service_url":"https://tuq.example.com:8443","org_id":"acme",)"
            R"("org_display_name":"Acme Ltd","idp_issuer":"https://idp.acme.example","can_receive":true})");
  SealResult result = samples::send_result();
  // Turns the sample into a file that was not registered and has no expiry, which must come out as
  // false and null.
  result.registered = false;
  result.expires_at.reset();
  // The last pieces use the j delimiter because the protection text contains a closing parenthesis
  // followed by a quote, which would end a plain raw string too early.
  EXPECT_EQ(*write_answer(result),
            R"({"path":"/home/u/plans.tuq","artifact_id":")" + std::string(32, 'e') +
                R"(","sender_org":"acme","recipient_org":"globex","service_id":"tuq-service","policy":"engineers",)"
                R"("expires_at":null,"signing_key_id":")" +
                std::string(32, 'f') +
                R"j(","registered":false,"protection":"maximum (ML-KEM-1024 + P-384, Ed25519 + ML-DSA-87 + )j"
                R"j(SLH-DSA, SHA-512)"})j");
  EXPECT_EQ(*write_answer(samples::password_strength()),
            R"({"score":3,"ok":true,"feedback":["Add another word or two."]})");
}

}  // namespace
}  // namespace tuq::app
