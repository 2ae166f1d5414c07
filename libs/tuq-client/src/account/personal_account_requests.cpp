/*
 * Runs the requests of a personal account: its name, password, approval requests, history and sent
 * files, plus email codes, password resets and the list of sign-in providers. Calls that take a
 * ServiceClient go through the signed_personal_request helpers, while those that take only
 * ServiceDefaults build their own HTTP client and send no account signature. Names, new passwords
 * and reset challenges are checked here, so a bad one is refused before the request goes out.
 * Changing the password or a sent file also needs the user's presence confirmed first.
 */
#include "tuq/client/account/personal_account_requests.hpp"

#include <utility>

#include "tuq/crypto/secret.hpp"
#include "setup/text.hpp"
#include "tuq/client/account/personal_request.hpp"
#include "tuq/client/keys/presence.hpp"
#include "tuq/client/setup/setup.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/json/text.hpp"
#include "tuq/protocol/http_client.hpp"
#include "tuq/protocol/input_checks.hpp"
#include "tuq/protocol/service_record.hpp"
#include "tuq/protocol/wire/decode.hpp"

namespace tuq::client {

namespace wire = protocol::wire;

namespace {

// A std::string that held a secret on its way into a record, wiped before
// its storage is given back.
void wipe_text(std::string& text) noexcept {
  // The wipe has to come before clear(): clear() sets the size to zero, and a wipe after it would
  // cover no bytes.
  crypto::wipe(crypto::MutableByteView(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  text.clear();
}

// A weak password is refused with a message built from its rating. own_text is the email at both
// call sites, handed to the strength check as the one piece of text that belongs to the user.
std::expected<void, ClientError> rate_new_password(const crypto::SecretBytes& password, std::string_view own_text) {
  const std::vector<std::string> own{std::string(own_text)};
  const protocol::PasswordRating rating = protocol::check_password_strength(crypto::as_text(password), own);
  if (!rating.ok) return std::unexpected(ClientError::service_message(protocol::weak_password_message(rating)));
  return {};
}

// The exchange of an unsigned JSON POST to the personal service, on a handle
// made for this one request.
std::expected<protocol::HttpReply, ClientError> post_to_personal_service(const ServiceDefaults& service,
                                                                         std::string path, crypto::ByteView body) {
  auto http = protocol::build_http_client(service.dev);
  if (!http) return std::unexpected(client_error_from_service(std::move(http.error())));
  // A reply of whatever status counts as success here; only a failed exchange is an error. The
  // caller has to read the reply to learn of a refusal, and has to keep the bytes behind body
  // alive until this returns.
  auto reply = protocol::send_service_request(
      *http, service.service_url,
      {.method = protocol::HttpMethod::Post, .path = std::move(path), .headers = {}, .body = body});
  if (!reply) return std::unexpected(client_error_from_service(std::move(reply.error())));
  return std::move(*reply);
}

}  // namespace

// The nullopt means the GET carries no body, and the decoder passed last settles which record
// comes back.
std::expected<wire::Account, ClientError> fetch_account(const ServiceClient& client) {
  return signed_personal_request(client, HttpMethod::Get, "/v1/me", std::nullopt, wire::decode_account);
}

std::expected<wire::AccountName, ClientError> fetch_account_name(const ServiceClient& client) {
  return signed_personal_request(client, HttpMethod::Get, "/v1/me/name", std::nullopt, wire::decode_account_name);
}

// Both names are trimmed before the check, so the rule is applied to the very text that is sent: "
// Ada " is checked and sent as "Ada". One bad name refuses the whole change, and the result is the
// name as the service's reply gives it.
std::expected<wire::AccountName, ClientError> change_account_name(const ServiceClient& client, std::string_view first,
                                                                  std::string_view last) {
  const std::string_view first_name = json::trim_white_space(first);
  const std::string_view last_name = json::trim_white_space(last);
  if (!protocol::is_valid_person_name(first_name) || !protocol::is_valid_person_name(last_name))
    return std::unexpected(ClientError::service_message(std::string(person_name_rule_message)));
  const wire::NameChangeRequest body{.first_name = std::string(first_name), .last_name = std::string(last_name)};
  return signed_personal_request_with(client, HttpMethod::Put, "/v1/me/name", body, wire::decode_account_name);
}

// The new password is rated against the account's email, which is why the account's configuration
// is loaded first. Failures on this computer come back before anything is posted to the password
// path.
std::expected<void, ClientError> change_account_password(const ServiceClient& client,
                                                         const crypto::SecretBytes& current,
                                                         const crypto::SecretBytes& new_password) {
  auto account = personal_account_config(client);
  if (!account) return std::unexpected(std::move(account.error()));
  if (auto rated = rate_new_password(new_password, account->get().email); !rated) return rated;
  // Presence is asked for only once the new password has passed its rating, so the user is not
  // made to confirm a change that would be refused anyway.
  if (auto present = require_presence(client.presence_lock, presence_reasons::change_password).get(); !present)
    return present;
  // The request record owns its secrets, so both are cloned and the caller's stay usable. The
  // written body stays in a local because view() refers into it while the request is being sent.
  const auto body = wire::write_password_change_request(
      wire::PasswordChangeRequest{.current_password = current.clone(), .new_password = new_password.clone()});
  if (!body) return std::unexpected(request_not_written(body.error()));
  return signed_personal_request_any_json(client, HttpMethod::Post, "/v1/me/password", body->view());
}

std::expected<wire::ApprovalRequests, ClientError> fetch_requests(const ServiceClient& client) {
  return signed_personal_request(client, HttpMethod::Get, "/v1/me/requests", std::nullopt,
                                 wire::decode_approval_requests);
}

std::expected<wire::History, ClientError> fetch_history(const ServiceClient& client) {
  return signed_personal_request(client, HttpMethod::Get, "/v1/me/history", std::nullopt, wire::decode_history);
}

// Sixteen bytes become 32 hex digits, so the id needs no escaping in a path: sixteen bytes of 0x01
// give "/v1/me/files/" followed by "01" sixteen times. Reading and changing a file share this path
// and differ in the method.
std::string sent_file_path(const std::array<std::uint8_t, 16>& artifact_id) {
  return "/v1/me/files/" + crypto::to_hex(artifact_id);
}

std::expected<wire::FileStatus, ClientError> fetch_sent_file(const ServiceClient& client,
                                                             const std::array<std::uint8_t, 16>& artifact_id) {
  return signed_personal_request(client, HttpMethod::Get, sent_file_path(artifact_id), std::nullopt,
                                 wire::decode_file_status);
}

std::expected<wire::FileStatus, ClientError> change_sent_file(const ServiceClient& client,
                                                              const std::array<std::uint8_t, 16>& artifact_id,
                                                              const wire::UpdateFileRequest& change) {
  // Without confirmed presence the function returns here, and no PATCH is sent.
  if (auto present = require_presence(client.presence_lock, presence_reasons::change_recipients).get(); !present)
    return std::unexpected(std::move(present.error()));
  return signed_personal_request_with(client, HttpMethod::Patch, sent_file_path(artifact_id), change,
                                      wire::decode_file_status);
}

std::expected<wire::EmailCodeResponse, ClientError> request_email_code(const ServiceDefaults& service,
                                                                       std::string_view email,
                                                                       wire::CodePurpose purpose) {
  // The trimmed email is copied into the request. The written text has to outlive the post below,
  // which sees it only as a view of bytes.
  const auto body =
      wire::write_body(wire::EmailCodeRequest{.email = std::string(json::trim_white_space(email)), .purpose = purpose});
  if (!body) return std::unexpected(request_not_written(body.error()));
  auto reply = post_to_personal_service(service, "/v1/auth/email/code", crypto::as_bytes(*body));
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto answer = protocol::read_response(*reply, wire::decode_email_code_response);
  if (!answer) return std::unexpected(client_error_from_service(std::move(answer.error())));
  return std::move(*answer);
}

// Works without a signed-in client: the emailed code and its challenge stand in for the account's
// signature. The challenge and the password are checked before the code is copied out of its
// SecretBytes, so those early returns leave no plain copy of it in the request.
std::expected<void, ClientError> reset_account_password(const ServiceDefaults& service, std::string_view email,
                                                        std::string_view challenge, const crypto::SecretBytes& code,
                                                        const crypto::SecretBytes& new_password) {
  wire::PasswordResetRequest request;
  const std::string_view challenge_digits = json::trim_white_space(challenge);
  // The length is tested first, so the decoder is given exactly 32 digits, which make 16 bytes. A
  // challenge of 31 digits, or one with a letter outside hex, gets the message about asking for a
  // new code.
  if (challenge_digits.size() != 32 || !json::hex_decode_into(challenge_digits, request.challenge))
    return std::unexpected(ClientError::service_message(std::string(ask_for_new_code_message)));
  if (auto rated = rate_new_password(new_password, email); !rated) return rated;

  request.code = std::string(json::trim_white_space(crypto::as_text(code)));
  request.email = std::string(json::trim_white_space(email));
  request.new_password = new_password.clone();
  const auto body = wire::write_password_reset_request(request);
  // The written body now holds the code, so the plain string is wiped at once. Doing it before the
  // check of body covers the failed write as well.
  wipe_text(request.code);
  if (!body) return std::unexpected(request_not_written(body.error()));
  auto reply = post_to_personal_service(service, "/v1/auth/email/reset", body->view());
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (auto read = protocol::read_any_json(*reply); !read)
    return std::unexpected(client_error_from_service(std::move(read.error())));
  return {};
}

// Lists the providers that the service record names, with their client secrets removed. The steps
// depend on each other: check_service yields the registry key, and the record is fetched with that
// key.
std::expected<std::vector<protocol::PersonalIdp>, ClientError> personal_sign_in_providers(
    const ServiceDefaults& service) {
  auto http = protocol::build_http_client(service.dev);
  if (!http) return std::unexpected(client_error_from_service(std::move(http.error())));
  auto registry_key = check_service(*http, service.service_url, service.registry_fingerprint, service.dev);
  if (!registry_key) return std::unexpected(std::move(registry_key.error()));
  auto record = protocol::fetch_service_record(*http, service.service_url, *registry_key);
  if (!record) return std::unexpected(client_error_from_service(std::move(record.error())));
  std::vector<protocol::PersonalIdp> providers = std::move(record->personal_idps);
  // The loop takes each provider by reference, since a copy would leave the secret in the returned
  // list. The text is wiped before reset(), which by itself would free the string without
  // overwriting it.
  for (protocol::PersonalIdp& provider : providers)
    if (provider.client_secret) {
      wipe_text(*provider.client_secret);
      provider.client_secret.reset();
    }
  return providers;
}

}  // namespace tuq::client
