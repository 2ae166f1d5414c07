/*
 * Maps the C++ structs of the organization calls to their JSON form. Each constant table pairs
 * struct members with JSON names and, where a value needs converting, a codec such as Hex16 or
 * UnixTime; the describe overload for the struct hands that table out. The structs named as
 * requests refuse JSON members they do not list, while the others skip them, so a sender can add
 * members to those without breaking this reader.
 */
#include "tuq/protocol/wire/org.hpp"

namespace tuq::protocol::wire {

namespace {

using json::defaulted_field;
using json::field;
using json::optional_field;
using json::UnknownKeys;

constexpr auto admin_entry =
    json::record<AdminEntry>("struct AdminEntry", UnknownKeys::skip, field<&AdminEntry::subject>("subject"),
                             field<&AdminEntry::added_at, json::UnixTime>("added_at"));

// The order of the fields is part of the format. A record can also arrive as a JSON array, whose
// elements are matched by position, so swapping key_id and kind here would read the first element
// as the kind.
constexpr auto key_detail = json::record<KeyDetail>(
    "struct KeyDetail", UnknownKeys::skip, field<&KeyDetail::key_id, json::Hex16>("key_id"),
    field<&KeyDetail::kind, KeyKindCodec>("kind"), field<&KeyDetail::public_key, json::HexBytes>("public_key"),
    field<&KeyDetail::status>("status"), field<&KeyDetail::created_at, json::UnixTime>("created_at"),
    optional_field<&KeyDetail::retired_at>("retired_at"), optional_field<&KeyDetail::revoked_at>("revoked_at"));

constexpr auto org_overview = json::record<OrgOverview>(
    "struct OrgOverview", UnknownKeys::skip, field<&OrgOverview::org_id>("org_id"),
    field<&OrgOverview::display_name>("display_name"), field<&OrgOverview::domain>("domain"),
    field<&OrgOverview::idp_issuer>("idp_issuer"), field<&OrgOverview::idp_client_id>("idp_client_id"),
    field<&OrgOverview::group_claim>("group_claim"), optional_field<&OrgOverview::key_agent_url>("key_agent_url"),
    field<&OrgOverview::verified_at, json::UnixTime>("verified_at"), field<&OrgOverview::admins>("admins"),
    field<&OrgOverview::keys>("keys"));

constexpr auto register_org_response = json::record<RegisterOrgResponse>(
    "struct RegisterOrgResponse", UnknownKeys::skip, field<&RegisterOrgResponse::txt_name>("txt_name"),
    field<&RegisterOrgResponse::txt_value>("txt_value"));

// Only group_claim and key_agent_url are optional. OrgOverview lists group_claim as a plain field,
// so a registration without one still needs some value there before an overview can be built.
constexpr auto register_org_request = json::record<RegisterOrgRequest>(
    "struct RegisterOrgRequest", UnknownKeys::refuse, field<&RegisterOrgRequest::org_id>("org_id"),
    field<&RegisterOrgRequest::display_name>("display_name"), field<&RegisterOrgRequest::domain>("domain"),
    field<&RegisterOrgRequest::idp_issuer>("idp_issuer"), field<&RegisterOrgRequest::idp_client_id>("idp_client_id"),
    optional_field<&RegisterOrgRequest::group_claim>("group_claim"),
    optional_field<&RegisterOrgRequest::key_agent_url>("key_agent_url"));

constexpr auto verify_org_request = json::record<VerifyOrgRequest>("struct VerifyOrgRequest", UnknownKeys::refuse,
                                                                   field<&VerifyOrgRequest::id_token>("id_token"));

// Each member falls back to a default, so {} reads as a complete form. After reading, an absent
// key_agent_url looks the same as one sent with the default value; remove_key_agent therefore
// carries a signal that the address alone could not.
constexpr auto org_settings_form = json::record<OrgSettingsForm>(
    "struct OrgSettingsForm", UnknownKeys::skip, defaulted_field<&OrgSettingsForm::display_name>("display_name"),
    defaulted_field<&OrgSettingsForm::key_agent_url>("key_agent_url"),
    defaulted_field<&OrgSettingsForm::remove_key_agent>("remove_key_agent"));

constexpr auto add_admin_request = json::record<AddAdminRequest>("struct AddAdminRequest", UnknownKeys::refuse,
                                                                 field<&AddAdminRequest::subject>("subject"));

constexpr auto put_key_request = json::record<PutKeyRequest>(
    "struct PutKeyRequest", UnknownKeys::refuse, field<&PutKeyRequest::kind, KeyKindCodec>("kind"),
    field<&PutKeyRequest::public_key, json::HexBytes>("public_key"), field<&PutKeyRequest::status>("status"));

}  // namespace

// The Tag parameter exists because C++ cannot overload on the return type alone. Its template
// argument also makes argument-dependent lookup search this namespace, so generic code can call
// describe without qualifying it.
json::RecordDescriptor<AdminEntry> describe(json::Tag<AdminEntry>) { return admin_entry; }
json::RecordDescriptor<KeyDetail> describe(json::Tag<KeyDetail>) { return key_detail; }
json::RecordDescriptor<OrgOverview> describe(json::Tag<OrgOverview>) { return org_overview; }
json::RecordDescriptor<RegisterOrgResponse> describe(json::Tag<RegisterOrgResponse>) { return register_org_response; }
json::RecordDescriptor<RegisterOrgRequest> describe(json::Tag<RegisterOrgRequest>) { return register_org_request; }
json::RecordDescriptor<VerifyOrgRequest> describe(json::Tag<VerifyOrgRequest>) { return verify_org_request; }
json::RecordDescriptor<OrgSettingsForm> describe(json::Tag<OrgSettingsForm>) { return org_settings_form; }
json::RecordDescriptor<AddAdminRequest> describe(json::Tag<AddAdminRequest>) { return add_admin_request; }
json::RecordDescriptor<PutKeyRequest> describe(json::Tag<PutKeyRequest>) { return put_key_request; }

}  // namespace tuq::protocol::wire
