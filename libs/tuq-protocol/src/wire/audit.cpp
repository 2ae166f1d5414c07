/*
 * Maps audit entries, audit pages and policies to JSON and builds the query text for asking for a
 * page of the audit log. The two audit tables skip unknown keys, while the policy table refuses
 * them, so a misspelt policy rule is an error and not a rule silently dropped.
 */
#include "tuq/protocol/wire/audit.hpp"

#include "tuq/protocol/wire/text.hpp"

namespace tuq::protocol::wire {

namespace {

using json::defaulted_field;
using json::field;
using json::optional_field;
using json::UnknownKeys;

// artifact_id and hash name no hex codec, so they are handled by their member types alone.
constexpr auto audit_entry = json::record<AuditEntry>(
    "struct AuditEntry", UnknownKeys::skip, field<&AuditEntry::seq>("seq"),
    field<&AuditEntry::at, json::UnixTime>("at"), field<&AuditEntry::event>("event"),
    optional_field<&AuditEntry::subject>("subject"), optional_field<&AuditEntry::artifact_id>("artifact_id"),
    optional_field<&AuditEntry::txn>("txn"), optional_field<&AuditEntry::reason>("reason"),
    field<&AuditEntry::hash>("hash"));

constexpr auto audit_page =
    json::record<AuditPage>("struct AuditPage", UnknownKeys::skip, field<&AuditPage::entries>("entries"),
                            field<&AuditPage::chain_valid>("chain_valid"));

// Every member may be missing (lists empty, numbers absent); a null list is
// still refused by the list reader.
constexpr auto policy = json::record<Policy>(
    "struct Policy", UnknownKeys::refuse, defaulted_field<&Policy::allow_users>("allow_users"),
    defaulted_field<&Policy::allow_groups>("allow_groups"), defaulted_field<&Policy::require_acr>("require_acr"),
    defaulted_field<&Policy::max_age_secs>("max_age_secs"), defaulted_field<&Policy::not_before>("not_before"),
    defaulted_field<&Policy::not_after>("not_after"));

}  // namespace

json::RecordDescriptor<AuditEntry> describe(json::Tag<AuditEntry>) { return audit_entry; }
json::RecordDescriptor<AuditPage> describe(json::Tag<AuditPage>) { return audit_page; }
json::RecordDescriptor<Policy> describe(json::Tag<Policy>) { return policy; }

// Only limit is unconditional. before_seq is tested for presence, not value, so 0 is still sent;
// an empty event counts as no filter. The event is encoded so that a character such as & can't
// start another parameter. With limit 50, before_seq 120 and event "open" the result is
// "limit=50&before_seq=120&event=open", without a leading question mark.
std::string audit_query_text(const AuditQuery& query) {
  std::string text = "limit=" + std::to_string(query.limit);
  if (query.before_seq) text += "&before_seq=" + std::to_string(*query.before_seq);
  if (query.event && !query.event->empty()) text += "&event=" + form_urlencode(*query.event);
  return text;
}

}  // namespace tuq::protocol::wire
