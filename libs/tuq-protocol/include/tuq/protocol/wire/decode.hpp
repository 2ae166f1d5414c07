#pragma once

// Reply decoders and body writers. A decoder reads one complete reply body:
// one value of its record, then only white space. Its failure is the JSON
// reader's error; callers report every failed decode alike, as the protocol
// client's invalid-response error, without the reader's account of it.

#include <string>
#include <string_view>

#include "tuq/crypto/secret.hpp"
#include "tuq/json/record.hpp"
#include "tuq/protocol/wire/account.hpp"
#include "tuq/protocol/wire/audit.hpp"
#include "tuq/protocol/wire/files.hpp"
#include "tuq/protocol/wire/org.hpp"
#include "tuq/protocol/wire/release.hpp"
#include "tuq/protocol/wire/service.hpp"

namespace tuq::protocol::wire {

template <class T>
using Decoded = json::Result<T>;

Decoded<ApprovalRequests> decode_approval_requests(std::string_view body);
Decoded<Policies> decode_policies(std::string_view body);
Decoded<EmailCodeResponse> decode_email_code_response(std::string_view body);
Decoded<OrgOverview> decode_org_overview(std::string_view body);
Decoded<RegisterOrgResponse> decode_register_org_response(std::string_view body);
Decoded<AuditPage> decode_audit_page(std::string_view body);
Decoded<ReleaseResponse> decode_release_response(std::string_view body);
Decoded<AgentReleaseResponse> decode_agent_release_response(std::string_view body);
Decoded<AgentKeys> decode_agent_keys(std::string_view body);
Decoded<ErrorBody> decode_error_body(std::string_view body);
Decoded<Policy> decode_policy(std::string_view body);
Decoded<SignedReleaseManifest> decode_signed_release_manifest(std::string_view body);
Decoded<FileStatus> decode_file_status(std::string_view body);
Decoded<AccountName> decode_account_name(std::string_view body);
Decoded<ShareStatus> decode_share_status(std::string_view body);
Decoded<ApprovalRequest> decode_approval_request(std::string_view body);
Decoded<PersonalReleaseResponse> decode_personal_release_response(std::string_view body);
Decoded<Account> decode_account(std::string_view body);
Decoded<History> decode_history(std::string_view body);
Decoded<ServiceInfo> decode_service_info(std::string_view body);
Decoded<SignedOrgRecord> decode_signed_org_record(std::string_view body);
Decoded<SignedServiceRecord> decode_signed_service_record(std::string_view body);
Decoded<KeyEntry> decode_key_entry(std::string_view body);
Decoded<Discovery> decode_discovery(std::string_view body);
Decoded<TokenResponse> decode_token_response(std::string_view body);
Decoded<JwkSet> decode_jwk_set(std::string_view body);

// A reply whose content is not used must still be one complete JSON value.
Decoded<void> check_json_value(std::string_view body);

// A request body: compact, members in declaration order. Written once; the
// caller signs and sends these same bytes. A text in the record that is not
// UTF-8 has no JSON form: that is the writer's failure, and nothing is sent.
template <class T>
json::Result<std::string> write_body(const T& record) {
  return json::encode(record);
}

// The interface's form of a KeyEntry.
json::Result<std::string> write_key_entry(const KeyEntry& entry);

// Bodies that carry passwords, written into wiped storage.
json::Result<crypto::SecretBytes> write_password_reset_request(const PasswordResetRequest& request);
json::Result<crypto::SecretBytes> write_email_sign_up_request(const EmailSignUpRequest& request);
json::Result<crypto::SecretBytes> write_password_change_request(const PasswordChangeRequest& request);

}  // namespace tuq::protocol::wire
