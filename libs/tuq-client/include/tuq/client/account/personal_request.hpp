#pragma once

// Requests a personal account makes in its own name. It holds no sign-in
// token: each request carries a signature of the device's signing key over the
// method, the path, the body and a fresh time and nonce. The device keys are
// loaded from the keychain for each request and wiped when it ends.
//
// No presence confirmation is asked here: a caller that needs one asks before.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "tuq/client/client_error.hpp"
#include "tuq/client/service/service.hpp"
#include "tuq/crypto/bytes.hpp"
#include "tuq/protocol/http_client.hpp"
#include "tuq/protocol/wire/account.hpp"
#include "tuq/protocol/wire/decode.hpp"

namespace tuq::client {

using protocol::HttpMethod;

// Loads the device identity (its failure is returned unchanged and nothing is
// sent), signs and sends the request. The body, when given, is the compact JSON
// that is both signed and sent; without one the signature covers the empty
// string and neither a body nor a content type is sent. Every failure of the
// exchange is already a ClientError; a reply that arrived is returned whatever
// its status, for one of the readers below.
std::expected<protocol::HttpReply, ClientError> send_personal_request(const ServiceClient& client, HttpMethod method,
                                                                      std::string path,
                                                                      std::optional<crypto::ByteView> body);

// The same with a device identity the caller loaded itself, for an operation
// that checks more between loading it and sending.
std::expected<protocol::HttpReply, ClientError> send_personal_request_as(const ServiceClient& client,
                                                                         const PersonalKeys& signer, HttpMethod method,
                                                                         std::string path,
                                                                         std::optional<crypto::ByteView> body);

// A refused signed request as a ClientError. A refusal "not authorized" is
// SignedOut when the account's registry record shows why: the service no
// longer knows the account, or this device's key is no longer an active key
// of it (the keys were reset on another computer); any other refusal is as
// client_error_from_service gives it.
ClientError personal_refusal(const ServiceClient& client, protocol::ProtocolError error);

// The reply as one record, read with a wire decoder (body text -> json::Result).
template <class Decode>
auto signed_personal_request(const ServiceClient& client, HttpMethod method, std::string path,
                             std::optional<crypto::ByteView> body, Decode&& decode)
    -> std::expected<typename std::remove_cvref_t<decltype(decode(std::string_view()))>::value_type, ClientError> {
  auto reply = send_personal_request(client, method, std::move(path), body);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto record = protocol::read_response(*reply, std::forward<Decode>(decode));
  if (!record) return std::unexpected(personal_refusal(client, std::move(record.error())));
  return std::move(*record);
}

// The same with a body record, encoded once by its wire writer.
template <class Body, class Decode>
auto signed_personal_request_with(const ServiceClient& client, HttpMethod method, std::string path, const Body& body,
                                  Decode&& decode)
    -> decltype(signed_personal_request(client, method, std::move(path), std::nullopt, decode)) {
  const auto bytes = protocol::wire::write_body(body);
  if (!bytes) return std::unexpected(request_not_written(bytes.error()));
  return signed_personal_request(client, method, std::move(path), crypto::as_bytes(*bytes),
                                 std::forward<Decode>(decode));
}

// A reply whose body is not read: only its status counts.
std::expected<void, ClientError> signed_personal_request_unread(const ServiceClient& client, HttpMethod method,
                                                                std::string path, std::optional<crypto::ByteView> body);
// A reply whose content is not used but must still be one JSON value.
std::expected<void, ClientError> signed_personal_request_any_json(const ServiceClient& client, HttpMethod method,
                                                                  std::string path,
                                                                  std::optional<crypto::ByteView> body);

// What a sender answers to a recipient's request; the last path segment.
enum class RequestAnswer : std::uint8_t { approve, decline };
std::string_view request_answer_name(RequestAnswer answer) noexcept;

// The sender's answer to a recipient's request: POST
// "/v1/me/requests/{id}/{approve|decline}" without a body. The id is checked
// first (Config "IDs are 32 hex characters"; nothing loaded, nothing sent)
// and sent in lower case.
std::expected<protocol::wire::ApprovalRequest, ClientError> answer_access_request(const ServiceClient& client,
                                                                                  std::string_view request_id,
                                                                                  RequestAnswer answer);

}  // namespace tuq::client
