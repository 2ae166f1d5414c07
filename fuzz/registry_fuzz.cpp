// The registry verifiers, under the test service's fixed registry key. The
// first byte picks the mode, the rest is the input:
//   0: a signed organisation record as the service sends it, verified for the
//      organisation "acme" and for the account address "ann@example.org";
//   1: a signed service record;
//   2, 3: an organisation or service record's bytes, read and used as they
//      would be once their signature verified.
// The signature is judged before anything else: a record whose signature does
// not verify is refused as SignatureInvalid, whatever it holds. A record that
// verifies is the strict reading of its bytes and writes back to them.

#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "protocol/test_service.hpp"
#include "tuq/crypto/signature.hpp"
#include "tuq/protocol/registry.hpp"
#include "tuq/protocol/service_record.hpp"
#include "tuq/protocol/wire/decode.hpp"

namespace {

using namespace tuq;
namespace wire = protocol::wire;

constexpr std::int64_t now = 1'700'000'000;
constexpr std::string_view org_id = "acme";
constexpr std::string_view account_email = "ann@example.org";

const crypto::SigningPublicKey& registry_key() { return test::test_service_keys().registry_key.public_key(); }

bool signature_verifies(crypto::SignaturePurpose purpose, const crypto::Bytes& record, const crypto::Bytes& signature) {
  return crypto::verify_purpose_signature(registry_key(), purpose, record, signature).has_value();
}

void use_org_record(const protocol::OrgRecord& record) {
  core::TrustStore store;
  (void)protocol::collect_org_signing_keys(record, store);
  (void)protocol::find_active_encryption_key(record);
  if (const wire::KeyEntry* entry = protocol::find_org_kem_key(record)) (void)protocol::parse_org_kem_key(*entry);
}

void check_signed_org(std::string_view body) {
  auto envelope = wire::decode_signed_org_record(body);
  if (!envelope) return;
  const bool genuine = signature_verifies(crypto::SignaturePurpose::Registry, envelope->record, envelope->signature);
  for (const bool by_email : {false, true}) {
    auto verified = by_email ? protocol::verify_account_record(*envelope, registry_key(), account_email, now)
                             : protocol::verify_org_record(*envelope, registry_key(), org_id, now);
    if (!genuine) {
      // The account lookup reads the record unchecked first, only to learn
      // the id it claims: bytes that are no record are refused as malformed.
      const bool readable = !by_email || protocol::decode_org_record(envelope->record).has_value();
      tuq_fuzz_require(!verified && verified.error() == (readable ? protocol::RegistryError::SignatureInvalid
                                                                  : protocol::RegistryError::Malformed));
      continue;
    }
    if (!verified) continue;
    auto strict = protocol::decode_org_record(envelope->record);
    tuq_fuzz_require(strict.has_value() && *strict == *verified);
    tuq_fuzz_require(verified->v == protocol::registry_record_version && protocol::is_fresh(verified->issued_at, now));
    if (!by_email) tuq_fuzz_require(verified->org_id == org_id);
    use_org_record(*verified);
  }
}

void check_signed_service(std::string_view body) {
  auto envelope = wire::decode_signed_service_record(body);
  if (!envelope) return;
  const bool genuine = signature_verifies(crypto::SignaturePurpose::Service, envelope->record, envelope->signature);
  auto verified = protocol::verify_service_record(*envelope, registry_key(), now);
  if (!genuine) {
    tuq_fuzz_require(!verified && verified.error() == protocol::RegistryError::SignatureInvalid);
    return;
  }
  if (!verified) return;
  auto strict = protocol::decode_service_record(envelope->record);
  tuq_fuzz_require(strict.has_value() && *strict == *verified);
  tuq_fuzz_require(protocol::parse_service_kem_key(*verified).has_value());
}

void check_org_bytes(std::string_view text) {
  auto record = protocol::decode_org_record(crypto::as_bytes(text));
  if (!record) return;
  (void)protocol::is_fresh(record->issued_at, now);
  use_org_record(*record);
  auto again = protocol::decode_org_record(crypto::as_bytes(json::encode(*record).value()));
  tuq_fuzz_require(again.has_value() && *again == *record);
}

void check_service_bytes(std::string_view text) {
  auto record = protocol::decode_service_record(crypto::as_bytes(text));
  if (!record) return;
  (void)protocol::parse_service_kem_key(*record);
  auto again = protocol::decode_service_record(crypto::as_bytes(json::encode(*record).value()));
  tuq_fuzz_require(again.has_value() && *again == *record);
}

std::vector<std::uint8_t> seed(std::uint8_t mode, const std::string& text) {
  const std::string input = static_cast<char>(mode) + text;
  return {input.begin(), input.end()};
}

}  // namespace

int tuq_fuzz_one(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: check_signed_org(rest); break;
    case 1: check_signed_service(rest); break;
    case 2: check_org_bytes(rest); break;
    default: check_service_bytes(rest); break;
  }
  return 0;
}

// Beside forged envelopes, genuinely signed ones (with the test service's
// registry key), so that mutations which keep the signed bytes (white space,
// member order, escapes) reach the verified path.
std::vector<std::vector<std::uint8_t>> tuq_fuzz_seeds() {
  test::TestOrg acme = test::test_org(std::string(org_id));
  acme.record.issued_at = now;
  acme.record.key_agent_url = "https://agent.acme.example";
  test::TestOrg ann = test::test_account("u.ann", std::string(account_email));
  ann.record.issued_at = now - 100;
  const protocol::ServiceRecord service = test::test_service_record(now);
  wire::SignedOrgRecord forged{
      crypto::Bytes(),
      crypto::Bytes(crypto::composite_signature_size(crypto::KeyKind::Ed25519MlDsa87SlhDsa, false), 0x5a)};
  const std::string acme_text = json::encode(acme.record).value();
  forged.record.assign(acme_text.begin(), acme_text.end());
  return {
      seed(2, acme_text),
      seed(2, json::encode(ann.record).value()),
      seed(3, json::encode(service).value()),
      seed(0, json::encode(forged).value()),
      seed(1, json::encode(wire::SignedServiceRecord{forged.record, forged.signature}).value()),
      seed(0, json::encode(test::sign_org_record(acme.record)).value()),
      seed(0, json::encode(test::sign_org_record(ann.record)).value()),
      seed(1, json::encode(test::sign_service_record(service)).value()),
  };
}
