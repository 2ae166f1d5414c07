#pragma once

// The answers of the commands, written as compact JSON with every key in the
// order of its record and an absent value as null. Service records reach the
// interface under their wire names; list entries add the file name this
// computer knows for the entry's file after the record's own members.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tuq/app/local_names.hpp"
#include "tuq/app/prefs.hpp"
#include "tuq/client/send/personal_send.hpp"
#include "tuq/client/send/recipients.hpp"
#include "tuq/client/send/seal.hpp"
#include "tuq/client/service/service.hpp"
#include "tuq/client/setup/setup.hpp"
#include "tuq/json/record.hpp"
#include "tuq/oidc/accept.hpp"
#include "tuq/protocol/wire/account.hpp"
#include "tuq/protocol/wire/audit.hpp"
#include "tuq/protocol/wire/files.hpp"
#include "tuq/protocol/wire/org.hpp"
#include "tuq/protocol/wire/service.hpp"

namespace tuq::client {
json::RecordDescriptor<AccountInfo> describe(json::Tag<AccountInfo>);
json::RecordDescriptor<SealResult> describe(json::Tag<SealResult>);
json::RecordDescriptor<PersonalSendOutcome> describe(json::Tag<PersonalSendOutcome>);
// The six members the interface sees; the configuration stays behind.
json::RecordDescriptor<ServiceSummary> describe(json::Tag<ServiceSummary>);
}  // namespace tuq::client

namespace tuq::app {

using client::AccountInfo;
using client::DirectoryEntry;
using client::PersonalSendOutcome;
using client::SealResult;
using client::ServiceSummary;
using oidc::SignInClaims;
using protocol::wire::AccountName;
using protocol::wire::ApprovalRequest;
using protocol::wire::AuditEntry;
using protocol::wire::AuditPage;
using protocol::wire::EmailCodeResponse;
using protocol::wire::FileRules;
using protocol::wire::FileStatus;
using protocol::wire::KeyEntry;
using protocol::wire::OrgOverview;
using protocol::wire::ReceivedFile;
using protocol::wire::ShareState;

// ---- organisation setup and files ----

struct RecipientInfo {
  std::string org_id;
  std::string display_name;
  std::string domain;
  bool can_receive = false;
  friend bool operator==(const RecipientInfo&, const RecipientInfo&) = default;
};

struct FileInfo {
  std::string artifact_id;
  std::string sender_org;
  std::string sender_name;
  std::string recipient_org;
  std::vector<std::string> recipients;
  std::string my_org;
  bool for_you = false;
  bool expired = false;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> expires_at;
  std::string policy;
  std::string service_id;
  std::string protection;
  bool post_quantum = false;
  std::uint16_t suite_id = 0;
  bool view_only = false;
  // A file not for this computer only: what its addressee is ("person" or
  // "organization") and a person's e-mail address or an organisation's name
  // when the registry says.
  std::optional<std::string> recipient_kind = {};
  std::optional<std::string> recipient_name = {};
  friend bool operator==(const FileInfo&, const FileInfo&) = default;
};

// An entry of an opened folder placed under another name than the sender's:
// `sent` shows what the sender's name held ("a\u{200b}b.txt", quoted),
// `placed` is the name it has now, both as paths inside the folder.
struct RenamedName {
  std::string sent;
  std::string placed;
  friend bool operator==(const RenamedName&, const RenamedName&) = default;
};

struct OpenedItem {
  std::filesystem::path path;
  std::string name;
  bool is_folder = false;
  std::uint64_t size = 0;
  std::string sender_org;
  std::string artifact_id;
  std::optional<std::string> classification;
  std::optional<std::string> description;
  bool can_open = false;
  // Written only for a folder some of whose names were changed.
  std::optional<std::vector<RenamedName>> renamed;
  friend bool operator==(const OpenedItem&, const OpenedItem&) = default;
};

// ---- personal accounts, administration, sign-in ----

struct PasswordStrength {
  std::uint8_t score = 0;
  bool ok = false;
  std::vector<std::string> feedback;
  friend bool operator==(const PasswordStrength&, const PasswordStrength&) = default;
};

struct AgentCheck {
  std::string url;
  bool reachable = false;
  std::optional<std::string> error;
  std::vector<std::string> key_ids;
  friend bool operator==(const AgentCheck&, const AgentCheck&) = default;
};

struct AdminStatus {
  OrgOverview org;
  std::optional<AgentCheck> agent;
  std::optional<std::string> this_computer_key;
  std::optional<std::string> signing_key_problem;
  std::optional<ExportedKemKey> pending_encryption_key;
};

struct ProviderInfo {
  std::string name;
  std::string issuer;
  friend bool operator==(const ProviderInfo&, const ProviderInfo&) = default;
};

struct PersonalSetupInfo {
  std::string service_url;
  bool dev = false;
  std::vector<ProviderInfo> providers;
  friend bool operator==(const PersonalSetupInfo&, const PersonalSetupInfo&) = default;
};

// A service record with the name this computer knows its file by, written
// as one flat object: the record's members, then "file_name".
template <class R>
struct WithFileName {
  R record;
  std::optional<std::string> file_name;
  friend bool operator==(const WithFileName&, const WithFileName&) = default;
};

using RequestEntry = WithFileName<ApprovalRequest>;
using SentFileEntry = WithFileName<FileStatus>;
using ReceivedFileEntry = WithFileName<ReceivedFile>;

struct HistoryResult {
  std::vector<SentFileEntry> sent;
  std::vector<ReceivedFileEntry> received;
  friend bool operator==(const HistoryResult&, const HistoryResult&) = default;
};

json::RecordDescriptor<RecipientInfo> describe(json::Tag<RecipientInfo>);
json::RecordDescriptor<FileInfo> describe(json::Tag<FileInfo>);
json::RecordDescriptor<RenamedName> describe(json::Tag<RenamedName>);
json::RecordDescriptor<OpenedItem> describe(json::Tag<OpenedItem>);
json::RecordDescriptor<PasswordStrength> describe(json::Tag<PasswordStrength>);
json::RecordDescriptor<AgentCheck> describe(json::Tag<AgentCheck>);
json::RecordDescriptor<AdminStatus> describe(json::Tag<AdminStatus>);
json::RecordDescriptor<ProviderInfo> describe(json::Tag<ProviderInfo>);
json::RecordDescriptor<PersonalSetupInfo> describe(json::Tag<PersonalSetupInfo>);
json::RecordDescriptor<HistoryResult> describe(json::Tag<HistoryResult>);

// Each record with the name recorded for its artifact id (null when none),
// in the service's order.
std::vector<RequestEntry> with_file_names(const LocalNames& names, std::vector<ApprovalRequest> records);
std::vector<SentFileEntry> with_file_names(const LocalNames& names, std::vector<FileStatus> records);
std::vector<ReceivedFileEntry> with_file_names(const LocalNames& names, std::vector<ReceivedFile> records);

// The key agent's answer about its keys, against this organisation.
AgentCheck agent_check(std::string url, const std::expected<protocol::wire::AgentKeys, std::string>& keys,
                       std::string_view org_id);

// A command's answer: the record's JSON, or null when there is nothing to
// offer; the only failure is a path that is not UTF-8.
template <class T>
json::Result<std::string> write_answer(const T& record) {
  return json::encode(record);
}
template <class T>
json::Result<std::string> write_answer(const std::optional<T>& record) {
  if (!record) return std::string("null");
  return json::encode(*record);
}

}  // namespace tuq::app

namespace tuq::json {

template <class R>
struct FileNameEntryCodec {
  // The entry's own member taken out, the rest read as the record.
  static Result<void> read(Reader& reader, app::WithFileName<R>& out) {
    auto value = read_value(reader);
    if (!value) return std::unexpected(std::move(value.error()));
    Object* members = value->as_object();
    if (!members) return std::unexpected(custom_error("invalid type: expected an object"));
    out.file_name.reset();
    for (auto member = members->begin(); member != members->end(); ++member) {
      if (member->key != "file_name") continue;
      if (const std::string* name = member->value.as_string())
        out.file_name = *name;
      else if (!member->value.is_null())
        return std::unexpected(custom_error("invalid type: expected a string"));
      members->erase(member);
      break;
    }
    auto record = from_value<R>(*value);
    if (!record) return std::unexpected(std::move(record.error()));
    out.record = std::move(*record);
    return {};
  }
  static void write(Writer& writer, const app::WithFileName<R>& entry) {
    writer.begin_object();
    json::write_members(writer, entry.record);
    writer.key("file_name");
    Optional<Text>::write(writer, entry.file_name);
    writer.end_object();
  }
};

template <class R>
struct DefaultCodec<app::WithFileName<R>> {
  using type = FileNameEntryCodec<R>;
};

}  // namespace tuq::json
