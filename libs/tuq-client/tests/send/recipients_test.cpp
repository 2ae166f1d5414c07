/*
 * Checks how a typed recipient list becomes a cleaned list of addresses, and how each address then
 * becomes a verified account with an encryption key. The first test calls the parser alone. The
 * others run through a fixture that holds a test service with three accounts and a client signed
 * in as the first of them, so a lookup travels as a signed request to that service and its reply
 * is verified by the client. Tests read the service's request log to prove how many lookups were
 * made, and script replies or alter records to provoke refusals.
 */
#include <gtest/gtest.h>

#include "personal_fixture.hpp"
#include "tuq/client/send/recipients.hpp"
#include "tuq/protocol/signed_request.hpp"

namespace tuq::client {
namespace {

using testing::Device;

std::string many(std::string_view stem, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out.append(stem);
  return out;
}

// Addresses are numbered from zero, so addresses(15) runs from p0 to p14 and has no duplicates
// that cleaning could drop.
std::vector<std::string> addresses(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back("p" + std::to_string(i) + "@example.org");
  return out;
}

TEST(RecipientList, IsCleanedAndCheckedBeforeItIsCounted) {
  // The domain part with its @ is 12 bytes, so 242 times "a" gives exactly 254 bytes, the longest
  // address accepted. One more "a" in front makes the 255 that is refused.
  const std::string at_254 = many("a", 254 - 12) + "@example.org";
  struct Case {
    std::string_view name;
    std::vector<std::string> typed;
    std::vector<std::string> kept;  // empty: refused with `message`
    std::string message;
  };
  std::vector<std::string> fifteen_and_a_case_twin = addresses(15);
  fifteen_and_a_case_twin.push_back("P3@EXAMPLE.org");
  // With 21 entries the list is also too long. The expected message names x, which shows that a
  // malformed entry is reported ahead of the count.
  std::vector<std::string> bad_then_twenty = {"x"};
  for (auto& address : addresses(20)) bad_then_twenty.push_back(address);
  const Case cases[] = {
      {"trimmed, case twins and blanks dropped",
       {" ana@example.org\t", "ANA@example.org", "", "\u3000"},
       {"ana@example.org"},
       ""},
      {"non-ASCII case differences are kept",
       {"\xc3\xa9@example.org", "\xc3\x89@example.org"},
       {"\xc3\xa9@example.org", "\xc3\x89@example.org"},
       ""},
      {"only @ passes", {"@", "a@", "a@@b"}, {"@", "a@", "a@@b"}, ""},
      {"254 bytes pass", {at_254}, {at_254}, ""},
      {"255 bytes do not", {"a" + at_254}, {}, "configuration error: a" + at_254 + " is not an email address"},
      {"no @",
       {"ana@example.org", " bob.example.org "},
       {},
       "configuration error: bob.example.org is not an email address"},
      {"nothing typed", {}, {}, "configuration error: add at least one recipient"},
      {"blanks only", {" ", "\n"}, {}, "configuration error: add at least one recipient"},
      {"sixteen", addresses(16), {}, "configuration error: at most 15 recipients per file"},
      {"fifteen and a case twin", fifteen_and_a_case_twin, addresses(15), ""},
      {"a bad entry before the count", bad_then_twenty, {}, "configuration error: x is not an email address"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_recipient_emails(c.typed);
    // An empty kept list marks a refusal. That is unambiguous because a successful parse yields at
    // least one address: a list with nothing left after cleaning is an error.
    if (c.kept.empty()) {
      ASSERT_FALSE(parsed) << c.name;
      EXPECT_EQ(parsed.error().message(), c.message) << c.name;
    } else {
      ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().message();
      EXPECT_EQ(*parsed, c.kept) << c.name;
    }
  }
}

// Members are initialised in the order they are declared, and connect() uses the service, the
// accounts and the device. The client therefore has to stay below them.
struct DirectoryTest : ::testing::Test {
  test::TestService service;
  const test::TestOrg ana = test::test_account("u.ana", "ana@example.org");
  const test::TestOrg bob = test::test_account("u.bob", "Bob@Example.org");
  const test::TestOrg cy = test::test_account("u.cy", "cy+files@example.org");
  Device device{"directory"};
  ServiceClient client = connect();

  ServiceClient connect() {
    // All three accounts are registered before the client is made, so bob and cy can be looked up
    // in any test without further setup.
    for (const auto* holder : {&ana, &bob, &cy}) service.add_org(*holder);
    return testing::account_client(service, ana, device);
  }
  std::vector<test::RecordedRequest> lookups() const { return service.requests_to("GET", "/v1/directory"); }
};

// The typed address may differ from the record in case and in surrounding blanks. Results come
// back in the order typed and carry the record's own spelling.
TEST_F(DirectoryTest, ResolvesEachAddressToItsVerifiedRecordAndKey) {
  const std::vector<std::string> to = {"bob@example.org", "  cy+files@example.org "};
  auto recipients = resolve_recipients(client, to);
  ASSERT_TRUE(recipients) << recipients.error().message();
  ASSERT_EQ(recipients->size(), 2U);
  EXPECT_EQ((*recipients)[0].account, "u.bob");
  EXPECT_EQ((*recipients)[0].email, "Bob@Example.org");  // as the record spells it
  EXPECT_EQ((*recipients)[0].account_id.text(), "u.bob");
  EXPECT_EQ((*recipients)[0].key, bob.kem_key->public_key());
  EXPECT_EQ(directory_entry((*recipients)[1]), (DirectoryEntry{"u.cy", "cy+files@example.org"}));
  EXPECT_EQ(json::encode(directory_entry((*recipients)[1])), R"({"account":"u.cy","email":"cy+files@example.org"})");

  const auto sent = lookups();
  ASSERT_EQ(sent.size(), 2U);
  // The plus must be escaped as %2B, since a bare plus in a query is commonly read as a space and
  // would ask for another address. The blanks typed around the address are gone by then.
  EXPECT_EQ(sent[1].target, "/v1/directory?email=cy%2Bfiles%40example.org");
  for (const auto& request : sent) EXPECT_EQ(request.signature, test::SignatureCheck::Valid);
}

// Lookups run in order and end at the first failure: bob is found, nobody is refused, and cy is
// not asked about, which leaves two requests for three addresses.
TEST_F(DirectoryTest, AnAddressWithoutAccountStopsTheLookups) {
  const std::vector<std::string> to = {"bob@example.org", " nobody@example.org", "cy+files@example.org"};
  auto recipients = resolve_recipients(client, to);
  ASSERT_FALSE(recipients);
  // The refusal is reworded here to name the trimmed address, so its kind differs from the Denied
  // that the single lookup returns below.
  EXPECT_EQ(recipients.error().kind(), ClientErrorKind::ServiceMessage);
  EXPECT_EQ(recipients.error().message(), "nobody@example.org doesn't have a TUQ account yet");
  EXPECT_EQ(lookups().size(), 2U);

  // The lookup alone reports the service's refusal as it is.
  auto alone = lookup_personal_account(client, "nobody@example.org");
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().kind(), ClientErrorKind::Denied);
}

TEST_F(DirectoryTest, OnlyAVerifiedFreshRecordOfThatAddressIsAccepted) {
  // Each altered record is a copy of bob's with one field changed, then signed again. The
  // signature holds, so the refusal can come from that field alone.
  protocol::OrgRecord other_address = bob.record;
  other_address.account_email = "mallory@example.org";
  protocol::OrgRecord company = bob.record;
  company.kind = protocol::OrgKind::company;
  protocol::OrgRecord stale = bob.record;
  // 901 seconds, just over fifteen minutes, is already too old.
  stale.issued_at = protocol::unix_seconds_now() - 901;
  auto forged = test::sign_org_record(bob.record);
  // Flipping a single bit leaves the record itself intact, so the signature check is what must
  // refuse it.
  forged.signature[10] ^= 1;
  struct Case {
    std::string_view name;
    protocol::wire::SignedOrgRecord reply;
    ClientErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"another address", test::sign_org_record(other_address), ClientErrorKind::Other,
       "invalid response: registry record is for a different organization"},
      {"a company record", test::sign_org_record(company), ClientErrorKind::Other,
       "invalid response: registry record is for a different organization"},
      // Old by the service's own clock too: no clock is blamed.
      {"stale", test::sign_org_record(stale), ClientErrorKind::Other, "invalid response: registry record is stale"},
      {"bad signature", forged, ClientErrorKind::Other, "invalid response: registry record signature invalid"},
  };
  for (const Case& c : cases) {
    // The scripted reply stands in for the real directory answer to bob's address, one reply for
    // the one lookup each case makes.
    service.script("GET", "/v1/directory", {test::scripted(200, json::encode(c.reply).value())});
    const std::vector<std::string> to = {"bob@example.org"};
    auto recipients = resolve_recipients(client, to);
    ASSERT_FALSE(recipients) << c.name;
    EXPECT_EQ(recipients.error().kind(), c.kind) << c.name;
    if (c.kind == ClientErrorKind::Clock) {
      EXPECT_TRUE(recipients.error().message().starts_with("This computer's clock is ")) << c.name;
      EXPECT_TRUE(recipients.error().message().ends_with(c.message)) << recipients.error().message();
    } else {
      EXPECT_EQ(recipients.error().message(), c.message) << c.name;
    }
  }
}

TEST_F(DirectoryTest, ARecipientNeedsAnActiveEncryptionKey) {
  test::TestOrg retired = test::test_account("u.dee", "dee@example.org");
  // Only the encryption key is retired and the account stays registered. The lookup can find dee,
  // and the refusal is about the key, naming the account and not the address.
  for (auto& entry : retired.record.keys)
    if (entry.kind == crypto::KeyKind::MlKem1024P384) entry.status = protocol::wire::KeyStatus::retired;
  service.add_org(retired);
  const std::vector<std::string> to = {"dee@example.org"};
  auto recipients = resolve_recipients(client, to);
  ASSERT_FALSE(recipients);
  EXPECT_EQ(recipients.error().message(),
            "configuration error: u.dee has no active TUQ-2 encryption key (mlkem1024-p384); its administrator must "
            "create a new encryption key before it can receive files");
}

TEST_F(DirectoryTest, ACompanySetupLooksNothingUp) {
  // A copy of the working client that lacks just the personal account, so nothing else can explain
  // the refusal. The empty request log shows it is decided locally.
  ServiceClient company = client;
  company.config.account.reset();
  auto record = lookup_personal_account(company, "bob@example.org");
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().message(), "configuration error: this is a company setup, not a personal account");
  EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace tuq::client
