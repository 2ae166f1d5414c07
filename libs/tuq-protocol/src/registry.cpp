/*
 * Decodes signed organization records, verifies them and picks out their keys. A fetched record is
 * checked for signature, shape, version, organization and age, in that order, before the caller
 * sees it. Signing keys then go into a trust store, while the encryption key is looked up on its
 * own; both kinds must match the key id listed beside them. A stale record gets extra care,
 * because the fault may lie with the local clock and not with the record.
 */
#include "tuq/protocol/registry.hpp"

#include <algorithm>
#include <limits>

#include "tuq/crypto/signature.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/json/text.hpp"
#include "tuq/protocol/signed_request.hpp"
#include "tuq/protocol/url.hpp"
#include "tuq/protocol/wire/decode.hpp"
#include "unicode.hpp"

namespace tuq::protocol {

namespace {

using json::defaulted_field;
using json::field;

constexpr std::string_view org_kind_spellings[] = {"company", "personal"};

// `kind` and `account_email` may be missing, also at the end of the array
// form; `key_agent_url` may be missing from the object but not from the array.
constexpr auto org_record = json::record<OrgRecord>(
    "struct OrgRecord", json::UnknownKeys::refuse, field<&OrgRecord::v>("v"), field<&OrgRecord::org_id>("org_id"),
    field<&OrgRecord::display_name>("display_name"), field<&OrgRecord::domain>("domain"),
    field<&OrgRecord::idp_issuer>("idp_issuer"),
    field<&OrgRecord::key_agent_url>("key_agent_url", json::Presence::optional), field<&OrgRecord::keys>("keys"),
    field<&OrgRecord::issued_at>("issued_at"), defaulted_field<&OrgRecord::kind>("kind"),
    defaulted_field<&OrgRecord::account_email>("account_email"));

// Starts with a space because message() puts the organization id directly in front.
constexpr std::string_view no_active_key_text =
    " has no active TUQ-2 encryption key (mlkem1024-p384); its administrator must create a new encryption key "
    "before it can receive files";
constexpr std::string_view invalid_key_text = "invalid encryption key in registry record";

}  // namespace

json::EnumDescriptor<OrgKind> describe(json::Tag<OrgKind>) { return {org_kind_spellings}; }
json::RecordDescriptor<OrgRecord> describe(json::Tag<OrgRecord>) { return org_record; }

json::Result<OrgRecord> decode_org_record(crypto::ByteView record_bytes) {
  return json::decode<OrgRecord>(record_bytes);
}

std::string_view registry_error_text(RegistryError error) noexcept {
  switch (error) {
    case RegistryError::SignatureInvalid: return "registry record signature invalid";
    case RegistryError::Malformed: return "registry record malformed";
    case RegistryError::WrongOrganization: return "registry record is for a different organization";
    case RegistryError::Stale: return "registry record is stale";
    case RegistryError::KeyMismatch: return "the service's registry key does not match the pinned fingerprint";
  }
  // Reached only by a value outside the enumerators; leaving out a default case lets the compiler
  // warn when a new one is not handled.
  return "registry record malformed";
}

// Accepts a record up to and including the age limit, and one dated slightly ahead to allow for
// clock differences. For a record issued 10 seconds ago, age is 10 and lead is -10, so only the
// age limit matters.
bool is_fresh(std::int64_t issued_at, std::int64_t now) noexcept {
  std::int64_t age = 0;
  std::int64_t lead = 0;
  // issued_at comes from the record and may be any 64-bit value; a difference that doesn't fit
  // counts as not fresh.
  if (__builtin_sub_overflow(now, issued_at, &age) || __builtin_sub_overflow(issued_at, now, &lead)) return false;
  return age <= max_record_age_seconds && lead <= max_record_lead_seconds;
}

// Decides whether staleness is reported with times or as a plain invalid response. Without a reply
// date, the record's issue time is set against the local clock.
ProtocolError registry_failure(RegistryError error, std::optional<std::int64_t> issued_at, std::int64_t now,
                               std::optional<std::int64_t> replied_at) {
  const auto plain = [error] { return ProtocolError::invalid_response(std::string(registry_error_text(error))); };
  if (error != RegistryError::Stale || !issued_at) return plain();
  if (!replied_at) return ProtocolError::stale_record(*issued_at, now);
  // A record that is old even by the reply's own date is really stale, so the local clock is not
  // to blame.
  if (!is_fresh(*issued_at, *replied_at)) return plain();
  // Here the record is fresh by the reply's date but not by the local clock. If it was issued at
  // 1000, the reply is dated 1005 and now is 900000, the error carries 1005 and 900000, provided a
  // 5 second age is within the limit.
  return ProtocolError::stale_record(*replied_at, now);
}

ProtocolError registry_failure(RegistryError error, const SignedOrgRecord& signed_record, std::int64_t now,
                               std::optional<std::int64_t> replied_at) {
  // Only a record whose signature held and which read is ever stale.
  std::optional<std::int64_t> issued_at;
  // The record is decoded again because the verification error carries no issue time. If that
  // failed, issued_at would stay empty and the plain error would result.
  if (error == RegistryError::Stale) {
    if (auto record = decode_org_record(signed_record.record)) issued_at = record->issued_at;
  }
  return registry_failure(error, issued_at, now, replied_at);
}

// The signature is checked over the raw record bytes before they are decoded, so no field is acted
// on until it holds. Staleness comes last, which means a Stale result implies that all the other
// checks passed.
RegistryResult<OrgRecord> verify_org_record(const SignedOrgRecord& signed_record,
                                            const crypto::SigningPublicKey& registry_key,
                                            std::string_view expected_org_id, std::int64_t now) {
  if (!crypto::verify_purpose_signature(registry_key, crypto::SignaturePurpose::Registry, signed_record.record,
                                        signed_record.signature))
    return std::unexpected(RegistryError::SignatureInvalid);
  auto record = decode_org_record(signed_record.record);
  // A version other than the expected one is reported as malformed, even if the fields decoded.
  if (!record || record->v != registry_record_version) return std::unexpected(RegistryError::Malformed);
  if (record->org_id != expected_org_id) return std::unexpected(RegistryError::WrongOrganization);
  if (!is_fresh(record->issued_at, now)) return std::unexpected(RegistryError::Stale);
  return std::move(*record);
}

RegistryResult<OrgRecord> verify_account_record(const SignedOrgRecord& signed_record,
                                                const crypto::SigningPublicKey& registry_key,
                                                std::string_view looked_up_email, std::int64_t now) {
  // Read unchecked only to learn the id the record claims; everything is
  // verified against it next.
  const auto claimed = decode_org_record(signed_record.record);
  if (!claimed) return std::unexpected(RegistryError::Malformed);
  // The id is compared with itself here, so that check can't fail; the email and kind checks below
  // tie the record to the lookup. The id is passed as a view, so claimed must outlive this call.
  auto record = verify_org_record(signed_record, registry_key, claimed->org_id, now);
  if (!record) return record;
  const std::string_view wanted = json::trim_white_space(looked_up_email);
  // The looked-up address is trimmed, the record's is not, and case is ignored for ASCII letters
  // only. A record without account_email never matches.
  const bool same_email = record->account_email && json::equal_ignoring_ascii_case(*record->account_email, wanted);
  if (!same_email || record->kind != OrgKind::personal) return std::unexpected(RegistryError::WrongOrganization);
  return record;
}

// Runs the whole lookup and returns a record only after verification. Both the base URL and the id
// are checked before anything is sent.
ProtocolResult<OrgRecord> fetch_org_record(const HttpClient& client, std::string_view base_url, std::string_view org_id,
                                           const crypto::SigningPublicKey& registry_key) {
  if (auto url = check_service_base_url(base_url, client.dev()); !url) return std::unexpected(std::move(url.error()));
  // Must come before the id is joined into the request path below.
  if (auto ok = check_identifier_path_id(org_id); !ok) return std::unexpected(std::move(ok.error()));
  ServiceRequest request;
  request.path = "/v1/registry/orgs/" + std::string(org_id);
  auto reply = send_service_request(client, base_url, request);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto signed_record = read_response(*reply, wire::decode_signed_org_record);
  if (!signed_record) return std::unexpected(std::move(signed_record.error()));
  // Read once, after the reply has arrived, so that the freshness check and any error built from
  // it use the same time.
  const std::int64_t now = client.unix_now();
  auto record = verify_org_record(*signed_record, registry_key, org_id, now);
  if (!record) return std::unexpected(registry_failure(record.error(), *signed_record, now, reply->date));
  return std::move(*record);
}

// Expects a record that was already verified, since no signature is checked here. The first bad
// key ends the loop with Malformed, and keys inserted before it stay in the store.
RegistryResult<void> collect_org_signing_keys(const OrgRecord& record, core::TrustStore& trust_store) {
  auto org = format::parse_identifier(record.org_id);
  if (!org) return std::unexpected(RegistryError::Malformed);
  for (const KeyEntry& entry : record.keys) {
    // Encryption keys have no place among signing keys. Revoked is the one status skipped, so keys
    // with any other status are inserted.
    if (crypto::is_kem_kind(entry.kind) || entry.status == KeyStatus::revoked) continue;
    auto key = crypto::parse_signing_public_key(entry.kind, entry.public_key);
    if (!key) return std::unexpected(RegistryError::Malformed);
    // The id is recomputed from the parsed key, so an entry can't list a key under another key's
    // id.
    if (crypto::compute_signing_key_id(*key).bytes != entry.key_id) return std::unexpected(RegistryError::Malformed);
    trust_store.insert(*org, std::move(*key));
  }
  return {};
}

// Returns the first active match, or null. The pointer refers into record.keys and is valid only
// while that vector lives unchanged.
const KeyEntry* find_org_kem_key(const OrgRecord& record) noexcept {
  const auto found = std::ranges::find_if(record.keys, [](const KeyEntry& entry) {
    return entry.kind == crypto::KeyKind::MlKem1024P384 && entry.status == KeyStatus::active;
  });
  return found == record.keys.end() ? nullptr : &*found;
}

// Gives nullopt for a signing kind, an unparsable key or an id that differs from the recomputed
// one; callers can't tell these apart.
std::optional<crypto::KemPublicKey> parse_org_kem_key(const KeyEntry& entry) {
  if (!crypto::is_kem_kind(entry.kind)) return std::nullopt;
  auto key = crypto::parse_kem_public_key(entry.kind, entry.public_key);
  if (!key || crypto::compute_kem_key_id(*key).bytes != entry.key_id) return std::nullopt;
  return std::move(*key);
}

std::string EncryptionKeyError::message() const {
  if (kind_ == Kind::NoActiveKey) return org_id_ + std::string(no_active_key_text);
  return std::string(invalid_key_text);
}

// Keeps a missing key apart from a broken one, as the two messages differ. The first active entry
// decides: if it is invalid, later entries are not tried.
std::expected<crypto::KemPublicKey, EncryptionKeyError> find_active_encryption_key(const OrgRecord& record) {
  const KeyEntry* entry = find_org_kem_key(record);
  if (entry == nullptr) return std::unexpected(EncryptionKeyError::no_active_key(record.org_id));
  auto key = parse_org_kem_key(*entry);
  if (!key) return std::unexpected(EncryptionKeyError::invalid_key());
  return std::move(*key);
}

std::vector<EnvelopeDescription> describe_envelopes(const std::vector<format::KeyEnvelope>& envelopes) {
  std::vector<EnvelopeDescription> out;
  out.reserve(envelopes.size());
  for (const format::KeyEnvelope& envelope : envelopes) {
    const bool service = envelope.role == format::EnvelopeRole::Service;
    // Every role other than Service is labelled "recipient-org", so a new role would need its own
    // case here.
    out.push_back({service ? "service" : "recipient-org", crypto::to_hex(envelope.key_id)});
  }
  return out;
}

}  // namespace tuq::protocol
