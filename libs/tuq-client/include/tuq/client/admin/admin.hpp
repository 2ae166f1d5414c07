#pragma once

// The administrators' requests: the organisation overview, the audit trail
// and key registration at the service (with the signed-in administrator's ID
// token as bearer token), and the keys the organisation's own key agent holds
// (no token at all).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tuq/client/client_error.hpp"
#include "tuq/client/service/service.hpp"
#include "tuq/crypto/bytes.hpp"
#include "tuq/crypto/suite.hpp"
#include "tuq/protocol/http_client.hpp"
#include "tuq/protocol/wire/audit.hpp"
#include "tuq/protocol/wire/org.hpp"
#include "tuq/protocol/wire/service.hpp"

namespace tuq::client {

// The limit is sent as it is (callers bound it), as is any before_seq; the
// query's text is the wire's own (protocol::wire::audit_query_text).
using AuditQuery = protocol::wire::AuditQuery;

std::expected<protocol::wire::OrgOverview, ClientError> fetch_org_overview(const ServiceClient& client,
                                                                           std::string_view token);
std::expected<protocol::wire::AuditPage, ClientError> fetch_audit_page(const ServiceClient& client,
                                                                       std::string_view token, const AuditQuery& query);
// With the stored session's token; NotLoggedIn, and nothing sent, without one.
std::expected<protocol::wire::AuditPage, ClientError> audit_page_signed_in(const ServiceClient& client,
                                                                           const AuditQuery& query);
std::expected<protocol::wire::KeyEntry, ClientError> put_org_key(const ServiceClient& client, std::string_view token,
                                                                 crypto::KeyKind kind, crypto::ByteView public_key,
                                                                 protocol::wire::KeyStatus status);
std::expected<protocol::wire::AgentKeys, ClientError> fetch_agent_keys(const protocol::HttpClient& http,
                                                                       std::string_view key_agent_url);

}  // namespace tuq::client
