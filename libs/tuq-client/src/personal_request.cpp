/*
 * Sends requests signed with this device's personal keys and turns service failures into
 * ClientError. Control runs down one chain: the unread and any-JSON helpers call
 * send_personal_request, which loads the signer and hands it to send_personal_request_as. That
 * last step returns the reply as it came, so judging its body is left to the caller.
 */
#include "tuq/client/personal_request.hpp"

#include "tuq/client/device_keys.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/protocol/signed_request.hpp"

namespace tuq::client {

std::expected<protocol::HttpReply, ClientError> send_personal_request(const ServiceClient& client, HttpMethod method,
                                                                      std::string path,
                                                                      std::optional<crypto::ByteView> body) {
  // The signer lives until this function returns: both keys are wiped then,
  // on every path.
  auto signer = load_personal_signer(client);
  if (!signer) return std::unexpected(std::move(signer.error()));
  return send_personal_request_as(client, *signer, method, std::move(path), body);
}

// For a caller that already holds the keys, as the directory lookup does: nothing is loaded here,
// and the signer is only borrowed for the call.
std::expected<protocol::HttpReply, ClientError> send_personal_request_as(const ServiceClient& client,
                                                                         const PersonalKeys& signer, HttpMethod method,
                                                                         std::string path,
                                                                         std::optional<crypto::ByteView> body) {
  auto reply = protocol::send_signed_request(client.http, client.config.service_url, signer.signing, signer.account,
                                             method, std::move(path), body);
  if (!reply) return std::unexpected(client_error_from_service(std::move(reply.error())));
  return std::move(*reply);
}

std::expected<void, ClientError> signed_personal_request_unread(const ServiceClient& client, HttpMethod method,
                                                                std::string path,
                                                                std::optional<crypto::ByteView> body) {
  auto reply = send_personal_request(client, method, std::move(path), body);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // A reply having arrived doesn't mean the service agreed; the body is asked for only to learn
  // that, and its content is dropped.
  if (auto read = protocol::success_body(*reply); !read)
    return std::unexpected(client_error_from_service(std::move(read.error())));
  return {};
}

std::expected<void, ClientError> signed_personal_request_any_json(const ServiceClient& client, HttpMethod method,
                                                                  std::string path,
                                                                  std::optional<crypto::ByteView> body) {
  auto reply = send_personal_request(client, method, std::move(path), body);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Unlike the unread form, this one needs a body that reads as JSON, of whatever shape; the value
  // is dropped.
  if (auto read = protocol::read_any_json(*reply); !read)
    return std::unexpected(client_error_from_service(std::move(read.error())));
  return {};
}

std::string_view request_answer_name(RequestAnswer answer) noexcept {
  // Every value other than approve becomes decline, so an answer added to the enum would be sent
  // as a refusal until it gets its own case here.
  return answer == RequestAnswer::approve ? "approve" : "decline";
}

std::expected<protocol::wire::ApprovalRequest, ClientError> answer_access_request(const ServiceClient& client,
                                                                                   std::string_view request_id,
                                                                                   RequestAnswer answer) {
  auto id = parse_hex_id(request_id);
  if (!id) return std::unexpected(std::move(id.error()));
  // The ID is parsed first and written back from its bytes, so the path holds hex digits alone and
  // typed text such as a slash can't reach it.
  std::string path = "/v1/me/requests/" + json::hex_encode(*id) + "/" + std::string(request_answer_name(answer));
  return signed_personal_request(client, HttpMethod::Post, std::move(path), std::nullopt,
                                 protocol::wire::decode_approval_request);
}

}  // namespace tuq::client
