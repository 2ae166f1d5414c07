/*
 * Revokes one artifact for the organisation and returns its id in hex. The target is resolved
 * first, then the user's presence is confirmed, and only then is the session token loaded and the
 * request posted. A failure at one step stops the later ones.
 */
#include "tuq/client/admin/revoke.hpp"

#include "tuq/client/open/file_status.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/json/text.hpp"
#include "tuq/protocol/url.hpp"

namespace tuq::client {

std::expected<std::string, ClientError> revoke_artifact(const ServiceClient& client, std::string_view target) {
  auto id = resolve_artifact_id(json::trim_white_space(target));
  if (!id) return std::unexpected(std::move(id.error()));
  const std::string artifact_id = crypto::to_hex(*id);

  // The target is already resolved here, so the user is not asked to confirm a revocation of
  // something that cannot be identified.
  if (auto present = require_presence(client.presence_lock, presence_reasons::revoke_file).get(); !present)
    return std::unexpected(std::move(present.error()));
  auto token = load_session_token(client);
  if (!token) return std::unexpected(std::move(token.error()));

  auto prefix = protocol::admin_org_path(client.config.org_id);
  if (!prefix) return std::unexpected(client_error_from_service(std::move(prefix.error())));
  // The POST carries the four characters of a JSON null, which is not the same as sending no body.
  static constexpr std::string_view null_body = "null";
  const protocol::ServiceRequest post{.method = protocol::HttpMethod::Post,
                                      .path = *prefix + "/artifacts/" + artifact_id + "/revoke",
                                      .headers = {protocol::bearer_header(*token)},
                                      .body = crypto::as_bytes(null_body)};
  auto reply = protocol::send_service_request(client.http, client.config.service_url, post);
  if (!reply) return std::unexpected(client_error_from_service(std::move(reply.error())));
  if (auto read = protocol::read_any_json(*reply); !read)
    return std::unexpected(client_error_from_service(std::move(read.error())));
  return artifact_id;
}

}  // namespace tuq::client
