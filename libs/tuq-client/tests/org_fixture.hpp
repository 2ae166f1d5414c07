#pragma once

// Two organisations of the loopback service, the recipient's key agent, and a
// client for each: what the organisation send and open tests run against.

#include <memory>
#include <string>

#include "client_fixture.hpp"
#include "protocol/test_service.hpp"
#include "scratch_folder.hpp"
#include "tuq/client/key_ref.hpp"
#include "tuq/client/seal.hpp"
#include "tuq/client/service.hpp"
#include "tuq/json/codec.hpp"

namespace tuq::client::testing {

class OrgExchange : public ::testing::Test {
 protected:
  OrgExchange() {
    recipient.record.key_agent_url = agent.base_url();
    service.add_org(sender);
    service.add_org(recipient);
  }

  ClientConfig config_for(const std::string& org_id, const std::string& idp_issuer = "https://idp.test.example") const {
    ClientConfig config;
    config.service_url = service.base_url();
    config.registry_key = test::test_registry_fingerprint().hex();
    config.registry_public = json::hex_encode(service.registry_public_key().encoded());
    config.org_id = org_id;
    config.idp_issuer = idp_issuer;
    config.idp_client_id = "tuq-desktop";
    config.dev = true;
    return config;
  }

  ServiceClient client_for(const std::string& org_id, const std::string& idp_issuer = "https://idp.test.example") {
    const ConfigPaths paths{scratch / (org_id + "-config") / "config.toml", scratch / (org_id + "-config") / "session.json"};
    auto client = new_client(paths, config_for(org_id, idp_issuer));
    EXPECT_TRUE(client) << client.error().message();
    client->keystore = keystore;
    return std::move(*client);
  }

  // The sender's registered signing key, stored in the keychain double.
  KeyRef sender_key() {
    auto stored = store_signing_key_in_keychain(*keystore, sender.record.org_id, *sender.signing_key);
    EXPECT_TRUE(stored);
    return KeyRef::Keychain{stored->organisation, stored->key_id};
  }

  static SealRequest seal_request(const std::filesystem::path& input, KeyRef key) {
    SealRequest request{input, "acme", "default", std::move(key), {}, {}, {}, {}, false, {}, false};
    return request;
  }

  ScratchFolder scratch;
  test::TestOrg sender = test::test_org("sender-co");
  test::TestOrg recipient = test::test_org("acme");
  test::TestService service;
  test::TestKeyAgent agent{recipient};
  std::shared_ptr<MapKeyStore> keystore = std::make_shared<MapKeyStore>();
};

}  // namespace tuq::client::testing
