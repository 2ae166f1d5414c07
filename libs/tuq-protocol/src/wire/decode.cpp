/*
 * Gives callers one named function for each JSON body they read, and writes the few bodies that
 * need care. The decoders pass the text to json::decode, which works from the description of the
 * requested type. Ordinary encoding goes through json::encode, but requests that carry passwords
 * go through write_secret, which sizes the buffer first and returns the text as SecretBytes.
 */
#include "tuq/protocol/wire/decode.hpp"

namespace tuq::protocol::wire {

Decoded<ApprovalRequests> decode_approval_requests(std::string_view body) {
  return json::decode<ApprovalRequests>(body);
}
Decoded<Policies> decode_policies(std::string_view body) { return json::decode<Policies>(body); }
Decoded<EmailCodeResponse> decode_email_code_response(std::string_view body) {
  return json::decode<EmailCodeResponse>(body);
}
Decoded<OrgOverview> decode_org_overview(std::string_view body) { return json::decode<OrgOverview>(body); }
Decoded<RegisterOrgResponse> decode_register_org_response(std::string_view body) {
  return json::decode<RegisterOrgResponse>(body);
}
Decoded<AuditPage> decode_audit_page(std::string_view body) { return json::decode<AuditPage>(body); }
Decoded<ReleaseResponse> decode_release_response(std::string_view body) { return json::decode<ReleaseResponse>(body); }
Decoded<AgentReleaseResponse> decode_agent_release_response(std::string_view body) {
  return json::decode<AgentReleaseResponse>(body);
}
Decoded<AgentKeys> decode_agent_keys(std::string_view body) { return json::decode<AgentKeys>(body); }
Decoded<ErrorBody> decode_error_body(std::string_view body) { return json::decode<ErrorBody>(body); }
Decoded<Policy> decode_policy(std::string_view body) { return json::decode<Policy>(body); }
Decoded<SignedReleaseManifest> decode_signed_release_manifest(std::string_view body) {
  return json::decode<SignedReleaseManifest>(body);
}
Decoded<FileStatus> decode_file_status(std::string_view body) { return json::decode<FileStatus>(body); }
Decoded<AccountName> decode_account_name(std::string_view body) { return json::decode<AccountName>(body); }
Decoded<ShareStatus> decode_share_status(std::string_view body) { return json::decode<ShareStatus>(body); }
Decoded<ApprovalRequest> decode_approval_request(std::string_view body) { return json::decode<ApprovalRequest>(body); }
// The codec is named explicitly here; the other decoders leave the choice to json::decode.
Decoded<PersonalReleaseResponse> decode_personal_release_response(std::string_view body) {
  return json::decode<PersonalReleaseResponse, PersonalReleaseResponseCodec>(body);
}
Decoded<Account> decode_account(std::string_view body) { return json::decode<Account>(body); }
Decoded<History> decode_history(std::string_view body) { return json::decode<History>(body); }
Decoded<ServiceInfo> decode_service_info(std::string_view body) { return json::decode<ServiceInfo>(body); }
Decoded<SignedOrgRecord> decode_signed_org_record(std::string_view body) { return json::decode<SignedOrgRecord>(body); }
Decoded<SignedServiceRecord> decode_signed_service_record(std::string_view body) {
  return json::decode<SignedServiceRecord>(body);
}
Decoded<KeyEntry> decode_key_entry(std::string_view body) { return json::decode<KeyEntry>(body); }
Decoded<Discovery> decode_discovery(std::string_view body) { return json::decode<Discovery>(body); }
Decoded<TokenResponse> decode_token_response(std::string_view body) { return json::decode<TokenResponse>(body); }
Decoded<JwkSet> decode_jwk_set(std::string_view body) { return json::decode<JwkSet>(body); }

// Checks syntax without building a value: skip_value moves past one JSON value, then finish judges
// what is left of the body. Both steps are needed, since skip_value alone says nothing about text
// after the first value.
Decoded<void> check_json_value(std::string_view body) {
  json::Reader reader(body);
  if (auto ok = reader.skip_value(); !ok) return ok;
  return reader.finish();
}

json::Result<std::string> write_key_entry(const KeyEntry& entry) { return json::encode(entry); }

namespace {

// Room for the whole body up front, so that the buffer holding the password
// never moves: every text may grow sixfold by escaping, bytes twofold as hex.
template <class T>
json::Result<crypto::SecretBytes> write_secret(const T& record, std::size_t text_bytes, std::size_t key_bytes) {
  json::Writer writer;
  writer.reserve(512 + 6 * text_bytes + 2 * key_bytes);
  json::write(writer, record);
  // The text is taken before the failure test so that a half-written password also ends up in
  // SecretBytes, and not in the writer's ordinary buffer.
  crypto::SecretBytes text = writer.take_secret();  // wiped when refused, too
  if (writer.failure()) return std::unexpected(json::custom_error(*writer.failure()));
  return text;
}

}  // namespace

json::Result<crypto::SecretBytes> write_password_reset_request(const PasswordResetRequest& request) {
  return write_secret(request, request.code.size() + request.email.size() + request.new_password.size(), 0);
}

// A missing name counts as zero bytes, matching its omitted key. For 41 bytes of text and 300
// bytes of public keys, write_secret reserves 512 + 246 + 600 = 1358.
json::Result<crypto::SecretBytes> write_email_sign_up_request(const EmailSignUpRequest& request) {
  const std::size_t texts = request.code.size() + request.email.size() + request.password.size() +
                            request.first_name.value_or("").size() + request.last_name.value_or("").size();
  return write_secret(request, texts, request.signing_public.size() + request.kem_public.size());
}

// Both passwords count at the sixfold rate: 10 and 14 bytes give 512 + 144 = 656.
json::Result<crypto::SecretBytes> write_password_change_request(const PasswordChangeRequest& request) {
  return write_secret(request, request.current_password.size() + request.new_password.size(), 0);
}

}  // namespace tuq::protocol::wire
