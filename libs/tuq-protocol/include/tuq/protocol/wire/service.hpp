#pragma once

// The service's description of itself, signed registry envelopes, organisation
// and key-agent keys, the update manifest envelope, error bodies and the sign-in
// provider's documents. Envelopes keep signed texts as their exact bytes; no
// reader here looks inside them or checks a key.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tuq/crypto/bytes.hpp"
#include "tuq/crypto/suite.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/json/record.hpp"
#include "tuq/json/value.hpp"
#include "tuq/protocol/wire/enums.hpp"

namespace tuq::protocol::wire {

using Id = json::Bytes16;

struct ServiceInfo {
  std::string service_id;
  crypto::Bytes kem_public;
  crypto::Bytes grant_public;
  crypto::Bytes registry_public;
  json::Bytes32 registry_fingerprint{};
  friend bool operator==(const ServiceInfo&, const ServiceInfo&) = default;
};

// The exact JSON text of a ServiceRecord and the registry key's signature over it.
struct SignedServiceRecord {
  crypto::Bytes record;
  crypto::Bytes signature;
  friend bool operator==(const SignedServiceRecord&, const SignedServiceRecord&) = default;
};

// The exact JSON text of an OrgRecord (organisation or personal account) and
// the registry key's signature over it; also the directory's answer.
struct SignedOrgRecord {
  crypto::Bytes record;
  crypto::Bytes signature;
  friend bool operator==(const SignedOrgRecord&, const SignedOrgRecord&) = default;
};

struct KeyEntry {
  Id key_id{};
  crypto::KeyKind kind = crypto::KeyKind::Ed25519;
  crypto::Bytes public_key;
  KeyStatus status = KeyStatus::active;
  friend bool operator==(const KeyEntry&, const KeyEntry&) = default;
};

struct AgentKey {
  Id key_id{};
  crypto::KeyKind kind = crypto::KeyKind::Ed25519;
  friend bool operator==(const AgentKey&, const AgentKey&) = default;
};

struct AgentKeys {
  std::string org_id;
  std::vector<AgentKey> keys;
  friend bool operator==(const AgentKeys&, const AgentKeys&) = default;
};

struct SignedReleaseManifest {
  crypto::Bytes payload;
  crypto::Bytes signature;
  crypto::Bytes public_key;
  friend bool operator==(const SignedReleaseManifest&, const SignedReleaseManifest&) = default;
};

struct PlatformRelease {
  std::string url;
  std::uint64_t size = 0;
  std::string sha512;
  std::string signature;
  friend bool operator==(const PlatformRelease&, const PlatformRelease&) = default;
};

// The body of every failed reply of the service and the key agent. The detail
// is the service's text: data to show as text, never markup.
struct ErrorBody {
  ErrorCode error = ErrorCode::invalid_request;
  std::optional<std::string> detail;
  friend bool operator==(const ErrorBody&, const ErrorBody&) = default;
};

// An OpenID Connect discovery document; every other member is skipped.
struct Discovery {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string jwks_uri;
  friend bool operator==(const Discovery&, const Discovery&) = default;
};

struct TokenResponse {
  std::string id_token;
  friend bool operator==(const TokenResponse&, const TokenResponse&) = default;
};

// A JSON Web Key Set: its keys, each kept as parsed for the token verifier.
struct JwkSet {
  std::vector<json::Value> keys;
  friend bool operator==(const JwkSet&, const JwkSet&) = default;
};

json::RecordDescriptor<ServiceInfo> describe(json::Tag<ServiceInfo>);
json::RecordDescriptor<SignedServiceRecord> describe(json::Tag<SignedServiceRecord>);
json::RecordDescriptor<SignedOrgRecord> describe(json::Tag<SignedOrgRecord>);
json::RecordDescriptor<KeyEntry> describe(json::Tag<KeyEntry>);
json::RecordDescriptor<AgentKey> describe(json::Tag<AgentKey>);
json::RecordDescriptor<AgentKeys> describe(json::Tag<AgentKeys>);
json::RecordDescriptor<SignedReleaseManifest> describe(json::Tag<SignedReleaseManifest>);
json::RecordDescriptor<PlatformRelease> describe(json::Tag<PlatformRelease>);
json::RecordDescriptor<ErrorBody> describe(json::Tag<ErrorBody>);
json::RecordDescriptor<Discovery> describe(json::Tag<Discovery>);
json::RecordDescriptor<TokenResponse> describe(json::Tag<TokenResponse>);
json::RecordDescriptor<JwkSet> describe(json::Tag<JwkSet>);

}  // namespace tuq::protocol::wire
