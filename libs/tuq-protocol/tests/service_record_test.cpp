/*
 * Checks how the service's signed record comes to be accepted: the announced registry key is held
 * against a pinned fingerprint, the record's signature is verified with the registry key, its
 * version, age and key fields are checked, and the service's encryption key is taken out of it.
 * The tests take the record as JSON text, change it and sign the result, which separates faults of
 * content from faults of signature. The last test goes the whole way over HTTP against a loopback
 * service.
 */
#include <gtest/gtest.h>

#include "protocol/test_service.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/protocol/service_record.hpp"

namespace tuq::protocol {
namespace {

// The cases pass their own "now" relative to this fixed time, so the freshness limits are tested
// to the second without the system clock.
constexpr std::int64_t record_issued = 1'700'000'000;

const crypto::SigningPublicKey& registry_signing_key() { return test::test_service_keys().registry_key.public_key(); }

TEST(RegistryKeyPin, TheAnnouncedKeyIsAcceptedOnlyUnderThePin) {
  ServiceInfo info;
  info.registry_public = crypto::encode_signing_public_key(registry_signing_key());
  const auto accepted = check_registry_key(info, test::test_registry_fingerprint());
  ASSERT_TRUE(accepted);
  EXPECT_EQ(*accepted, registry_signing_key());

  crypto::KeyFingerprint wrong = test::test_registry_fingerprint();
  // A single flipped bit in byte 31 must be enough, which a comparison that stopped earlier would
  // miss.
  wrong.bytes[31] ^= 0x01;
  EXPECT_EQ(check_registry_key(info, wrong).error(), RegistryError::KeyMismatch);

  info.registry_public.clear();
  EXPECT_EQ(check_registry_key(info, test::test_registry_fingerprint()).error(), RegistryError::Malformed);
  // This is an organisation's key, not the registry's, and it is also cut short. The answer is
  // Malformed and not KeyMismatch, because the key has to decode before it can be compared with
  // the pin.
  info.registry_public = crypto::encode_signing_public_key(test::test_org("acme").signing_key->public_key());
  info.registry_public.pop_back();
  EXPECT_EQ(check_registry_key(info, test::test_registry_fingerprint()).error(), RegistryError::Malformed);
}

TEST(ServiceRecords, VerificationChecksSignatureVersionFreshnessAndKeyKinds) {
  const std::string good = json::encode(test::test_service_record(record_issued)).value();
  // Changes the first match only. The text searched for must occur in the record: otherwise find
  // returns npos and std::string::replace throws.
  const auto replace = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // The short key below keeps the first 64 hex digits, 32 bytes. They are still valid hex, so the
  // row fails for the key's length and not for its spelling.
  const std::string kem_hex = crypto::to_hex(test::test_service_keys().service_kem_key.public_key().encoded());
  struct Case {
    const char* name;
    std::string record;
    std::int64_t now;
    std::optional<RegistryError> error;
  };
  // Both limits are inclusive: a record may be 900 s old or lie 60 s in the future, and one second
  // more makes it stale. The format is strict as well: 4.0 does not pass for 4, and neither a null
  // list nor an unknown member is tolerated.
  const Case cases[] = {
      {"as served", good, record_issued, std::nullopt},
      {"900 s old", good, record_issued + 900, std::nullopt},
      {"901 s old", good, record_issued + 901, RegistryError::Stale},
      {"60 s ahead", good, record_issued - 60, std::nullopt},
      {"61 s ahead", good, record_issued - 61, RegistryError::Stale},
      {"version 4.0", replace("\"v\":4", "\"v\":4.0"), record_issued, RegistryError::Malformed},
      {"a provider list of null", replace("\"personal_idps\":[]", "\"personal_idps\":null"), record_issued,
       RegistryError::Malformed},
      {"a seventh member", replace("\"v\":4", "\"v\":4,\"x\":0"), record_issued, RegistryError::Malformed},
      {"a short encryption key", replace(kem_hex, kem_hex.substr(0, 64)), record_issued, RegistryError::Malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The text is signed after the change, so the signature fits in every row and the error comes
    // from the content alone.
    const auto result = verify_service_record(test::sign_service_record_bytes(c.record), registry_signing_key(), c.now);
    if (!c.error) {
      EXPECT_TRUE(result);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), *c.error);
  }
}

TEST(ServiceRecords, ARecordSignedForAnotherPurposeOrReencodedFails) {
  const std::string record = json::encode(test::test_service_record(record_issued)).value();
  wire::SignedServiceRecord as_registry;
  as_registry.record = crypto::Bytes(record.begin(), record.end());
  as_registry.signature = test::sign_org_record_bytes(record).signature;  // purpose Registry
  EXPECT_EQ(verify_service_record(as_registry, registry_signing_key(), record_issued).error(),
            RegistryError::SignatureInvalid);

  auto reencoded = test::sign_service_record_bytes(record);
  // The added blank leaves the JSON value the same but not the bytes. The signature covers the
  // bytes as received, so a record must be kept and passed on exactly as it came, never encoded
  // anew.
  const std::string spaced = " " + record;
  reencoded.record.assign(spaced.begin(), spaced.end());
  EXPECT_EQ(verify_service_record(reencoded, registry_signing_key(), record_issued).error(),
            RegistryError::SignatureInvalid);
}

// Decoding looks at the form only: an issue time of -1 and a one-byte key pass here, as
// verification is what judges them. A client_secret that is missing or null reads as none, and the
// provider list may be left out, but an unknown member in a provider is refused.
TEST(ServiceRecords, ProvidersAreReadWithTheirOptionalSecret) {
  const auto record = decode_service_record(
      crypto::as_bytes(R"({"v":4,"service_id":"s","kem_public":"AB","grant_public":"cd","issued_at":-1,)"
                       R"("personal_idps":[{"name":"N","issuer":"https://i","client_id":"c"},)"
                       R"({"name":"M","issuer":"https://j","client_id":"d","client_secret":null}]})"));
  ASSERT_TRUE(record) << record.error().text();
  ASSERT_EQ(record->personal_idps.size(), 2u);
  EXPECT_FALSE(record->personal_idps[0].client_secret);
  EXPECT_FALSE(record->personal_idps[1].client_secret);
  EXPECT_EQ(record->kem_public, (crypto::Bytes{0xAB}));
  const auto without = decode_service_record(
      crypto::as_bytes(R"({"v":4,"service_id":"s","kem_public":"","grant_public":"","issued_at":0})"));
  ASSERT_TRUE(without);
  EXPECT_TRUE(without->personal_idps.empty());
  EXPECT_FALSE(decode_service_record(
      crypto::as_bytes(R"({"v":4,"service_id":"s","kem_public":"","grant_public":"","issued_at":0,)"
                       R"("personal_idps":[{"name":"N","issuer":"i","client_id":"c","client_secret":null,"x":1}]})")));
}

TEST(ServiceRecords, FetchedFromTheServiceAndItsKeyTakenOut) {
  test::TestService service;
  auto client = build_http_client(true);
  ASSERT_TRUE(client);
  const auto record = fetch_service_record(*client, service.base_url() + "//", service.registry_public_key());
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(record->service_id, test::test_service_keys().service_id);
  EXPECT_EQ(service.requests().back().target, "/v1/service/record");
  const auto kem = parse_service_kem_key(*record);
  ASSERT_TRUE(kem);
  EXPECT_EQ(*kem, test::test_service_keys().service_kem_key.public_key());

  // One second past the limit of 900, counted from the start time, so a clock that has moved on
  // since then still finds the record stale.
  service.set_issued_at(test::process_start_time() - 901);
  const auto stale = fetch_service_record(*client, service.base_url(), service.registry_public_key());
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "invalid response: registry record is stale");

  service.script("GET", "/v1/service/record", {test::scripted(200, R"({"record":"e30","signature":""})")});
  const auto undecodable = fetch_service_record(*client, service.base_url(), service.registry_public_key());
  ASSERT_FALSE(undecodable);
  // The stale record above was read and stays an invalid response. This reply has status 200 but
  // cannot be read as the record asked for, so it counts as coming from something else.
  EXPECT_EQ(undecodable.error().kind(), ProtocolError::Kind::NotTheServer);
  EXPECT_EQ(undecodable.error().text(),
            "HTTP 200 with a reply that is not the record asked for: invalid response: error decoding response body");

  auto production = build_http_client(false);
  ASSERT_TRUE(production);
  const auto refused = fetch_service_record(*production, service.base_url(), service.registry_public_key());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ProtocolError::Kind::InsecureUrl);
}

}  // namespace
}  // namespace tuq::protocol
