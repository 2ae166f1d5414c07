#pragma once

// The audit trail and the organisation's named access policies. Audit texts
// are the service's data: to be shown as text, never as markup.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tuq/json/record.hpp"

namespace tuq::protocol::wire {

struct AuditEntry {
  std::int64_t seq = 0;
  std::int64_t at = 0;
  std::string event;
  std::optional<std::string> subject;
  std::optional<std::string> artifact_id;  // as the service writes it
  std::optional<std::string> txn;
  std::optional<std::string> reason;
  std::string hash;
  friend bool operator==(const AuditEntry&, const AuditEntry&) = default;
};

struct AuditPage {
  std::vector<AuditEntry> entries;  // newest first
  bool chain_valid = false;
  friend bool operator==(const AuditPage&, const AuditPage&) = default;
};

// One page of the trail: at most `limit` entries, below `before_seq` when
// given, of one event when `event` is given and not empty.
struct AuditQuery {
  std::uint32_t limit = 0;
  std::optional<std::int64_t> before_seq;
  std::optional<std::string> event;
};

// The query text, without the question mark: "limit=200&before_seq=42&event=x".
std::string audit_query_text(const AuditQuery& query);

struct Policy {
  std::vector<std::string> allow_users;
  std::vector<std::string> allow_groups;
  std::vector<std::string> require_acr;
  std::optional<std::int64_t> max_age_secs;
  std::optional<std::int64_t> not_before;
  std::optional<std::int64_t> not_after;
  friend bool operator==(const Policy&, const Policy&) = default;
};

// Policies by name, in the byte order of the names.
using Policies = std::map<std::string, Policy>;

json::RecordDescriptor<AuditEntry> describe(json::Tag<AuditEntry>);
json::RecordDescriptor<AuditPage> describe(json::Tag<AuditPage>);
json::RecordDescriptor<Policy> describe(json::Tag<Policy>);

}  // namespace tuq::protocol::wire
