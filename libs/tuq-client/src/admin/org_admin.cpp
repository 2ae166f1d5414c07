/*
 * Changes an organisation's settings, admins, keys and policies with an admin's bearer token. Most
 * calls pass a path suffix and an optional body to one of two helpers: change, which keeps nothing
 * of the reply, or fetch, which decodes it into a record. Both go through send, which builds the
 * path and makes the exchange. Registering a key takes its own route, because its caller must
 * learn whether a failed attempt can have left the key registered.
 */
#include "tuq/client/admin/org_admin.hpp"

#include <optional>

#include "tuq/protocol/http_client.hpp"
#include "tuq/protocol/url.hpp"
#include "tuq/protocol/wire/decode.hpp"

namespace tuq::client {
namespace {

namespace wire = protocol::wire;

// The suffix is added as it stands, so a caller that puts a name into it must encode the name
// first. An empty suffix addresses the organisation itself.
std::expected<std::string, ClientError> admin_path(const ServiceClient& client, std::string_view suffix) {
  auto prefix = protocol::admin_org_path(client.config.org_id);
  if (!prefix) return std::unexpected(client_error_from_service(std::move(prefix.error())));
  return *prefix + std::string(suffix);
}

// A body the writer could not write is no request at all.
using Body = std::optional<json::Result<std::string>>;

// A body has three states: absent, failed to write, or written text. A failed one ends the call
// before the path is built, so callers can pass the writer's result straight in without checking
// it.
std::expected<protocol::HttpReply, ClientError> send(const ServiceClient& client, std::string_view token,
                                                     protocol::HttpMethod method, std::string_view suffix,
                                                     const Body& body) {
  if (body && !*body) return std::unexpected(request_not_written(body->error()));
  auto path = admin_path(client, suffix);
  if (!path) return std::unexpected(std::move(path.error()));
  protocol::ServiceRequest request{
      .method = method, .path = std::move(*path), .headers = {protocol::bearer_header(token)}, .body = std::nullopt};
  // The first star opens the optional and the second the writer's result, both known to hold a
  // value by now. The request views the caller's text, which lives until the whole call is over,
  // even when it is a temporary.
  if (body) request.body = crypto::as_bytes(**body);
  auto reply = protocol::send_service_request(client.http, client.config.service_url, request);
  if (!reply) return std::unexpected(client_error_from_service(std::move(reply.error())));
  return std::move(*reply);
}

// A change whose reply is only checked to be one JSON value.
std::expected<void, ClientError> change(const ServiceClient& client, std::string_view token,
                                        protocol::HttpMethod method, std::string_view suffix, const Body& body) {
  auto reply = send(client, token, method, suffix, body);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (auto read = protocol::read_any_json(*reply); !read)
    return std::unexpected(client_error_from_service(std::move(read.error())));
  return {};
}

// The return type follows from what read_response gives for this decoder, with declval standing
// for a reply that is never made. Failures of the exchange and of the decoding both reach the
// caller as a ClientError.
template <class Decode>
auto fetch(const ServiceClient& client, std::string_view token, protocol::HttpMethod method, std::string_view suffix,
           const Body& body, Decode&& decode)
    -> std::expected<typename decltype(protocol::read_response(std::declval<const protocol::HttpReply&>(),
                                                               decode))::value_type,
                     ClientError> {
  auto reply = send(client, token, method, suffix, body);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto record = protocol::read_response(*reply, decode);
  if (!record) return std::unexpected(client_error_from_service(std::move(record.error())));
  return std::move(*record);
}

}  // namespace

// In a failure, not_registered is true only when the key is taken not to have been stored. False
// means that this cannot be ruled out, not that the key is there. Failures before the send set it
// to true.
std::expected<wire::KeyEntry, KeyRegistrationFailure> register_org_key(const ServiceClient& client,
                                                                       std::string_view token, crypto::KeyKind kind,
                                                                       crypto::ByteView public_key,
                                                                       wire::KeyStatus status) {
  auto path = admin_path(client, "/keys");
  if (!path) return std::unexpected(KeyRegistrationFailure{.error = std::move(path.error()), .not_registered = true});
  const auto body = wire::write_body(wire::PutKeyRequest{
      .kind = kind, .public_key = crypto::Bytes(public_key.begin(), public_key.end()), .status = status});
  if (!body)
    return std::unexpected(KeyRegistrationFailure{.error = request_not_written(body.error()), .not_registered = true});
  const protocol::ServiceRequest put{.method = protocol::HttpMethod::Put,
                                     .path = std::move(*path),
                                     .headers = {protocol::bearer_header(token)},
                                     .body = crypto::as_bytes(*body)};
  // The URL is checked before anything is sent: such a failure left nothing registered.
  if (auto url = protocol::service_request_url(client.config.service_url, put.path, client.http.dev()); !url)
    return std::unexpected(
        KeyRegistrationFailure{.error = client_error_from_service(std::move(url.error())), .not_registered = true});
  // Once the send has begun, a failure may mean that only the reply was lost after the service had
  // stored the key. That is why not_registered is false here.
  auto reply = protocol::send_service_request(client.http, client.config.service_url, put);
  if (!reply)
    return std::unexpected(
        KeyRegistrationFailure{.error = client_error_from_service(std::move(reply.error())), .not_registered = false});
  auto entry = protocol::read_response(*reply, wire::decode_key_entry);
  if (!entry) {
    // A status from 400 to 499 means the service turned the request down, so a 403 gives true. A
    // 503, or a 200 whose body does not decode, gives false, since the key may have been stored.
    const bool refused = reply->status >= 400 && reply->status <= 499;
    return std::unexpected(KeyRegistrationFailure{.error = client_error_from_service(std::move(entry.error())),
                                                  .not_registered = refused});
  }
  return std::move(*entry);
}

std::expected<void, ClientError> update_org_settings(const ServiceClient& client, std::string_view token,
                                                     const wire::OrgSettingsForm& update) {
  // The empty suffix sends the PATCH to the organisation's own path.
  return change(client, token, protocol::HttpMethod::Patch, "", wire::write_body(update));
}

std::expected<void, ClientError> add_org_admin(const ServiceClient& client, std::string_view token,
                                               std::string_view subject) {
  // The subject goes into the JSON body here, so it needs no path encoding, unlike in
  // remove_org_admin.
  return change(client, token, protocol::HttpMethod::Post, "/admins",
                wire::write_body(wire::AddAdminRequest{std::string(subject)}));
}

std::expected<void, ClientError> remove_org_admin(const ServiceClient& client, std::string_view token,
                                                  std::string_view subject) {
  // The subject is one path segment, and an unencoded slash in it would start another. The joined
  // string is a temporary that lives until change returns, so passing it as a view is sound.
  return change(client, token, protocol::HttpMethod::Delete, "/admins/" + protocol::encode_path_segment(subject),
                std::nullopt);
}

std::expected<wire::Policies, ClientError> fetch_policies(const ServiceClient& client, std::string_view token) {
  return fetch(client, token, protocol::HttpMethod::Get, "/policies", std::nullopt, wire::decode_policies);
}

// The encoded name picks the policy and the body carries its content. The result is the policy
// decoded from the reply, not the argument handed back.
std::expected<wire::Policy, ClientError> put_policy(const ServiceClient& client, std::string_view token,
                                                    std::string_view name, const wire::Policy& policy) {
  return fetch(client, token, protocol::HttpMethod::Put, "/policies/" + protocol::encode_path_segment(name),
               wire::write_body(policy), wire::decode_policy);
}

std::expected<void, ClientError> delete_policy(const ServiceClient& client, std::string_view token,
                                               std::string_view name) {
  // No body is sent: the encoded name alone says which policy to delete.
  return change(client, token, protocol::HttpMethod::Delete, "/policies/" + protocol::encode_path_segment(name),
                std::nullopt);
}

}  // namespace tuq::client
