/*
 * Defines how the app's answers are turned into JSON and back, and puts together a few of them. A
 * constant record for each type ties its members to their JSON names, and a describe overload
 * hands that record to the codec, chosen by the Tag type. The functions at the end add local file
 * names to listed records and judge what a key agent answered; admin_overview uses the latter for
 * its status.
 */
#include "tuq/app/answer_records.hpp"

#include <array>

#include <fmt/format.h>

#include "tuq/app/path_text.hpp"
#include "tuq/json/codec.hpp"

namespace tuq::client {

namespace {

using json::field;
using json::optional_field;

// The quoted names are the JSON contract and are independent of the member names, so a member can
// be renamed without changing the JSON. Unknown keys are refused, so a key that is sent but not
// listed here makes reading fail. The same holds for the other records in this file.
constexpr auto account_info = json::record<AccountInfo>(
    "struct AccountInfo", json::UnknownKeys::refuse, field<&AccountInfo::account>("account"),
    field<&AccountInfo::email>("email"), field<&AccountInfo::provider>("provider"),
    field<&AccountInfo::issuer>("issuer"), optional_field<&AccountInfo::created_at>("created_at"),
    field<&AccountInfo::signing_key_id>("signing_key_id"), field<&AccountInfo::kem_key_id>("kem_key_id"),
    field<&AccountInfo::kem_public>("kem_public"));

// No field is declared optional, so a summary is expected to carry them all.
constexpr auto service_summary = json::record<ServiceSummary>(
    "struct ServiceSummary", json::UnknownKeys::refuse, field<&ServiceSummary::service_id>("service_id"),
    field<&ServiceSummary::service_url>("service_url"), field<&ServiceSummary::org_id>("org_id"),
    field<&ServiceSummary::org_display_name>("org_display_name"), field<&ServiceSummary::idp_issuer>("idp_issuer"),
    field<&ServiceSummary::can_receive>("can_receive"));

// The path names PathText as its converter instead of relying on the default for its type; the
// other records that hold a path do the same. Only expires_at is optional.
constexpr auto seal_result = json::record<SealResult>(
    "struct SealResult", json::UnknownKeys::refuse, field<&SealResult::path, app::PathText>("path"),
    field<&SealResult::artifact_id>("artifact_id"), field<&SealResult::sender_org>("sender_org"),
    field<&SealResult::recipient_org>("recipient_org"), field<&SealResult::service_id>("service_id"),
    field<&SealResult::policy>("policy"), optional_field<&SealResult::expires_at>("expires_at"),
    field<&SealResult::signing_key_id>("signing_key_id"), field<&SealResult::registered>("registered"),
    field<&SealResult::protection>("protection"));

// Unlike SealResult, this one lists its recipients and rules instead of naming a recipient
// organisation and a policy.
constexpr auto personal_send_outcome = json::record<PersonalSendOutcome>(
    "struct PersonalSendOutcome", json::UnknownKeys::refuse, field<&PersonalSendOutcome::path, app::PathText>("path"),
    field<&PersonalSendOutcome::artifact_id>("artifact_id"), field<&PersonalSendOutcome::recipients>("recipients"),
    field<&PersonalSendOutcome::rules>("rules"), optional_field<&PersonalSendOutcome::expires_at>("expires_at"),
    field<&PersonalSendOutcome::protection>("protection"));

}  // namespace

// These overloads must sit in tuq::client, the namespace of the types they describe: the codec
// finds them by argument-dependent lookup through the Tag's type argument. A record without such
// an overload stays out of the codec's reach.
json::RecordDescriptor<AccountInfo> describe(json::Tag<AccountInfo>) { return account_info; }
json::RecordDescriptor<SealResult> describe(json::Tag<SealResult>) { return seal_result; }
json::RecordDescriptor<PersonalSendOutcome> describe(json::Tag<PersonalSendOutcome>) { return personal_send_outcome; }
json::RecordDescriptor<ServiceSummary> describe(json::Tag<ServiceSummary>) { return service_summary; }

}  // namespace tuq::client

namespace tuq::app {

namespace {

using json::field;
using json::optional_field;
using json::UnknownKeys;

constexpr auto recipient_info = json::record<RecipientInfo>(
    "struct RecipientInfo", UnknownKeys::refuse, field<&RecipientInfo::org_id>("org_id"),
    field<&RecipientInfo::display_name>("display_name"), field<&RecipientInfo::domain>("domain"),
    field<&RecipientInfo::can_receive>("can_receive"));

// Two kinds of optional field are mixed here. The keys recipient_kind and recipient_name are left
// out of the JSON when they have no value, while expires_at is declared without that option.
constexpr auto file_info = json::record<FileInfo>(
    "struct FileInfo", UnknownKeys::refuse, field<&FileInfo::artifact_id>("artifact_id"),
    field<&FileInfo::sender_org>("sender_org"), field<&FileInfo::sender_name>("sender_name"),
    field<&FileInfo::recipient_org>("recipient_org"), field<&FileInfo::recipients>("recipients"),
    field<&FileInfo::my_org>("my_org"), field<&FileInfo::for_you>("for_you"), field<&FileInfo::expired>("expired"),
    field<&FileInfo::created_at>("created_at"), optional_field<&FileInfo::expires_at>("expires_at"),
    field<&FileInfo::policy>("policy"), field<&FileInfo::service_id>("service_id"),
    field<&FileInfo::protection>("protection"), field<&FileInfo::post_quantum>("post_quantum"),
    field<&FileInfo::suite_id>("suite_id"), field<&FileInfo::view_only>("view_only"),
    optional_field<&FileInfo::recipient_kind>("recipient_kind", json::Omit::when_absent),
    optional_field<&FileInfo::recipient_name>("recipient_name", json::Omit::when_absent));

constexpr auto renamed_name =
    json::record<RenamedName>("struct RenamedName", UnknownKeys::refuse, field<&RenamedName::sent>("sent"),
                              field<&RenamedName::placed>("placed"));

// The key renamed is left out when there is nothing to report, so its presence alone tells a
// reader that the item was placed under another name than the one sent.
constexpr auto opened_item = json::record<OpenedItem>(
    "struct OpenedItem", UnknownKeys::refuse, field<&OpenedItem::path, PathText>("path"),
    field<&OpenedItem::name>("name"), field<&OpenedItem::is_folder>("is_folder"), field<&OpenedItem::size>("size"),
    field<&OpenedItem::sender_org>("sender_org"), field<&OpenedItem::artifact_id>("artifact_id"),
    optional_field<&OpenedItem::classification>("classification"),
    optional_field<&OpenedItem::description>("description"), field<&OpenedItem::can_open>("can_open"),
    optional_field<&OpenedItem::renamed>("renamed", json::Omit::when_absent));

constexpr auto password_strength = json::record<PasswordStrength>(
    "struct PasswordStrength", UnknownKeys::refuse, field<&PasswordStrength::score>("score"),
    field<&PasswordStrength::ok>("ok"), field<&PasswordStrength::feedback>("feedback"));

// The suffix keeps this constant apart from the function agent_check further down, which would
// otherwise clash with it by name.
constexpr auto agent_check_record =
    json::record<AgentCheck>("struct AgentCheck", UnknownKeys::refuse, field<&AgentCheck::url>("url"),
                             field<&AgentCheck::reachable>("reachable"), optional_field<&AgentCheck::error>("error"),
                             field<&AgentCheck::key_ids>("key_ids"));

// admin_overview sets at most one of this_computer_key and signing_key_problem, and neither when
// the preferences hold no signing key. A missing agent means that the organisation has no key
// agent URL.
constexpr auto admin_status = json::record<AdminStatus>(
    "struct AdminStatus", UnknownKeys::refuse, field<&AdminStatus::org>("org"),
    optional_field<&AdminStatus::agent>("agent"), optional_field<&AdminStatus::this_computer_key>("this_computer_key"),
    optional_field<&AdminStatus::signing_key_problem>("signing_key_problem"),
    optional_field<&AdminStatus::pending_encryption_key>("pending_encryption_key"));

constexpr auto provider_info =
    json::record<ProviderInfo>("struct ProviderInfo", UnknownKeys::refuse, field<&ProviderInfo::name>("name"),
                               field<&ProviderInfo::issuer>("issuer"));

constexpr auto personal_setup_info = json::record<PersonalSetupInfo>(
    "struct PersonalSetupInfo", UnknownKeys::refuse, field<&PersonalSetupInfo::service_url>("service_url"),
    field<&PersonalSetupInfo::dev>("dev"), field<&PersonalSetupInfo::providers>("providers"));

constexpr auto history_result =
    json::record<HistoryResult>("struct HistoryResult", UnknownKeys::refuse, field<&HistoryResult::sent>("sent"),
                                field<&HistoryResult::received>("received"));

// Pairs each record with the file name this computer remembers for it. Order and number stay the
// same: a record without a known name is kept with an empty name instead of being dropped.
template <class R>
std::vector<WithFileName<R>> named_entries(const LocalNames& names, std::vector<R> records) {
  std::vector<WithFileName<R>> entries;
  entries.reserve(records.size());
  for (R& record : records) {
    // The name is looked up before the record is moved into the entry, because the lookup reads
    // the record's artifact id. Local names are looked up by the id's hex text, not by its raw
    // bytes.
    std::optional<std::string> name = local_name_for(names, crypto::to_hex(record.artifact_id));
    entries.push_back({std::move(record), std::move(name)});
  }
  return entries;
}

}  // namespace

// The types of tuq::app need their overloads in this namespace for the same lookup. A new answer
// type needs both a record above and a line here.
json::RecordDescriptor<RecipientInfo> describe(json::Tag<RecipientInfo>) { return recipient_info; }
json::RecordDescriptor<FileInfo> describe(json::Tag<FileInfo>) { return file_info; }
json::RecordDescriptor<RenamedName> describe(json::Tag<RenamedName>) { return renamed_name; }
json::RecordDescriptor<OpenedItem> describe(json::Tag<OpenedItem>) { return opened_item; }
json::RecordDescriptor<PasswordStrength> describe(json::Tag<PasswordStrength>) { return password_strength; }
json::RecordDescriptor<AgentCheck> describe(json::Tag<AgentCheck>) { return agent_check_record; }
json::RecordDescriptor<AdminStatus> describe(json::Tag<AdminStatus>) { return admin_status; }
json::RecordDescriptor<ProviderInfo> describe(json::Tag<ProviderInfo>) { return provider_info; }
json::RecordDescriptor<PersonalSetupInfo> describe(json::Tag<PersonalSetupInfo>) { return personal_setup_info; }
json::RecordDescriptor<HistoryResult> describe(json::Tag<HistoryResult>) { return history_result; }

// The template is hidden in the unnamed namespace, so other files reach it through these
// overloads, which are chosen by the record type. The records are taken by value and moved along,
// so a caller that no longer needs its list can move it in.
std::vector<RequestEntry> with_file_names(const LocalNames& names, std::vector<ApprovalRequest> records) {
  return named_entries(names, std::move(records));
}
std::vector<SentFileEntry> with_file_names(const LocalNames& names, std::vector<FileStatus> records) {
  return named_entries(names, std::move(records));
}
std::vector<ReceivedFileEntry> with_file_names(const LocalNames& names, std::vector<ReceivedFile> records) {
  return named_entries(names, std::move(records));
}

// Has three outcomes. A failed fetch gives its error and no key ids; an agent of another
// organisation gives an error together with its key ids; a matching agent gives the ids, no error
// and reachable set to true.
AgentCheck agent_check(std::string url, const std::expected<protocol::wire::AgentKeys, std::string>& keys,
                       std::string_view org_id) {
  AgentCheck check{.url = std::move(url), .reachable = false, .error = std::nullopt, .key_ids = {}};
  if (!keys) {
    check.error = keys.error();
    return check;
  }
  // The ids are collected before the organisation is compared, so they can be shown even when the
  // agent turns out to serve someone else.
  for (const protocol::wire::AgentKey& key : keys->keys) check.key_ids.push_back(crypto::to_hex(key.key_id));
  // An agent that answers for another organisation still counts as not reachable. With org_id
  // "acme" and an answer from "beta", the error reads "this key agent serves beta".
  if (keys->org_id != org_id) {
    check.error = fmt::format("this key agent serves {}", keys->org_id);
    return check;
  }
  check.reachable = true;
  return check;
}

}  // namespace tuq::app
