/*
 * Registers an organization with the service and submits an ID token to verify it, as two separate
 * calls. Registration first matches the registry key to the fingerprint in the form, builds a
 * client configuration from both, and posts the body only after that configuration and the service
 * record have been accepted. Every failure comes back as a ClientError, and the first one ends the
 * call.
 */
#include "tuq/client/setup/onboard.hpp"

#include "text.hpp"
#include "tuq/json/text.hpp"
#include "tuq/protocol/service_record.hpp"
#include "tuq/protocol/url.hpp"
#include "tuq/protocol/wire/decode.hpp"

namespace tuq::client {

namespace wire = protocol::wire;

wire::RegisterOrgRequest registration_body(const OnboardRequest& form, const ClientConfig& config) {
  wire::RegisterOrgRequest body;
  // Taken from the configuration, not the form, so that the service is told the same trimmed
  // values the client will use; the display name and domain come from the form and are cleaned
  // here.
  body.org_id = config.org_id;
  body.display_name = std::string(json::trim_white_space(form.display_name));
  body.domain = json::to_lower_ascii(json::trim_white_space(form.domain));
  body.idp_issuer = config.idp_issuer;
  body.idp_client_id = config.idp_client_id;
  body.group_claim = config.group_claim;
  if (form.key_agent_url && !text::is_blank(*form.key_agent_url)) body.key_agent_url = *form.key_agent_url;
  return body;
}

std::expected<wire::RegisterOrgResponse, ClientError> register_org(const OnboardRequest& form) {
  // Checked before anything is sent; an empty or blank text is no URL either.
  if (form.key_agent_url) {
    if (auto url = check_url_setting(*form.key_agent_url, form.dev, key_agent_must_be_https); !url)
      return std::unexpected(std::move(url.error()));
  }
  auto http = protocol::build_http_client(form.dev);
  if (!http) return std::unexpected(client_error_from_service(std::move(http.error())));
  // Trimmed just as client_config_from_onboarding trims it, so the key is checked at the same URL
  // that the later requests use.
  auto registry_key = check_service(*http, json::trim_white_space(form.service_url), form.registry_key, form.dev);
  if (!registry_key) return std::unexpected(std::move(registry_key.error()));
  const ClientConfig config = client_config_from_onboarding(form, *registry_key);
  if (auto valid = validate_config(config); !valid) return std::unexpected(std::move(valid.error()));
  // Only success matters here; the record is dropped. A service whose record can't be fetched
  // under this key never receives the registration.
  if (auto record = protocol::fetch_service_record(*http, config.service_url, *registry_key); !record)
    return std::unexpected(client_error_from_service(std::move(record.error())));

  const auto body = wire::write_body(registration_body(form, config));
  if (!body) return std::unexpected(request_not_written(body.error()));
  const protocol::ServiceRequest post{
      .method = protocol::HttpMethod::Post, .path = "/v1/orgs", .headers = {}, .body = crypto::as_bytes(*body)};
  auto reply = protocol::fetch_record(*http, config.service_url, post, wire::decode_register_org_response);
  if (!reply) return std::unexpected(client_error_from_service(std::move(reply.error())));
  return std::move(*reply);
}

std::expected<void, ClientError> prove_org(const protocol::HttpClient& http, std::string_view service_url,
                                           std::string_view org_id, std::string_view id_token) {
  const auto body = wire::write_body(wire::VerifyOrgRequest{std::string(id_token)});
  if (!body) return std::unexpected(request_not_written(body.error()));
  const protocol::ServiceRequest post{.method = protocol::HttpMethod::Post,
                                      .path = "/v1/orgs/" + std::string(org_id) + "/verify",
                                      .headers = {},
                                      .body = crypto::as_bytes(*body)};
  auto reply = protocol::send_service_request(http, service_url, post);
  if (!reply) return std::unexpected(client_error_from_service(std::move(reply.error())));
  // A reply that arrived may still be a refusal, so its success is checked separately; the body of
  // an accepted reply isn't used.
  if (auto accepted = protocol::success_body(*reply); !accepted)
    return std::unexpected(client_error_from_service(std::move(accepted.error())));
  return {};
}

}  // namespace tuq::client
