/*
 * Ties the account, approval, sharing and sign-up structs to their JSON form. A constexpr table
 * for each struct pairs member pointers with key names and, where the member's type alone doesn't
 * settle the text form, a codec. The describe overloads at the end hand these tables to the JSON
 * library, which picks one by its Tag argument; decoding and encoding then both run from the same
 * table. Every table here refuses unknown keys, so a peer that starts sending a new key is turned
 * down until the key is listed.
 */
#include "tuq/protocol/wire/account.hpp"

#include "tuq/json/codec.hpp"

namespace tuq::protocol::wire {

namespace {

using json::defaulted_field;
using json::field;
using json::Omit;
using json::optional_field;
using json::UnknownKeys;

// created_at names json::UnixTime because the codec is a choice made for each field; the three
// fields without a codec are handled by their member types.
constexpr auto account = json::record<Account>(
    "struct Account", UnknownKeys::refuse, field<&Account::account>("account"), field<&Account::email>("email"),
    field<&Account::issuer>("issuer"), field<&Account::created_at, json::UnixTime>("created_at"));

// Both names are optional, so an account that has given neither still decodes. NameChangeRequest
// below uses the same two keys but requires both.
constexpr auto account_name = json::record<AccountName>("struct AccountName", UnknownKeys::refuse,
                                                        optional_field<&AccountName::first_name>("first_name"),
                                                        optional_field<&AccountName::last_name>("last_name"));

constexpr auto email_code_response = json::record<EmailCodeResponse>(
    "struct EmailCodeResponse", UnknownKeys::refuse, field<&EmailCodeResponse::challenge, json::Hex16>("challenge"),
    field<&EmailCodeResponse::expires_at, json::UnixTime>("expires_at"));

// kind is a defaulted field: a body that lacks the key is accepted and the member keeps its
// default. The ids and both times are required, and only requester_email may be absent.
constexpr auto approval_request = json::record<ApprovalRequest>(
    "struct ApprovalRequest", UnknownKeys::refuse, defaulted_field<&ApprovalRequest::kind>("kind"),
    field<&ApprovalRequest::request_id, json::Hex16>("request_id"),
    field<&ApprovalRequest::artifact_id, json::Hex16>("artifact_id"), field<&ApprovalRequest::requester>("requester"),
    optional_field<&ApprovalRequest::requester_email>("requester_email"),
    field<&ApprovalRequest::requested_at, json::UnixTime>("requested_at"),
    field<&ApprovalRequest::expires_at, json::UnixTime>("expires_at"));

// expires_at is optional and names no codec, unlike the required times in the tables above, which
// name json::UnixTime.
constexpr auto share_status = json::record<ShareStatus>(
    "struct ShareStatus", UnknownKeys::refuse, field<&ShareStatus::artifact_id, json::Hex16>("artifact_id"),
    field<&ShareStatus::state>("state"), optional_field<&ShareStatus::expires_at>("expires_at"));

constexpr auto email_code_request = json::record<EmailCodeRequest>("struct EmailCodeRequest", UnknownKeys::refuse,
                                                                   field<&EmailCodeRequest::email>("email"),
                                                                   field<&EmailCodeRequest::purpose>("purpose"));

// new_password goes through json::SecretText while code and email are ordinary text. The encoder
// for this struct reserves its buffer from the sizes of these three members, so a further text
// field here must also be added to that sum in write_password_reset_request.
constexpr auto password_reset_request = json::record<PasswordResetRequest>(
    "struct PasswordResetRequest", UnknownKeys::refuse,
    field<&PasswordResetRequest::challenge, json::Hex16>("challenge"), field<&PasswordResetRequest::code>("code"),
    field<&PasswordResetRequest::email>("email"),
    field<&PasswordResetRequest::new_password, json::SecretText>("new_password"));

// Omit::when_absent leaves the key of a missing name out of the written body altogether. The two
// public keys are written as hex, two characters for each byte, and write_email_sign_up_request
// counts them apart from the texts for that reason. A new variable-length field needs its place in
// one of those two counts.
constexpr auto email_sign_up_request = json::record<EmailSignUpRequest>(
    "struct EmailSignUpRequest", UnknownKeys::refuse, field<&EmailSignUpRequest::challenge, json::Hex16>("challenge"),
    field<&EmailSignUpRequest::code>("code"), field<&EmailSignUpRequest::email>("email"),
    field<&EmailSignUpRequest::password, json::SecretText>("password"),
    optional_field<&EmailSignUpRequest::first_name>("first_name", Omit::when_absent),
    optional_field<&EmailSignUpRequest::last_name>("last_name", Omit::when_absent),
    field<&EmailSignUpRequest::signing_public, json::HexBytes>("signing_public"),
    field<&EmailSignUpRequest::kem_public, json::HexBytes>("kem_public"), field<&EmailSignUpRequest::keys>("keys"));

constexpr auto provider_sign_up_request = json::record<ProviderSignUpRequest>(
    "struct ProviderSignUpRequest", UnknownKeys::refuse, field<&ProviderSignUpRequest::issuer>("issuer"),
    field<&ProviderSignUpRequest::id_token>("id_token"),
    field<&ProviderSignUpRequest::signing_public, json::HexBytes>("signing_public"),
    field<&ProviderSignUpRequest::kem_public, json::HexBytes>("kem_public"),
    field<&ProviderSignUpRequest::reset>("reset"));

// Both passwords use json::SecretText, and both are counted by write_password_change_request when
// it sizes its buffer.
constexpr auto password_change_request = json::record<PasswordChangeRequest>(
    "struct PasswordChangeRequest", UnknownKeys::refuse,
    field<&PasswordChangeRequest::current_password, json::SecretText>("current_password"),
    field<&PasswordChangeRequest::new_password, json::SecretText>("new_password"));

constexpr auto name_change_request = json::record<NameChangeRequest>(
    "struct NameChangeRequest", UnknownKeys::refuse, field<&NameChangeRequest::first_name>("first_name"),
    field<&NameChangeRequest::last_name>("last_name"));

}  // namespace

// Tag<Account> has Account as its template argument, so argument-dependent lookup finds these
// overloads in this namespace even when the call is made from the JSON library. They must
// therefore stay in the namespace of the structs they describe. The tables have static storage
// duration, so nothing a descriptor refers to in them goes away.
json::RecordDescriptor<Account> describe(json::Tag<Account>) { return account; }
json::RecordDescriptor<AccountName> describe(json::Tag<AccountName>) { return account_name; }
json::RecordDescriptor<EmailCodeResponse> describe(json::Tag<EmailCodeResponse>) { return email_code_response; }
json::RecordDescriptor<ApprovalRequest> describe(json::Tag<ApprovalRequest>) { return approval_request; }
json::RecordDescriptor<ShareStatus> describe(json::Tag<ShareStatus>) { return share_status; }
json::RecordDescriptor<EmailCodeRequest> describe(json::Tag<EmailCodeRequest>) { return email_code_request; }
json::RecordDescriptor<PasswordResetRequest> describe(json::Tag<PasswordResetRequest>) {
  return password_reset_request;
}
json::RecordDescriptor<EmailSignUpRequest> describe(json::Tag<EmailSignUpRequest>) { return email_sign_up_request; }
json::RecordDescriptor<ProviderSignUpRequest> describe(json::Tag<ProviderSignUpRequest>) {
  return provider_sign_up_request;
}
json::RecordDescriptor<PasswordChangeRequest> describe(json::Tag<PasswordChangeRequest>) {
  return password_change_request;
}
json::RecordDescriptor<NameChangeRequest> describe(json::Tag<NameChangeRequest>) { return name_change_request; }

}  // namespace tuq::protocol::wire
