/*
 * Plain value records that the JSON layer reads and writes, with no checks of their own on how
 * fields relate. History is the root for reading: each sent file carries its rules and a list of
 * recipients, each received one a single state. FileRules is used both in FileStatus and in
 * PersonalUpload, so changing it changes both, while UpdateFileRequest repeats the five rules as
 * optionals and must be kept in step by hand.
 */
#pragma once

// A personal account's sent and received files, their rules and recipients,
// and the bodies that register a send and change a sent file.

#include <optional>
#include <string>
#include <vector>

#include "tuq/crypto/bytes.hpp"
#include "tuq/json/record.hpp"
#include "tuq/protocol/wire/enums.hpp"
#include "tuq/protocol/wire/service.hpp"

namespace tuq::protocol::wire {

struct FileRules {
  bool require_approval = false;
  bool one_time = false;
  std::optional<std::int64_t> expires_at{};
  bool view_only = false;
  bool allow_share_requests = false;
  friend bool operator==(const FileRules&, const FileRules&) = default;
};

struct RecipientStatus {
  std::string account;
  std::optional<std::string> email;
  RecipientState state = RecipientState::not_opened;
  std::optional<std::int64_t> requested_at;
  std::optional<std::int64_t> opened_at;
  friend bool operator==(const RecipientStatus&, const RecipientStatus&) = default;
};

struct ReceivedFile {
  Id artifact_id{};
  std::string sender;
  std::optional<std::string> sender_email;
  std::int64_t created_at = 0;
  RecipientState state = RecipientState::not_opened;
  std::optional<std::int64_t> requested_at;
  std::optional<std::int64_t> opened_at;
  bool view_only = false;
  friend bool operator==(const ReceivedFile&, const ReceivedFile&) = default;
};

struct FileStatus {
  Id artifact_id{};
  std::string sender;
  std::optional<std::string> sender_email;
  std::int64_t created_at = 0;
  // Held apart from rules.expires_at, as signed_view_only is from rules.view_only: the two values
  // can differ, so one must not stand in for the other.
  std::optional<std::int64_t> signed_expires_at;
  FileRules rules;
  bool signed_view_only = false;
  std::optional<std::int64_t> revoked_at;
  std::vector<RecipientStatus> recipients;
  friend bool operator==(const FileStatus&, const FileStatus&) = default;
};

struct History {
  std::vector<FileStatus> sent;
  std::vector<ReceivedFile> received;
  friend bool operator==(const History&, const History&) = default;
};

struct PersonalUpload {
  crypto::Bytes header_region;
  crypto::Bytes trailer;
  FileRules rules;
  friend bool operator==(const PersonalUpload&, const PersonalUpload&) = default;
};

// A rule without a value stays as it is, and is left out of the body; so is an
// empty list of recipients to revoke. Also the interface's update record.
struct UpdateFileRequest {
  // Engaged with false is a change and is written; only an empty optional leaves the rule alone.
  // Testing the optional itself therefore does not tell whether the rule is on.
  std::optional<bool> require_approval;
  std::optional<bool> one_time;
  // Empty already means unchanged, so it cannot also ask for an expiry to be removed.
  std::optional<std::int64_t> expires_at;
  std::optional<bool> view_only;
  std::optional<bool> allow_share_requests;
  bool revoke = false;
  std::vector<std::string> revoke_recipients;
  friend bool operator==(const UpdateFileRequest&, const UpdateFileRequest&) = default;
};

// The tag's type picks the overload, and argument-dependent lookup finds it through the record's
// namespace, so a new record needs its own overload here.
json::RecordDescriptor<FileRules> describe(json::Tag<FileRules>);
json::RecordDescriptor<RecipientStatus> describe(json::Tag<RecipientStatus>);
json::RecordDescriptor<ReceivedFile> describe(json::Tag<ReceivedFile>);
json::RecordDescriptor<FileStatus> describe(json::Tag<FileStatus>);
json::RecordDescriptor<History> describe(json::Tag<History>);
json::RecordDescriptor<PersonalUpload> describe(json::Tag<PersonalUpload>);
json::RecordDescriptor<UpdateFileRequest> describe(json::Tag<UpdateFileRequest>);

}  // namespace tuq::protocol::wire
