/*
 * Sends requests signed with the personal account's keys and explains refusals. The keys are
 * loaded for each request, the signed exchange returns a raw reply, and the callers then read that
 * reply as far as they need. An error found while reading goes through personal_refusal, which may
 * look up the account's registry record to tell a signed-out computer from an ordinary denial. An
 * error in the exchange itself skips that step, because there is no reply to explain.
 */
#include "tuq/client/account/personal_request.hpp"

#include "tuq/client/keys/device_keys.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/client/setup/setup.hpp"
#include "tuq/protocol/signed_request.hpp"
#include "send/sending.hpp"

namespace tuq::client {
namespace {

// Why the service refuses this computer's signature, when the account's own
// registry record shows it: no record at all, or one that no longer lists this
// device's key among the active ones. Nothing when the record cannot be read.
std::optional<SignedOutReason> signed_out_reason(const ServiceClient& client) {
  // This runs while another error is being reported, so a failure to load the keys or to build the
  // verifier gives no reason instead of a new error.
  auto signer = load_personal_signer(client);
  if (!signer) return std::nullopt;
  auto verifier = registry_verifier(client.config, client.http);
  if (!verifier) return std::nullopt;
  auto record = lookup_org_record(*verifier, signer->account);
  if (!record) {
    // Only a denied lookup counts as proof that the account has no record. Other failures, such as
    // a lost connection, say nothing about the account and give no reason.
    if (record.error().kind() == ClientErrorKind::Denied) return SignedOutReason::account_unknown;
    return std::nullopt;
  }
  // The key id is worked out from the signing key held here, so the record is compared with the
  // key that signs this computer's requests. If that key is still listed as active, the refusal
  // has some other cause and no reason is given.
  const crypto::KeyId key_id = crypto::compute_signing_key_id(crypto::derive_signing_public_key(signer->signing));
  if (detail::lists_active_signing_key(*record, key_id)) return std::nullopt;
  return SignedOutReason::keys_replaced;
}

}  // namespace

// Turns a service error into SignedOut when the registry record bears that out, and otherwise
// returns the converted error unchanged. It can cost a further lookup, so it is meant for errors
// found in a reply.
ClientError personal_refusal(const ServiceClient& client, protocol::ProtocolError error) {
  ClientError converted = client_error_from_service(std::move(error));
  const auto* denied = converted.get_if<ClientError::Denied>();
  // denied points into converted and is null for other kinds of error, so it is tested before its
  // code is read. Denials with a code other than not_authorized return here without a lookup.
  if (denied == nullptr || denied->code != ErrorCode::not_authorized) return converted;
  if (const auto reason = signed_out_reason(client)) return ClientError::SignedOut{*reason};
  return converted;
}

std::expected<protocol::HttpReply, ClientError> send_personal_request(const ServiceClient& client, HttpMethod method,
                                                                      std::string path,
                                                                      std::optional<crypto::ByteView> body) {
  // The signer lives until this function returns: both keys are wiped then,
  // on every path.
  auto signer = load_personal_signer(client);
  if (!signer) return std::unexpected(std::move(signer.error()));
  return send_personal_request_as(client, *signer, method, std::move(path), body);
}

// For a caller that already holds the keys: they are borrowed for the call and stay the caller's
// to keep or wipe. The reply is returned unread, so a refusal by the service is still a value at
// this point.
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
  // The reply only has to be a success; its body is not parsed as JSON, unlike in
  // signed_personal_request_any_json.
  if (auto read = protocol::success_body(*reply); !read)
    return std::unexpected(personal_refusal(client, std::move(read.error())));
  return {};
}

std::expected<void, ClientError> signed_personal_request_any_json(const ServiceClient& client, HttpMethod method,
                                                                  std::string path,
                                                                  std::optional<crypto::ByteView> body) {
  auto reply = send_personal_request(client, method, std::move(path), body);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (auto read = protocol::read_any_json(*reply); !read)
    return std::unexpected(personal_refusal(client, std::move(read.error())));
  return {};
}

// The word becomes the last segment of the request path, so changing it changes the address
// called. A value other than approve gives "decline".
std::string_view request_answer_name(RequestAnswer answer) noexcept {
  return answer == RequestAnswer::approve ? "approve" : "decline";
}

std::expected<protocol::wire::ApprovalRequest, ClientError> answer_access_request(const ServiceClient& client,
                                                                                  std::string_view request_id,
                                                                                  RequestAnswer answer) {
  // The id is parsed and then written out again as hex, so the caller's own text never reaches the
  // path. Text that does not parse is refused before the keys are loaded or anything is sent.
  auto id = parse_hex_id(request_id);
  if (!id) return std::unexpected(std::move(id.error()));
  std::string path = "/v1/me/requests/" + crypto::to_hex(*id) + "/" + std::string(request_answer_name(answer));
  return signed_personal_request(client, HttpMethod::Post, std::move(path), std::nullopt,
                                 protocol::wire::decode_approval_request);
}

}  // namespace tuq::client
