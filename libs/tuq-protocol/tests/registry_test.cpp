/*
 * Tests how registry records are checked, fetched and used. The first group signs records with the
 * test registry key and calls the verify functions with a fixed clock, changing one thing at a
 * time to see which error comes back. The fixture group runs the same checks over HTTP against a
 * test service and looks at the requests it received. The last group builds records in place and
 * tests which of their keys are taken for signatures and for encryption.
 */
#include <gtest/gtest.h>

#include <limits>

#include "protocol/test_service.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/protocol/registry.hpp"
#include "tuq/protocol/signed_request.hpp"
#include "tuq/protocol/wire/decode.hpp"
#include "tuq/protocol/wire/text.hpp"

namespace tuq::protocol {
namespace {

// A fixed issue time in Unix seconds; the tests pass it, or an offset from it, as the current
// time, so they do not depend on the real clock.
constexpr std::int64_t issued = 1'700'000'000;

const crypto::SigningPublicKey& registry_key() { return test::test_service_keys().registry_key.public_key(); }

// Overwrites the issue time of the sample before it is signed. Changing the record after signing
// would break the signature instead.
OrgRecord company(std::string id) {
  OrgRecord record = test::test_org(std::move(id)).record;
  record.issued_at = issued;
  return record;
}

TEST(RegistryFreshness, TheWindowRunsFrom900SecondsBeforeTo60After) {
  const auto signed_record = test::sign_org_record(company("acme"));
  struct Case {
    std::int64_t now_minus_issued;
    bool fresh;
  };
  // The offset is now minus issue time, and both ends are inside the window. A record is fresh up
  // to 1700000900 and refused at 1700000901; on the other side, a clock 60 seconds behind the
  // issue time still passes and 61 does not.
  for (const Case c : {Case{900, true}, Case{901, false}, Case{-60, true}, Case{-61, false}, Case{0, true}}) {
    SCOPED_TRACE(c.now_minus_issued);
    const auto result = verify_org_record(signed_record, registry_key(), "acme", issued + c.now_minus_issued);
    EXPECT_EQ(result.has_value(), c.fresh);
    if (!c.fresh) {
      EXPECT_EQ(result.error(), RegistryError::Stale);
    }
  }
  // The distance between these two values does not fit in 64 signed bits. A plain subtraction
  // would overflow, which is undefined for signed integers, so both orders must come out as not
  // fresh.
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  EXPECT_FALSE(is_fresh(min, max));
  EXPECT_FALSE(is_fresh(max, min));
  EXPECT_TRUE(is_fresh(max, max));
}

TEST(RegistryRecords, EachCheckHasItsFailure) {
  const std::string good = json::encode(company("acme")).value();
  // Edits the encoded text directly, which allows records that the encoder would not write. The
  // searched text has to be present, because std::string::replace throws std::out_of_range when
  // find returns npos.
  const auto replace = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    const char* name;
    std::string record;
    std::optional<RegistryError> error;
  };
  // Only version 4 is read; 3 and 5 are both malformed. White space after the record is accepted,
  // but any other byte is not. An id that differs only in case is readable, so it counts as the
  // wrong organization and not as malformed.
  const Case cases[] = {
      {"as served", good, std::nullopt},
      {"white space after the record", good + " \n\t", std::nullopt},
      {"version 3", replace("\"v\":4", "\"v\":3"), RegistryError::Malformed},
      {"version 5", replace("\"v\":4", "\"v\":5"), RegistryError::Malformed},
      {"without version", replace("\"v\":4,", ""), RegistryError::Malformed},
      {"an extra member", replace("\"v\":4", "\"v\":4,\"extra\":1"), RegistryError::Malformed},
      {"a member twice", replace("\"v\":4", "\"v\":4,\"v\":4"), RegistryError::Malformed},
      {"bytes after the record", good + "x", RegistryError::Malformed},
      {"org id in other case", replace("\"org_id\":\"acme\"", "\"org_id\":\"ACME\""), RegistryError::WrongOrganization},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each text is signed after its edit, so the signature holds in every case and the error comes
    // from the content.
    const auto result = verify_org_record(test::sign_org_record_bytes(c.record), registry_key(), "acme", issued);
    if (!c.error) {
      EXPECT_TRUE(result);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), *c.error);
  }
}

TEST(RegistryRecords, TheSignatureIsCheckedBeforeTheRecordIsRead) {
  auto signed_record = test::sign_org_record(company("acme"));
  // Flips one bit of the signed bytes and leaves the signature alone.
  signed_record.record.back() ^= 1;
  EXPECT_EQ(verify_org_record(signed_record, registry_key(), "acme", issued).error(), RegistryError::SignatureInvalid);
  // These bytes are not JSON, and the signature belongs to another record. Getting
  // SignatureInvalid shows that verify_org_record never reached the parser.
  wire::SignedOrgRecord unreadable{crypto::Bytes{'{', 'x'}, signed_record.signature};
  EXPECT_EQ(verify_org_record(unreadable, registry_key(), "acme", issued).error(), RegistryError::SignatureInvalid);
  // The account check answers Malformed for the same input, so it reads the record before it gets
  // as far as the signature. Swapping the two functions would change which error callers see.
  EXPECT_EQ(verify_account_record(unreadable, registry_key(), "a@x.example", issued).error(), RegistryError::Malformed);
}

TEST(RegistryRecords, AccountRecordsMatchTheLookedUpAddress) {
  OrgRecord account = test::test_account("acct-ada", "Ada@Example.org").record;
  account.issued_at = issued;
  const auto signed_account = test::sign_org_record(account);
  struct Case {
    const char* looked_up;
    bool matches;
  };
  // The looked-up address is trimmed and compared without regard to ASCII case, but is otherwise
  // exact: neither a trailing dot nor a missing last letter matches.
  for (const Case c : {Case{"ada@example.org", true}, Case{"  ADA@example.ORG\n", true},
                       Case{"ada@example.org.", false}, Case{"ada@example.or", false}}) {
    SCOPED_TRACE(c.looked_up);
    const auto result = verify_account_record(signed_account, registry_key(), c.looked_up, issued);
    EXPECT_EQ(result.has_value(), c.matches);
    if (!c.matches) {
      EXPECT_EQ(result.error(), RegistryError::WrongOrganization);
    }
  }
  // The address still matches here; only the kind changed. A company record must not answer a
  // lookup for a person's account.
  OrgRecord as_company = account;
  as_company.kind = OrgKind::company;
  EXPECT_EQ(verify_account_record(test::sign_org_record(as_company), registry_key(), "ada@example.org", issued).error(),
            RegistryError::WrongOrganization);
}

TEST(RegistryRecords, OnlyAsciiLettersMatchWithoutRegardToCase) {
  OrgRecord account = test::test_account("acct-elise", "\xC3\xA9lise@example.org").record;  // élise
  account.issued_at = issued;
  const auto signed_account = test::sign_org_record(account);
  // The é is the same two bytes on both sides, C3 A9, and only the ASCII domain differs in case.
  // The É in the next check is C3 89, which is not folded, so it counts as another address.
  EXPECT_TRUE(verify_account_record(signed_account, registry_key(), "\xC3\xA9lise@EXAMPLE.org", issued));
  EXPECT_EQ(verify_account_record(signed_account, registry_key(), "\xC3\x89lise@example.org", issued).error(),  // Élise
            RegistryError::WrongOrganization);
  // A record without an address must not match an empty lookup, as it would if a missing address
  // were compared as empty text.
  account.account_email.reset();
  EXPECT_EQ(verify_account_record(test::sign_org_record(account), registry_key(), "", issued).error(),
            RegistryError::WrongOrganization);
}

TEST(RegistryRecords, ErrorTexts) {
  EXPECT_EQ(registry_error_text(RegistryError::SignatureInvalid), "registry record signature invalid");
  EXPECT_EQ(registry_error_text(RegistryError::Malformed), "registry record malformed");
  EXPECT_EQ(registry_error_text(RegistryError::WrongOrganization), "registry record is for a different organization");
  EXPECT_EQ(registry_error_text(RegistryError::Stale), "registry record is stale");
  EXPECT_EQ(registry_error_text(RegistryError::KeyMismatch),
            "the service's registry key does not match the pinned fingerprint");
}

TEST(RegistryRecords, TheArrayFormMayLeaveOffKindAndAddress) {
  // Eight of the ten elements are given. The last two, kind and account_email, fall back to
  // company and to no address.
  const auto record =
      decode_org_record(crypto::as_bytes(R"([4,"acme","Acme","acme.example","https://idp",null,[],5])"));
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_EQ(record->kind, OrgKind::company);
  EXPECT_FALSE(record->account_email);
  // With seven elements a required one is missing. The error names the full length of ten, not the
  // eight that would have been enough.
  const auto short_form =
      decode_org_record(crypto::as_bytes(R"([4,"acme","Acme","acme.example","https://idp",null,[]])"));
  ASSERT_FALSE(short_form);
  EXPECT_NE(short_form.error().message().find("struct OrgRecord with 10 elements"), std::string::npos);
}

class FetchOrgRecordTest : public ::testing::Test {
 protected:
  // Runs before each test, so every test starts with its own service and an empty request log. If
  // the client cannot be built, the fatal assertion keeps the test body from running.
  void SetUp() override {
    service.add_org(test::test_org("acme"));
    auto built = build_http_client(true);
    ASSERT_TRUE(built);
    client.emplace(std::move(*built));
  }
  // Declared before the client, so it is destroyed after it and the client does not outlive the
  // service it talks to.
  test::TestService service;
  std::optional<HttpClient> client;
};

TEST_F(FetchOrgRecordTest, FetchesAndVerifiesTheRecord) {
  const auto record = fetch_org_record(*client, service.base_url(), "acme", service.registry_public_key());
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(record->org_id, "acme");
  EXPECT_EQ(service.requests().back().target, "/v1/registry/orgs/acme");
  // The lookup of an organization is sent without credentials; the answer is trusted because of
  // its signature.
  EXPECT_FALSE(service.requests().back().header("authorization"));
}

TEST_F(FetchOrgRecordTest, ADirectoryAnswerIsVerifiedForTheAddress) {
  const auto account = test::test_account("acct-ada", "ada@example.org");
  service.add_org(account);
  // The address goes into the query form-encoded: the @ is byte 0x40 and becomes %40, while
  // letters and dots stay, giving Ada%40example.org. Case is kept, as the comparison on the answer
  // ignores it.
  auto request = make_signed_request(*account.signing_key, "acct-ada", HttpMethod::Get,
                                     "/v1/directory?email=" + wire::form_urlencode("Ada@example.org"), std::nullopt);
  ASSERT_TRUE(request);
  // This call only fetches and decodes the signed wrapper. The record inside is not checked until
  // verify_account_record gets the address that was looked up.
  const auto answer = fetch_record(*client, service.base_url(), *request, wire::decode_signed_org_record);
  ASSERT_TRUE(answer) << answer.error().message();
  const auto record =
      verify_account_record(*answer, service.registry_public_key(), "Ada@example.org", unix_seconds_now());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->org_id, "acct-ada");
  EXPECT_EQ(service.requests().back().target, "/v1/directory?email=Ada%40example.org");
}

TEST_F(FetchOrgRecordTest, AStaleRecordIsAnInvalidResponse) {
  // An age of at least 3600 seconds is far beyond the 900 allowed, so a slow test run cannot
  // change the result. The message shows that a registry error reaches the caller as an invalid
  // response.
  service.set_issued_at(test::process_start_time() - 3600);
  const auto record = fetch_org_record(*client, service.base_url(), "acme", service.registry_public_key());
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().message(), "invalid response: registry record is stale");
}

TEST_F(FetchOrgRecordTest, ARecordUnderAnotherKeyIsRefused) {
  const auto other = test::test_org("other");
  // The service signs as usual, but the client is given another organization's signing key as the
  // registry key. The address and id are right, so only the signature can fail.
  const auto record = fetch_org_record(*client, service.base_url(), "acme", other.signing_key->public_key());
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().message(), "invalid response: registry record signature invalid");
}

TEST_F(FetchOrgRecordTest, AnIdThatIsNoIdentifierIsNeverSent) {
  // Each id would change the request if pasted into the path: the first climbs out of the folder,
  // the second adds a segment and the third starts a query. "Acme" harms no path but breaks the
  // lower-case rule for ids.
  for (const char* id : {"../service", "acme/keys", "acme?x", "Acme"}) {
    const auto record = fetch_org_record(*client, service.base_url(), id, service.registry_public_key());
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().kind(), ProtocolError::Kind::InvalidPathId) << id;
  }
  // An empty log proves the ids were refused before anything was sent, not turned down by the
  // service.
  EXPECT_TRUE(service.requests().empty());
}

// Keys of a record built in place: the checks below read no signature.
struct RecordKeys {
  OrgRecord record;
  crypto::KemSecretKey kem = make_kem(1);
  crypto::SigningSecretKey signing = make_signing(crypto::KeyKind::Ed25519MlDsa65, 2);

  // The same seed gives the same key on each run. Tests that need several keys of one kind have to
  // use different seeds.
  static crypto::KemSecretKey make_kem(std::uint64_t seed) {
    crypto::DeterministicRandom random(seed);
    return *crypto::generate_kem_secret_key(crypto::KeyKind::MlKem1024P384, random);
  }
  static crypto::SigningSecretKey make_signing(crypto::KeyKind kind, std::uint64_t seed) {
    crypto::DeterministicRandom random(seed);
    return *crypto::generate_signing_secret_key(kind, random);
  }
  // The id is computed from the key, so the entry is consistent as built. Tests that want a broken
  // one change a byte afterwards.
  static KeyEntry entry(const crypto::KemPublicKey& key, KeyStatus status) {
    return {crypto::compute_kem_key_id(key).bytes, key.kind(), crypto::encode_kem_public_key(key), status};
  }
  static KeyEntry entry(const crypto::SigningPublicKey& key, KeyStatus status) {
    return {crypto::compute_signing_key_id(key).bytes, key.kind(), crypto::encode_signing_public_key(key), status};
  }
};

TEST(RecordKeyUse, RevokedSigningKeysAreNotTrustedRetiredOnesAre) {
  RecordKeys keys;
  keys.record.org_id = "acme";
  const auto retired = RecordKeys::make_signing(crypto::KeyKind::Ed25519MlDsa65, 3);
  const auto revoked = RecordKeys::make_signing(crypto::KeyKind::Ed25519MlDsa65, 4);
  // An encryption entry whose kind does not fit and whose key is cut to 10 bytes. Collecting
  // signing keys must still succeed, which shows that encryption entries are passed over without
  // being decoded.
  KeyEntry broken_kem = RecordKeys::entry(keys.kem.public_key(), KeyStatus::active);
  broken_kem.kind = crypto::KeyKind::XWing;
  broken_kem.public_key.resize(10);
  keys.record.keys = {RecordKeys::entry(keys.signing.public_key(), KeyStatus::active),
                      RecordKeys::entry(retired.public_key(), KeyStatus::retired),
                      RecordKeys::entry(revoked.public_key(), KeyStatus::revoked), broken_kem};
  core::TrustStore store;
  ASSERT_TRUE(collect_org_signing_keys(keys.record, store));
  // Four entries go in, and two come out: the active and the retired signing key. Retired keys
  // stay so that signatures made earlier can still be verified.
  EXPECT_EQ(store.size(), 2u);
  EXPECT_TRUE(store.find("acme", crypto::compute_signing_key_id(retired.public_key())));
  EXPECT_FALSE(store.find("acme", crypto::compute_signing_key_id(revoked.public_key())));
}

TEST(RecordKeyUse, ASigningEntryWithAWrongKeyIdOrABadOrgIdIsMalformed) {
  RecordKeys keys;
  keys.record.org_id = "acme";
  KeyEntry wrong_id = RecordKeys::entry(keys.signing.public_key(), KeyStatus::active);
  // One flipped bit makes the stated id differ from the one computed from the key, which fails the
  // whole collection and does not just skip the entry.
  wrong_id.key_id[0] ^= 1;
  keys.record.keys = {wrong_id};
  core::TrustStore store;
  EXPECT_EQ(collect_org_signing_keys(keys.record, store).error(), RegistryError::Malformed);
  // The entry is rebuilt with its correct id, so the capital letter in the organization id is the
  // only thing left to refuse.
  keys.record.org_id = "Acme";
  keys.record.keys = {RecordKeys::entry(keys.signing.public_key(), KeyStatus::active)};
  EXPECT_EQ(collect_org_signing_keys(keys.record, store).error(), RegistryError::Malformed);
}

TEST(RecordKeyUse, TheFirstActiveTuq2KeyIsChosenAndNeverPassedOver) {
  RecordKeys keys;
  keys.record.org_id = "acme";
  const auto retired = RecordKeys::make_kem(5);
  crypto::DeterministicRandom random(6);
  const auto xwing = *crypto::generate_kem_secret_key(crypto::KeyKind::XWing, random);
  // The wanted key is placed last: the first entry has the right kind but is retired, and the
  // second is active but of a kind that TUQ-2 does not use.
  keys.record.keys = {RecordKeys::entry(retired.public_key(), KeyStatus::retired),
                      RecordKeys::entry(xwing.public_key(), KeyStatus::active),
                      RecordKeys::entry(keys.kem.public_key(), KeyStatus::active)};
  const auto chosen = find_active_encryption_key(keys.record);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, keys.kem.public_key());

  KeyEntry wrong_id = RecordKeys::entry(retired.public_key(), KeyStatus::active);
  wrong_id.key_id[3] ^= 1;
  // The damaged entry now stands first, is active and has the right kind, while the good key is
  // still in the list. The search must report it and not move on, or a damaged record would
  // quietly lead to a different key.
  keys.record.keys.insert(keys.record.keys.begin(), wrong_id);
  const auto broken = find_active_encryption_key(keys.record);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), EncryptionKeyError::Kind::InvalidKey);
  EXPECT_EQ(broken.error().message(), "invalid encryption key in registry record");

  // With one key retired and the other revoked, nothing is broken but nothing is usable, so the
  // error is of another sort and names the organization and the key kind it lacks.
  keys.record.keys = {RecordKeys::entry(retired.public_key(), KeyStatus::retired),
                      RecordKeys::entry(keys.kem.public_key(), KeyStatus::revoked)};
  const auto none = find_active_encryption_key(keys.record);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "acme has no active TUQ-2 encryption key (mlkem1024-p384); its administrator must create a new "
            "encryption key before it can receive files");
}

TEST(RecordKeyUse, EnvelopesAreDescribedByRoleAndKeyId) {
  std::vector<format::KeyEnvelope> envelopes(3);
  envelopes[0].role = format::EnvelopeRole::Service;
  envelopes[0].key_id.fill(0xAB);
  envelopes[1].role = format::EnvelopeRole::RecipientOrganization;
  envelopes[2].role = format::EnvelopeRole::RecipientOrganization;
  // Sets only the last of the 16 id bytes. The expected text has 32 digits ending in 01, so
  // leading zeros are kept and the bytes are written in order.
  envelopes[2].key_id[15] = 1;
  const auto described = describe_envelopes(envelopes);
  ASSERT_EQ(described.size(), 3u);
  std::string abab;
  // Sixteen bytes of 0xAB give 32 lower-case digits.
  for (int i = 0; i < 16; ++i) abab += "ab";
  EXPECT_EQ(described[0], (EnvelopeDescription{"service", abab}));
  EXPECT_EQ(described[1].role, "recipient-org");
  EXPECT_EQ(described[2].key_id, "00000000000000000000000000000001");
}

}  // namespace
}  // namespace tuq::protocol
