/*
 * Maps file rules, the status of sent and received files, uploads and file updates to JSON. Each
 * table lists a struct's members with their keys, and the describe overloads offer the tables to
 * the JSON library for both directions. All of them refuse unknown keys. The choice of field kind
 * decides what a body may leave out: field demands the key, while defaulted_field lets it be
 * missing and keeps the member's default.
 */
#include "tuq/protocol/wire/files.hpp"

#include "tuq/json/codec.hpp"

namespace tuq::protocol::wire {

namespace {

using json::defaulted_field;
using json::field;
using json::Omit;
using json::optional_field;
using json::UnknownKeys;

// view_only and allow_share_requests may be missing, so a body that gives just require_approval
// and one_time is still accepted. Changing either to a plain field would turn such bodies away.
constexpr auto file_rules = json::record<FileRules>(
    "struct FileRules", UnknownKeys::refuse, field<&FileRules::require_approval>("require_approval"),
    field<&FileRules::one_time>("one_time"), optional_field<&FileRules::expires_at>("expires_at"),
    defaulted_field<&FileRules::view_only>("view_only"),
    defaulted_field<&FileRules::allow_share_requests>("allow_share_requests"));

constexpr auto recipient_status = json::record<RecipientStatus>(
    "struct RecipientStatus", UnknownKeys::refuse, field<&RecipientStatus::account>("account"),
    optional_field<&RecipientStatus::email>("email"), field<&RecipientStatus::state>("state"),
    optional_field<&RecipientStatus::requested_at>("requested_at"),
    optional_field<&RecipientStatus::opened_at>("opened_at"));

// artifact_id, sender, created_at and state are required; the other members may be missing.
constexpr auto received_file = json::record<ReceivedFile>(
    "struct ReceivedFile", UnknownKeys::refuse, field<&ReceivedFile::artifact_id, json::Hex16>("artifact_id"),
    field<&ReceivedFile::sender>("sender"), optional_field<&ReceivedFile::sender_email>("sender_email"),
    field<&ReceivedFile::created_at, json::UnixTime>("created_at"), field<&ReceivedFile::state>("state"),
    optional_field<&ReceivedFile::requested_at>("requested_at"), optional_field<&ReceivedFile::opened_at>("opened_at"),
    defaulted_field<&ReceivedFile::view_only>("view_only"));

// Values prefixed signed_ travel beside the rules object and not inside it, so signed_expires_at
// and the expires_at in rules are separate and can differ. revoked_at is optional, but recipients
// is required even when there is nobody to list.
constexpr auto file_status = json::record<FileStatus>(
    "struct FileStatus", UnknownKeys::refuse, field<&FileStatus::artifact_id, json::Hex16>("artifact_id"),
    field<&FileStatus::sender>("sender"), optional_field<&FileStatus::sender_email>("sender_email"),
    field<&FileStatus::created_at, json::UnixTime>("created_at"),
    optional_field<&FileStatus::signed_expires_at>("signed_expires_at"), field<&FileStatus::rules>("rules"),
    defaulted_field<&FileStatus::signed_view_only>("signed_view_only"),
    optional_field<&FileStatus::revoked_at>("revoked_at"), field<&FileStatus::recipients>("recipients"));

// Both lists are required, so an empty history has to send two empty lists and can't leave the
// keys out.
constexpr auto history = json::record<History>("struct History", UnknownKeys::refuse, field<&History::sent>("sent"),
                                               field<&History::received>("received"));

// The header region and trailer are bytes written as base64, since JSON text can't hold raw bytes.
// That takes four characters for every three bytes, so 300 bytes become 400.
constexpr auto personal_upload = json::record<PersonalUpload>(
    "struct PersonalUpload", UnknownKeys::refuse,
    field<&PersonalUpload::header_region, json::Base64Bytes>("header_region"),
    field<&PersonalUpload::trailer, json::Base64Bytes>("trailer"), field<&PersonalUpload::rules>("rules"));

// Describes a partial change: a member that isn't set is left out of the written body, which keeps
// "not mentioned" distinct from a given value. revoke has no Omit::when_absent, so its key is
// written even when the others are left out. When reading, any of the keys may be missing. A new
// setting should follow the omitting form, or each update would carry it.
constexpr auto update_file_request = json::record<UpdateFileRequest>(
    "struct UpdateFileRequest", UnknownKeys::refuse,
    defaulted_field<&UpdateFileRequest::require_approval>("require_approval", Omit::when_absent),
    defaulted_field<&UpdateFileRequest::one_time>("one_time", Omit::when_absent),
    defaulted_field<&UpdateFileRequest::expires_at>("expires_at", Omit::when_absent),
    defaulted_field<&UpdateFileRequest::view_only>("view_only", Omit::when_absent),
    defaulted_field<&UpdateFileRequest::allow_share_requests>("allow_share_requests", Omit::when_absent),
    defaulted_field<&UpdateFileRequest::revoke>("revoke"),
    defaulted_field<&UpdateFileRequest::revoke_recipients>("revoke_recipients", Omit::when_absent));

}  // namespace

// As with the other wire structs, each overload must stay in this namespace to be found through
// its Tag argument.
json::RecordDescriptor<FileRules> describe(json::Tag<FileRules>) { return file_rules; }
json::RecordDescriptor<RecipientStatus> describe(json::Tag<RecipientStatus>) { return recipient_status; }
json::RecordDescriptor<ReceivedFile> describe(json::Tag<ReceivedFile>) { return received_file; }
json::RecordDescriptor<FileStatus> describe(json::Tag<FileStatus>) { return file_status; }
json::RecordDescriptor<History> describe(json::Tag<History>) { return history; }
json::RecordDescriptor<PersonalUpload> describe(json::Tag<PersonalUpload>) { return personal_upload; }
json::RecordDescriptor<UpdateFileRequest> describe(json::Tag<UpdateFileRequest>) { return update_file_request; }

}  // namespace tuq::protocol::wire
