#pragma once

// Signed registry records of organisations and personal accounts: their
// formats, their verification against the pinned registry key, fetching one,
// and the two uses of a verified record's keys (trusting its signing keys,
// choosing the encryption key a new file is sealed to).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tuq/core/artifact.hpp"
#include "tuq/crypto/keys.hpp"
#include "tuq/format/header.hpp"
#include "tuq/json/record.hpp"
#include "tuq/protocol/error.hpp"
#include "tuq/protocol/http_client.hpp"
#include "tuq/protocol/wire/service.hpp"

namespace tuq::protocol {

using wire::KeyEntry;
using wire::KeyStatus;
using wire::SignedOrgRecord;

enum class OrgKind : std::uint8_t { company, personal };

// A record's window of freshness around the current time, both ends included.
inline constexpr std::int64_t max_record_age_seconds = 900;
inline constexpr std::int64_t max_record_lead_seconds = 60;
// The record format version a verified record carries.
inline constexpr std::uint32_t registry_record_version = 4;

struct OrgRecord {
  std::uint32_t v = 0;
  std::string org_id;
  std::string display_name;
  std::string domain;
  std::string idp_issuer;
  std::optional<std::string> key_agent_url;
  std::vector<KeyEntry> keys;
  std::int64_t issued_at = 0;
  OrgKind kind = OrgKind::company;
  std::optional<std::string> account_email;
  friend bool operator==(const OrgRecord&, const OrgRecord&) = default;
};

json::EnumDescriptor<OrgKind> describe(json::Tag<OrgKind>);
json::RecordDescriptor<OrgRecord> describe(json::Tag<OrgRecord>);

// Strict: no member outside the record's own, none twice, nothing after it.
json::Result<OrgRecord> decode_org_record(crypto::ByteView record_bytes);

// The failure of every registry check; a plain value with one text each.
enum class RegistryError : std::uint8_t { SignatureInvalid, Malformed, WrongOrganization, Stale, KeyMismatch };

std::string_view registry_error_text(RegistryError error) noexcept;

template <class T>
using RegistryResult = std::expected<T, RegistryError>;

// Fresh when issued_at lies from 900 s before to 60 s after now; differences
// that do not fit in 64 bits count as stale.
bool is_fresh(std::int64_t issued_at, std::int64_t now) noexcept;

// A failed check of a signed record as a request's error: InvalidResponse
// with the check's text. A stale record is told as this computer's clock,
// with how far it stands from the service's: the service's clock at the
// moment of the reply (`replied_at`, its Date header) when the reply gave
// one, else the record's issue time (`issued_at`, when it could be read).
// A record stale by the service's own clock too is no clock's fault: it
// stays the check's text alone.
ProtocolError registry_failure(RegistryError error, std::optional<std::int64_t> issued_at, std::int64_t now,
                               std::optional<std::int64_t> replied_at = std::nullopt);
ProtocolError registry_failure(RegistryError error, const SignedOrgRecord& signed_record, std::int64_t now,
                               std::optional<std::int64_t> replied_at = std::nullopt);

// Signature (purpose Registry over the exact bytes) before anything is read,
// then the strict reading, v 4, the org id byte for byte, freshness.
RegistryResult<OrgRecord> verify_org_record(const SignedOrgRecord& signed_record,
                                            const crypto::SigningPublicKey& registry_key,
                                            std::string_view expected_org_id, std::int64_t now);

// A directory answer for an e-mail address: the record's own id verified as
// above, then a personal record whose account_email equals the trimmed
// address (ASCII letters without regard to case).
RegistryResult<OrgRecord> verify_account_record(const SignedOrgRecord& signed_record,
                                                const crypto::SigningPublicKey& registry_key,
                                                std::string_view looked_up_email, std::int64_t now);

// GET "/v1/registry/orgs/{org}" and verify_org_record at the current time; a
// failed check is InvalidResponse with the RegistryError's text. An org id
// that is not an identifier is refused before anything is sent.
ProtocolResult<OrgRecord> fetch_org_record(const HttpClient& client, std::string_view base_url, std::string_view org_id,
                                           const crypto::SigningPublicKey& registry_key);

// Adds the record's active and retired signing keys to the store. Malformed
// for an org id that is no identifier or a signing entry whose key does not
// parse or does not match its key id; keys added before the failure stay.
RegistryResult<void> collect_org_signing_keys(const OrgRecord& record, core::TrustStore& trust_store);

// The first active "mlkem1024-p384" entry.
const KeyEntry* find_org_kem_key(const OrgRecord& record) noexcept;
// The entry's key, checked against its key id.
std::optional<crypto::KemPublicKey> parse_org_kem_key(const KeyEntry& entry);

// Why a recipient cannot receive files. The client layer shows NoActiveKey as
// a configuration error and InvalidKey as a plain one.
class EncryptionKeyError {
 public:
  enum class Kind : std::uint8_t { NoActiveKey, InvalidKey };

  static EncryptionKeyError no_active_key(std::string org_id) { return {Kind::NoActiveKey, std::move(org_id)}; }
  static EncryptionKeyError invalid_key() { return {Kind::InvalidKey, {}}; }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::string& org_id() const noexcept { return org_id_; }
  // "<org> has no active TUQ-2 encryption key (...)" or "invalid encryption
  // key in registry record".
  [[nodiscard]] std::string message() const;

  friend bool operator==(const EncryptionKeyError&, const EncryptionKeyError&) = default;

 private:
  EncryptionKeyError(Kind kind, std::string org_id) : kind_(kind), org_id_(std::move(org_id)) {}
  Kind kind_;
  std::string org_id_;
};

// The key a new file's recipient envelope is sealed to. A broken first active
// "mlkem1024-p384" entry is not passed over for a later one.
std::expected<crypto::KemPublicKey, EncryptionKeyError> find_active_encryption_key(const OrgRecord& record);

struct EnvelopeDescription {
  std::string role;    // "service" or "recipient-org"
  std::string key_id;  // 32 lower-case hex digits
  friend bool operator==(const EnvelopeDescription&, const EnvelopeDescription&) = default;
};

// The key envelopes of a header by role and key id, in header order.
std::vector<EnvelopeDescription> describe_envelopes(const std::vector<format::KeyEnvelope>& envelopes);

}  // namespace tuq::protocol
