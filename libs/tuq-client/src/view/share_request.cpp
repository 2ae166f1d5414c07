/*
 * Builds the request path for one artifact, a fixed prefix followed by its 16 id bytes as 32 hex
 * digits, and sends a signed request without a body, decoding the reply as a share status.
 */
#include "tuq/client/view/share_request.hpp"

#include "tuq/json/codec.hpp"
#include "tuq/protocol/wire/decode.hpp"

namespace tuq::client {

std::string share_request_path(const std::array<std::uint8_t, 16>& artifact_id) {
  return "/v1/personal/share/" + crypto::to_hex(artifact_id);
}

std::expected<protocol::wire::ShareStatus, ClientError> send_share_request(const ServiceClient& client,
                                                                           HttpMethod method, std::string path) {
  return signed_personal_request(client, method, std::move(path), std::nullopt, protocol::wire::decode_share_status);
}

}  // namespace tuq::client
