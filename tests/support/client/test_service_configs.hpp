#pragma once

// Configurations of both kinds pinned to the test service's registry key
// (protocol/test_service.hpp), for tests that load them into an application.
// The service URL is not the loopback one: a test that talks to a running
// test service sets its own.

#include "protocol/test_service.hpp"
#include "tuq/client/setup/config.hpp"
#include "tuq/json/codec.hpp"

namespace tuq::test {

inline client::ClientConfig company_config() {
  client::ClientConfig config;
  config.service_url = "https://service.example:8443";
  config.registry_key = crypto::to_hex(test_registry_fingerprint().view());
  config.registry_public = crypto::to_hex(test_service_keys().registry_key.public_key().encoded());
  config.org_id = "acme";
  config.idp_issuer = "https://login.acme.example";
  config.idp_client_id = "tuq-desktop";
  return config;
}

inline client::ClientConfig personal_config() {
  client::ClientConfig config = company_config();
  config.org_id = "u.0123456789abcdef";
  config.idp_issuer = "tuq:email";
  config.account =
      client::AccountConfig{"ana@example.com", "keychain:u.0123456789abcdef/00112233445566778899aabbccddeeff",
                            "ffeeddccbbaa99887766554433221100"};
  return config;
}

}  // namespace tuq::test
