/*
 * Holds the values that pass as JSON when an organisation is registered, verified, looked at or
 * changed. Each struct is plain data with memberwise equality and checks nothing itself. The
 * describe overload for its type supplies the record descriptor that ties it to the JSON layer.
 * OrgOverview is the widest of them and nests AdminEntry and KeyDetail, which is why those two
 * have descriptors of their own.
 */
#pragma once

// Organisation registration, verification and administration. The overview's
// texts are the service's data: to be shown as text, never as markup.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tuq/crypto/bytes.hpp"
#include "tuq/crypto/suite.hpp"
#include "tuq/json/record.hpp"
#include "tuq/protocol/wire/enums.hpp"
#include "tuq/protocol/wire/service.hpp"

namespace tuq::protocol::wire {

struct AdminEntry {
  std::string subject;
  std::int64_t added_at = 0;
  friend bool operator==(const AdminEntry&, const AdminEntry&) = default;
};

// Carries the four members of KeyEntry plus times. Nothing here ties status to the times: a
// default value is active with both optional times empty.
struct KeyDetail {
  Id key_id{};
  crypto::KeyKind kind = crypto::KeyKind::Ed25519;
  crypto::Bytes public_key;
  KeyStatus status = KeyStatus::active;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> retired_at;
  std::optional<std::int64_t> revoked_at;
  friend bool operator==(const KeyDetail&, const KeyDetail&) = default;
};

struct OrgOverview {
  std::string org_id;
  std::string display_name;
  std::string domain;
  std::string idp_issuer;
  std::string idp_client_id;
  std::string group_claim;
  std::optional<std::string> key_agent_url;
  // Not optional, so a time of 0 cannot be told from one that was never filled in.
  std::int64_t verified_at = 0;
  std::vector<AdminEntry> admins;
  std::vector<KeyDetail> keys;
  // The vectors compare in order, so the same admins listed in another order make two overviews
  // unequal.
  friend bool operator==(const OrgOverview&, const OrgOverview&) = default;
};

struct RegisterOrgResponse {
  std::string txt_name;
  std::string txt_value;
  friend bool operator==(const RegisterOrgResponse&, const RegisterOrgResponse&) = default;
};

struct RegisterOrgRequest {
  std::string org_id;
  std::string display_name;
  std::string domain;
  std::string idp_issuer;
  std::string idp_client_id;
  // May be left out here, while OrgOverview holds a plain string; comparing the two has to allow
  // for the empty case.
  std::optional<std::string> group_claim;
  std::optional<std::string> key_agent_url;
  friend bool operator==(const RegisterOrgRequest&, const RegisterOrgRequest&) = default;
};

struct VerifyOrgRequest {
  std::string id_token;
  friend bool operator==(const VerifyOrgRequest&, const VerifyOrgRequest&) = default;
};

// Also the interface's settings form; every member may be missing there.
struct OrgSettingsForm {
  std::optional<std::string> display_name;
  std::optional<std::string> key_agent_url;
  // An empty key_agent_url cannot mean both "not given" and "take it away", so removal has its own
  // flag. The struct does not stop both from being set.
  bool remove_key_agent = false;
  friend bool operator==(const OrgSettingsForm&, const OrgSettingsForm&) = default;
};

struct AddAdminRequest {
  std::string subject;
  friend bool operator==(const AddAdminRequest&, const AddAdminRequest&) = default;
};

// Names the key by kind and public key; the reply is the stored KeyEntry.
struct PutKeyRequest {
  // The defaults describe an active Ed25519 key with no bytes, so public_key has to be filled in
  // before the request names a key.
  crypto::KeyKind kind = crypto::KeyKind::Ed25519;
  crypto::Bytes public_key;
  KeyStatus status = KeyStatus::active;
  friend bool operator==(const PutKeyRequest&, const PutKeyRequest&) = default;
};

// The body of a file's revocation: the JSON literal null.
inline constexpr std::string_view revocation_body = "null";

// The tag only selects the overload; being in the namespace of the described types lets an
// unqualified call find it by argument-dependent lookup.
json::RecordDescriptor<AdminEntry> describe(json::Tag<AdminEntry>);
json::RecordDescriptor<KeyDetail> describe(json::Tag<KeyDetail>);
json::RecordDescriptor<OrgOverview> describe(json::Tag<OrgOverview>);
json::RecordDescriptor<RegisterOrgResponse> describe(json::Tag<RegisterOrgResponse>);
json::RecordDescriptor<RegisterOrgRequest> describe(json::Tag<RegisterOrgRequest>);
json::RecordDescriptor<VerifyOrgRequest> describe(json::Tag<VerifyOrgRequest>);
json::RecordDescriptor<OrgSettingsForm> describe(json::Tag<OrgSettingsForm>);
json::RecordDescriptor<AddAdminRequest> describe(json::Tag<AddAdminRequest>);
json::RecordDescriptor<PutKeyRequest> describe(json::Tag<PutKeyRequest>);

}  // namespace tuq::protocol::wire
