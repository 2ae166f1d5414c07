#include "tuq/protocol/service_record.hpp"

#include "tuq/crypto/signature.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/protocol/signed_request.hpp"
#include "tuq/protocol/wire/decode.hpp"

namespace tuq::protocol {

namespace {

using json::defaulted_field;
using json::field;

constexpr auto personal_idp =
    json::record<PersonalIdp>("struct PersonalIdp", json::UnknownKeys::refuse, field<&PersonalIdp::name>("name"),
                              field<&PersonalIdp::issuer>("issuer"), field<&PersonalIdp::client_id>("client_id"),
                              defaulted_field<&PersonalIdp::client_secret>("client_secret"));

constexpr auto service_record = json::record<ServiceRecord>(
    "struct ServiceRecord", json::UnknownKeys::refuse, field<&ServiceRecord::v>("v"),
    field<&ServiceRecord::service_id>("service_id"), field<&ServiceRecord::kem_public, json::HexBytes>("kem_public"),
    field<&ServiceRecord::grant_public, json::HexBytes>("grant_public"), field<&ServiceRecord::issued_at>("issued_at"),
    defaulted_field<&ServiceRecord::personal_idps>("personal_idps"));

}  // namespace

json::RecordDescriptor<PersonalIdp> describe(json::Tag<PersonalIdp>) { return personal_idp; }
json::RecordDescriptor<ServiceRecord> describe(json::Tag<ServiceRecord>) { return service_record; }

json::Result<ServiceRecord> decode_service_record(crypto::ByteView record_bytes) {
  return json::decode<ServiceRecord>(record_bytes);
}

RegistryResult<crypto::SigningPublicKey> check_registry_key(const ServiceInfo& info,
                                                            const crypto::KeyFingerprint& pin) {
  auto key = crypto::parse_signing_public_key(crypto::KeyKind::Ed25519MlDsa87SlhDsa, info.registry_public);
  if (!key) return std::unexpected(RegistryError::Malformed);
  const crypto::KeyFingerprint fingerprint = crypto::fingerprint_signing_key(*key);
  if (!crypto::compare_bytes_ct(fingerprint.view(), pin.view())) return std::unexpected(RegistryError::KeyMismatch);
  return std::move(*key);
}

RegistryResult<ServiceRecord> verify_service_record(const SignedServiceRecord& signed_record,
                                                    const crypto::SigningPublicKey& registry_key, std::int64_t now) {
  if (!crypto::verify_purpose_signature(registry_key, crypto::SignaturePurpose::Service, signed_record.record,
                                        signed_record.signature))
    return std::unexpected(RegistryError::SignatureInvalid);
  auto record = decode_service_record(signed_record.record);
  if (!record || record->v != registry_record_version) return std::unexpected(RegistryError::Malformed);
  if (!is_fresh(record->issued_at, now)) return std::unexpected(RegistryError::Stale);
  if (!crypto::parse_kem_public_key(crypto::KeyKind::MlKem1024P384, record->kem_public))
    return std::unexpected(RegistryError::Malformed);
  if (!crypto::parse_signing_public_key(crypto::KeyKind::Ed25519MlDsa87SlhDsa, record->grant_public))
    return std::unexpected(RegistryError::Malformed);
  return std::move(*record);
}

ProtocolResult<ServiceRecord> fetch_service_record(const HttpClient& client, std::string_view base_url,
                                                   const crypto::SigningPublicKey& registry_key) {
  ServiceRequest request;
  request.path = "/v1/service/record";
  auto reply = send_service_request(client, base_url, request);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto signed_record = read_response(*reply, wire::decode_signed_service_record);
  if (!signed_record) return std::unexpected(unless_from_the_server(*reply, std::move(signed_record.error())));
  const std::int64_t now = client.unix_now();
  auto record = verify_service_record(*signed_record, registry_key, now);
  if (!record) {
    // Only a record whose signature held and which read is ever stale.
    std::optional<std::int64_t> issued_at;
    if (record.error() == RegistryError::Stale) {
      if (auto read = decode_service_record(signed_record->record)) issued_at = read->issued_at;
    }
    ProtocolError failure = registry_failure(record.error(), issued_at, now, reply->date);
    // A stale record was signed by the registry key: it is the service's. One
    // the key did not sign, or that does not read, is not.
    if (record.error() == RegistryError::Stale) return std::unexpected(std::move(failure));
    return std::unexpected(unless_from_the_server(*reply, std::move(failure)));
  }
  return std::move(*record);
}

RegistryResult<crypto::KemPublicKey> parse_service_kem_key(const ServiceRecord& record) {
  auto key = crypto::parse_kem_public_key(crypto::KeyKind::MlKem1024P384, record.kem_public);
  if (!key) return std::unexpected(RegistryError::Malformed);
  return std::move(*key);
}

}  // namespace tuq::protocol
