/*
 * Describes the JSON of service identity, registry records, published keys, release manifests and
 * errors, together with the few OpenID Connect documents the program reads. Each struct has one
 * constant table, and its describe overload returns it to the generic JSON code. Records whose
 * full content matters, such as signed ones, refuse unknown members; agent key lists, error bodies
 * and the OpenID Connect documents skip them, since their senders may include more than is needed
 * here.
 */
#include "tuq/protocol/wire/service.hpp"

namespace tuq::protocol::wire {

namespace {

using json::field;
using json::optional_field;
using json::UnknownKeys;

constexpr auto service_info =
    json::record<ServiceInfo>("struct ServiceInfo", UnknownKeys::refuse, field<&ServiceInfo::service_id>("service_id"),
                              field<&ServiceInfo::kem_public, json::HexBytes>("kem_public"),
                              field<&ServiceInfo::grant_public, json::HexBytes>("grant_public"),
                              field<&ServiceInfo::registry_public, json::HexBytes>("registry_public"),
                              field<&ServiceInfo::registry_fingerprint, json::Hex32>("registry_fingerprint"));

// The record is carried as base64 bytes and decoded in a separate step. The signature can then be
// checked over exactly the bytes received, with no dependence on how JSON would be written again.
constexpr auto signed_service_record = json::record<SignedServiceRecord>(
    "struct SignedServiceRecord", UnknownKeys::refuse, field<&SignedServiceRecord::record, json::Base64Bytes>("record"),
    field<&SignedServiceRecord::signature, json::Base64Bytes>("signature"));

constexpr auto signed_org_record = json::record<SignedOrgRecord>(
    "struct SignedOrgRecord", UnknownKeys::refuse, field<&SignedOrgRecord::record, json::Base64Bytes>("record"),
    field<&SignedOrgRecord::signature, json::Base64Bytes>("signature"));

// All four members are required and no others are accepted, so a registry key without a status is
// an error and is not taken as active.
constexpr auto key_entry = json::record<KeyEntry>(
    "struct KeyEntry", UnknownKeys::refuse, field<&KeyEntry::key_id, json::Hex16>("key_id"),
    field<&KeyEntry::kind, KeyKindCodec>("kind"), field<&KeyEntry::public_key, json::HexBytes>("public_key"),
    field<&KeyEntry::status>("status"));

// Lists only two of KeyEntry's four members and skips the rest. An object with key_id, kind,
// public_key and status therefore reads as either type, while one with just key_id and kind reads
// only as an AgentKey.
constexpr auto agent_key =
    json::record<AgentKey>("struct AgentKey", UnknownKeys::skip, field<&AgentKey::key_id, json::Hex16>("key_id"),
                           field<&AgentKey::kind, KeyKindCodec>("kind"));

constexpr auto agent_keys = json::record<AgentKeys>(
    "struct AgentKeys", UnknownKeys::skip, field<&AgentKeys::org_id>("org_id"), field<&AgentKeys::keys>("keys"));

constexpr auto signed_release_manifest =
    json::record<SignedReleaseManifest>("struct SignedReleaseManifest", UnknownKeys::refuse,
                                        field<&SignedReleaseManifest::payload, json::Base64Bytes>("payload"),
                                        field<&SignedReleaseManifest::signature, json::Base64Bytes>("signature"),
                                        field<&SignedReleaseManifest::public_key, json::HexBytes>("public_key"));

// No codec is named for sha512 and signature, unlike the manifest above, so this table applies no
// hex or base64 decoding to them; code that uses them has to deal with their text form.
constexpr auto platform_release =
    json::record<PlatformRelease>("struct PlatformRelease", UnknownKeys::refuse, field<&PlatformRelease::url>("url"),
                                  field<&PlatformRelease::size>("size"), field<&PlatformRelease::sha512>("sha512"),
                                  field<&PlatformRelease::signature>("signature"));

// Only error is required, so {"error":"x"} is enough, and extra members do not hide the error that
// was sent.
constexpr auto error_body =
    json::record<ErrorBody>("struct ErrorBody", UnknownKeys::skip, field<&ErrorBody::error>("error"),
                            optional_field<&ErrorBody::detail>("detail"));

// Provider discovery documents normally hold many more members than these four. Refusing unknown
// ones would make ordinary providers unreadable, yet a document lacking one of the four is still
// an error.
constexpr auto discovery = json::record<Discovery>(
    "struct Discovery", UnknownKeys::skip, field<&Discovery::issuer>("issuer"),
    field<&Discovery::authorization_endpoint>("authorization_endpoint"),
    field<&Discovery::token_endpoint>("token_endpoint"), field<&Discovery::jwks_uri>("jwks_uri"));

// Token responses usually carry access_token, token_type and more, all skipped here. A response
// without an id_token fails to read.
constexpr auto token_response =
    json::record<TokenResponse>("struct TokenResponse", UnknownKeys::skip, field<&TokenResponse::id_token>("id_token"));

constexpr auto jwk_set = json::record<JwkSet>("struct JwkSet", UnknownKeys::skip, field<&JwkSet::keys>("keys"));

}  // namespace

json::RecordDescriptor<ServiceInfo> describe(json::Tag<ServiceInfo>) { return service_info; }
json::RecordDescriptor<SignedServiceRecord> describe(json::Tag<SignedServiceRecord>) { return signed_service_record; }
json::RecordDescriptor<SignedOrgRecord> describe(json::Tag<SignedOrgRecord>) { return signed_org_record; }
json::RecordDescriptor<KeyEntry> describe(json::Tag<KeyEntry>) { return key_entry; }
json::RecordDescriptor<AgentKey> describe(json::Tag<AgentKey>) { return agent_key; }
json::RecordDescriptor<AgentKeys> describe(json::Tag<AgentKeys>) { return agent_keys; }
json::RecordDescriptor<SignedReleaseManifest> describe(json::Tag<SignedReleaseManifest>) {
  return signed_release_manifest;
}
json::RecordDescriptor<PlatformRelease> describe(json::Tag<PlatformRelease>) { return platform_release; }
json::RecordDescriptor<ErrorBody> describe(json::Tag<ErrorBody>) { return error_body; }
json::RecordDescriptor<Discovery> describe(json::Tag<Discovery>) { return discovery; }
json::RecordDescriptor<TokenResponse> describe(json::Tag<TokenResponse>) { return token_response; }
json::RecordDescriptor<JwkSet> describe(json::Tag<JwkSet>) { return jwk_set; }

}  // namespace tuq::protocol::wire
