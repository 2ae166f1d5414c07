#pragma once

// Release of a file's key shares, opened receipts and artifact registration.
// Every share comes back sealed to the release session's one-time key; the
// lengths inside a SealedShare are judged when it is opened, not here.

#include <optional>
#include <string>
#include <variant>

#include "tuq/crypto/bytes.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/json/record.hpp"
#include "tuq/protocol/wire/enums.hpp"
#include "tuq/protocol/wire/service.hpp"

namespace tuq::protocol::wire {

struct SealedShare {
  crypto::Bytes encapped_key;
  crypto::Bytes ciphertext;
  friend bool operator==(const SealedShare&, const SealedShare&) = default;
};

// The service's permission for the key agent; opaque to the client, which
// writes it back unchanged.
struct SignedGrant {
  crypto::Bytes payload;
  crypto::Bytes signature;
  Id key_id{};
  friend bool operator==(const SignedGrant&, const SignedGrant&) = default;
};

struct ReleaseResponse {
  SealedShare share;
  SignedGrant grant;
  friend bool operator==(const ReleaseResponse&, const ReleaseResponse&) = default;
};

struct AgentReleaseResponse {
  SealedShare share;
  friend bool operator==(const AgentReleaseResponse&, const AgentReleaseResponse&) = default;
};

struct ReleaseRequest {
  crypto::Bytes header_region;
  crypto::Bytes trailer;
  std::string id_token;
  crypto::Bytes client_key;
  Id txn{};
  friend bool operator==(const ReleaseRequest&, const ReleaseRequest&) = default;
};

struct AgentReleaseRequest {
  crypto::Bytes header_region;
  std::string id_token;
  crypto::Bytes client_key;
  Id txn{};
  SignedGrant grant;
  friend bool operator==(const AgentReleaseRequest&, const AgentReleaseRequest&) = default;
};

struct PersonalReleaseRequest {
  crypto::Bytes header_region;
  crypto::Bytes trailer;
  crypto::Bytes client_key;
  Id txn{};
  OpenMode mode = OpenMode::save;
  friend bool operator==(const PersonalReleaseRequest&, const PersonalReleaseRequest&) = default;
};

// The sender must approve first; ask again until released or expired.
struct PendingRelease {
  Id request_id{};
  std::optional<std::string> sender_email;
  std::int64_t expires_at = 0;
  friend bool operator==(const PendingRelease&, const PendingRelease&) = default;
};

struct ReleasedShare {
  SealedShare share;
  bool view_only = false;
  friend bool operator==(const ReleasedShare&, const ReleasedShare&) = default;
};

// Tagged by the member "status" ("pending" or "released"), which may stand
// anywhere in the object.
using PersonalReleaseResponse = std::variant<PendingRelease, ReleasedShare>;

struct OpenedReceipt {
  Id artifact_id{};
  Id txn{};
  friend bool operator==(const OpenedReceipt&, const OpenedReceipt&) = default;
};

struct ArtifactRegistration {
  crypto::Bytes header_region;
  crypto::Bytes trailer;
  friend bool operator==(const ArtifactRegistration&, const ArtifactRegistration&) = default;
};

json::RecordDescriptor<SealedShare> describe(json::Tag<SealedShare>);
json::RecordDescriptor<SignedGrant> describe(json::Tag<SignedGrant>);
json::RecordDescriptor<ReleaseResponse> describe(json::Tag<ReleaseResponse>);
json::RecordDescriptor<AgentReleaseResponse> describe(json::Tag<AgentReleaseResponse>);
json::RecordDescriptor<ReleaseRequest> describe(json::Tag<ReleaseRequest>);
json::RecordDescriptor<AgentReleaseRequest> describe(json::Tag<AgentReleaseRequest>);
json::RecordDescriptor<PersonalReleaseRequest> describe(json::Tag<PersonalReleaseRequest>);
json::RecordDescriptor<PendingRelease> describe(json::Tag<PendingRelease>);
json::RecordDescriptor<ReleasedShare> describe(json::Tag<ReleasedShare>);
json::RecordDescriptor<OpenedReceipt> describe(json::Tag<OpenedReceipt>);
json::RecordDescriptor<ArtifactRegistration> describe(json::Tag<ArtifactRegistration>);

// Codec of the tagged union: read at the reader's position (object, or the
// array form whose first element is the tag); written with "status" first.
struct PersonalReleaseResponseCodec {
  using value_type = PersonalReleaseResponse;
  static json::Result<void> read(json::Reader& reader, PersonalReleaseResponse& out);
  static void write(json::Writer& writer, const PersonalReleaseResponse& value);
};

json::Result<PersonalReleaseResponse> read_personal_release_response(json::Reader& reader);

}  // namespace tuq::protocol::wire
