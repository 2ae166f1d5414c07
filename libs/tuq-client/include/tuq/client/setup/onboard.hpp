#pragma once

// Bringing a new organisation onto the service, before this computer has any
// configuration: the registration (after the service's registry key and
// signed record were checked against the fingerprint the person typed) and
// the proof, which hands the first administrator's ID token to the service.
// Both are plain requests: no bearer token, no signed headers.

#include <expected>
#include <string>
#include <string_view>

#include "tuq/client/client_error.hpp"
#include "tuq/client/setup/config.hpp"
#include "tuq/client/setup/setup.hpp"
#include "tuq/protocol/http_client.hpp"
#include "tuq/protocol/wire/org.hpp"

namespace tuq::client {

inline constexpr std::string_view key_agent_must_be_https = "key agent URL must be https";

// The body the service receives, from the form and the configuration made of
// it: the configuration's id, issuer, client id and group claim, the name
// trimmed, the domain trimmed with ASCII letters lowered, and the key agent
// URL as typed unless it is blank.
protocol::wire::RegisterOrgRequest registration_body(const OnboardRequest& form, const ClientConfig& config);

// Key agent URL, HTTP client, service check, configuration check, service
// record, then POST "/v1/orgs"; the service's TXT record to publish.
std::expected<protocol::wire::RegisterOrgResponse, ClientError> register_org(const OnboardRequest& form);

// POST "/v1/orgs/{org}/verify" with the ID token; any 2xx reply is the proof accepted.
std::expected<void, ClientError> prove_org(const protocol::HttpClient& http, std::string_view service_url,
                                           std::string_view org_id, std::string_view id_token);

}  // namespace tuq::client
