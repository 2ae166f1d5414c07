#pragma once

// The service's own signed record and the pinning of the registry key: the
// registry key the service announces is accepted only under the pinned
// fingerprint, and the service record only under that key.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tuq/crypto/keys.hpp"
#include "tuq/json/record.hpp"
#include "tuq/protocol/http_client.hpp"
#include "tuq/protocol/registry.hpp"
#include "tuq/protocol/wire/service.hpp"

namespace tuq::protocol {

using wire::ServiceInfo;
using wire::SignedServiceRecord;

struct PersonalIdp {
  std::string name;
  std::string issuer;
  std::string client_id;
  std::optional<std::string> client_secret;
  friend bool operator==(const PersonalIdp&, const PersonalIdp&) = default;
};

struct ServiceRecord {
  std::uint32_t v = 0;
  std::string service_id;
  crypto::Bytes kem_public;
  crypto::Bytes grant_public;
  std::int64_t issued_at = 0;
  std::vector<PersonalIdp> personal_idps;
  friend bool operator==(const ServiceRecord&, const ServiceRecord&) = default;
};

json::RecordDescriptor<PersonalIdp> describe(json::Tag<PersonalIdp>);
json::RecordDescriptor<ServiceRecord> describe(json::Tag<ServiceRecord>);

json::Result<ServiceRecord> decode_service_record(crypto::ByteView record_bytes);

// The announced registry key, accepted when it is an "ed25519-mldsa87-slhdsa"
// key (else Malformed) whose fingerprint equals the pin (else KeyMismatch).
RegistryResult<crypto::SigningPublicKey> check_registry_key(const ServiceInfo& info, const crypto::KeyFingerprint& pin);

// Signature (purpose Service over the exact bytes), strict reading, v 4,
// freshness, and the two keys of their kinds.
RegistryResult<ServiceRecord> verify_service_record(const SignedServiceRecord& signed_record,
                                                    const crypto::SigningPublicKey& registry_key, std::int64_t now);

// GET "/v1/service/record" without authentication, verified at the time the
// reply was decoded; a failed check is InvalidResponse with its text.
ProtocolResult<ServiceRecord> fetch_service_record(const HttpClient& client, std::string_view base_url,
                                                   const crypto::SigningPublicKey& registry_key);

// The service's "mlkem1024-p384" encryption key from a verified record.
RegistryResult<crypto::KemPublicKey> parse_service_kem_key(const ServiceRecord& record);

}  // namespace tuq::protocol
