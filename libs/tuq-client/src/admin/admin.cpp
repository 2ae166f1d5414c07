/*
 * Reads an organisation's overview and audit log, stores its public keys, and asks a key agent for
 * its keys. The organisation calls first build the admin path from the configured id, then send a
 * request with the caller's bearer token and decode the reply into a record. The key agent call
 * has its own base URL and carries no token.
 */
#include "tuq/client/admin/admin.hpp"

#include "tuq/protocol/url.hpp"
#include "tuq/protocol/wire/decode.hpp"
#include "tuq/protocol/wire/text.hpp"

namespace tuq::client {
namespace {

namespace wire = protocol::wire;

// The return type is taken from what fetch_record yields for this decoder, so each caller gets its
// own record type without naming it. decode is passed as an lvalue both there and in the call,
// which keeps the two types the same.
template <class Decode>
auto request(const protocol::HttpClient& http, std::string_view base_url,
             const protocol::ServiceRequest& service_request, Decode&& decode)
    -> std::expected<typename decltype(protocol::fetch_record(http, base_url, service_request, decode))::value_type,
                     ClientError> {
  auto record = protocol::fetch_record(http, base_url, service_request, decode);
  if (!record) return std::unexpected(client_error_from_service(std::move(record.error())));
  return std::move(*record);
}

// An organisation id that cannot form a path fails here, before a request exists.
std::expected<std::string, ClientError> admin_prefix(const ServiceClient& client) {
  auto prefix = protocol::admin_org_path(client.config.org_id);
  if (!prefix) return std::unexpected(client_error_from_service(std::move(prefix.error())));
  return std::move(*prefix);
}

}  // namespace

std::expected<wire::OrgOverview, ClientError> fetch_org_overview(const ServiceClient& client, std::string_view token) {
  auto prefix = admin_prefix(client);
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  const protocol::ServiceRequest get{
      .method = protocol::HttpMethod::Get, .path = *prefix, .headers = {protocol::bearer_header(token)}, .body = {}};
  return request(client.http, client.config.service_url, get, wire::decode_org_overview);
}

std::expected<wire::AuditPage, ClientError> fetch_audit_page(const ServiceClient& client, std::string_view token,
                                                             const AuditQuery& query) {
  auto prefix = admin_prefix(client);
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  // The query travels inside the path field, after a "?" that is added whatever the query holds.
  const protocol::ServiceRequest get{.method = protocol::HttpMethod::Get,
                                     .path = *prefix + "/audit?" + wire::audit_query_text(query),
                                     .headers = {protocol::bearer_header(token)},
                                     .body = {}};
  return request(client.http, client.config.service_url, get, wire::decode_audit_page);
}

// Uses the stored session token in place of one from the caller. Without a token no request is
// made, and the local token outlives the call that borrows it.
std::expected<wire::AuditPage, ClientError> audit_page_signed_in(const ServiceClient& client, const AuditQuery& query) {
  auto token = load_session_token(client);
  if (!token) return std::unexpected(std::move(token.error()));
  return fetch_audit_page(client, *token, query);
}

std::expected<wire::KeyEntry, ClientError> put_org_key(const ServiceClient& client, std::string_view token,
                                                       crypto::KeyKind kind, crypto::ByteView public_key,
                                                       wire::KeyStatus status) {
  auto prefix = admin_prefix(client);
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  // The request record owns its bytes, so the key is copied out of the view. The text written from
  // it must live until the request returns, because the service request below only views it.
  const auto body = wire::write_body(wire::PutKeyRequest{
      .kind = kind, .public_key = crypto::Bytes(public_key.begin(), public_key.end()), .status = status});
  if (!body) return std::unexpected(request_not_written(body.error()));
  const protocol::ServiceRequest put{.method = protocol::HttpMethod::Put,
                                     .path = *prefix + "/keys",
                                     .headers = {protocol::bearer_header(token)},
                                     .body = crypto::as_bytes(*body)};
  return request(client.http, client.config.service_url, put, wire::decode_key_entry);
}

// Takes a bare HTTP client and URL because no organisation or session is involved. The empty
// headers mean that no bearer token goes to the agent.
std::expected<wire::AgentKeys, ClientError> fetch_agent_keys(const protocol::HttpClient& http,
                                                             std::string_view key_agent_url) {
  const protocol::ServiceRequest get{
      .method = protocol::HttpMethod::Get, .path = "/v1/agent/keys", .headers = {}, .body = {}};
  return request(http, key_agent_url, get, wire::decode_agent_keys);
}

}  // namespace tuq::client
