/*
 * Talks to the sign-in provider in two steps. fetch_discovery gets the provider's document and
 * checks its issuer and endpoints; exchange_code then posts the authorization code to the token
 * endpoint found there and returns the ID token as text. The token's signature is not checked
 * here.
 */
#include "tuq/oidc/provider.hpp"

#include "tuq/protocol/wire/enums.hpp"

namespace tuq::oidc {
namespace {

using client::ProtocolError;

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// Both enumerations list the service's codes in wire order.
client::ErrorCode to_client_code(protocol::wire::ErrorCode code) {
  // The cast carries the bare number over, so a code added to one enumeration must take the same
  // place in the other.
  return static_cast<client::ErrorCode>(static_cast<std::uint8_t>(code));
}

}  // namespace

// Picks the most telling error the reply allows. A 400 with a detail gives service(detail); a 404
// or 500 with a readable body gives denied(code), detail or not; a failed or unreadable body
// leaves only the status.
ProtocolError refused_reply_error(const HttpResponse& response) {
  if (response.body_error) return ProtocolError::status(response.status);
  auto body = read_error_body(response.body);
  if (!body) return ProtocolError::status(response.status);
  const bool client_fault = response.status >= 400 && response.status <= 499 && response.status != 404;
  if (body->detail && client_fault) return ProtocolError::service(*body->detail);
  return ProtocolError::denied(to_client_code(body->error));
}

std::expected<Discovery, ProtocolError> fetch_discovery(const HttpClient& http, std::string_view issuer,
                                                        const CancelSignal* cancel) {
  auto joined = service_request_url(issuer, discovery_path, http.dev());
  if (!joined) return std::unexpected(joined.error());
  const std::string url = std::move(*joined);
  auto response = http.get(url, cancel);
  if (!response) return std::unexpected(std::move(response.error()));
  if (!is_success(response->status)) return std::unexpected(refused_reply_error(*response));
  if (response->body_error) return std::unexpected(ProtocolError::invalid_response(*response->body_error));
  auto discovery = read_discovery(response->body);
  if (!discovery) return std::unexpected(ProtocolError::invalid_response(decode_failure_text(url)));
  // Compared character for character, so even a trailing slash makes a mismatch.
  if (discovery->issuer != issuer) return std::unexpected(ProtocolError::invalid_response("discovery issuer mismatch"));
  // The endpoints come from the reply, so each must pass check_service_url before a caller uses
  // it; exchange_code does not check again.
  for (const std::string* endpoint :
       {&discovery->authorization_endpoint, &discovery->token_endpoint, &discovery->jwks_uri})
    if (auto checked = check_service_url(*endpoint, http.dev()); !checked) return std::unexpected(checked.error());
  return std::move(*discovery);
}

std::vector<std::pair<std::string, std::string>> code_exchange_form(const CodeExchange& exchange) {
  std::vector<std::pair<std::string, std::string>> fields = {
      {"grant_type", "authorization_code"},      {"code", exchange.code},
      {"redirect_uri", exchange.redirect_uri},   {"client_id", exchange.client_id},
      {"code_verifier", exchange.code_verifier},
  };
  // For a client without a secret the field is left out, not sent empty.
  if (exchange.client_secret) fields.emplace_back("client_secret", *exchange.client_secret);
  return fields;
}

std::expected<std::string, ProtocolError> exchange_code(const HttpClient& http, const Discovery& discovery,
                                                        const CodeExchange& exchange, const CancelSignal* cancel) {
  std::vector<std::pair<std::string, std::string>> fields = code_exchange_form(exchange);
  const crypto::SecretBytes form = encode_secret_form(fields);
  // Done before the request so that these copies do not stay in memory while it runs; form is
  // already encoded and does not depend on them.
  for (auto& [name, value] : fields)
    crypto::wipe(crypto::MutableByteView(reinterpret_cast<std::uint8_t*>(value.data()), value.size()));
  auto response = http.post_form(discovery.token_endpoint, form.view(), cancel);
  if (!response) return std::unexpected(std::move(response.error()));
  // Unlike in fetch_discovery, a refusal here reports the status alone and ignores the body.
  if (!is_success(response->status)) return std::unexpected(ProtocolError::status(response->status));
  if (response->body_error) return std::unexpected(ProtocolError::invalid_response(*response->body_error));
  auto token = read_token_response(response->body);
  if (!token) return std::unexpected(ProtocolError::invalid_response(decode_failure_text(discovery.token_endpoint)));
  return std::move(token->id_token);
}

}  // namespace tuq::oidc
