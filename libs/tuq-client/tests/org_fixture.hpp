/*
 * Builds the loopback setting for organisation tests and checks how an ID token is tied to one
 * request. The fixture registers both organisations as it is constructed, then hands out
 * configurations, clients and seal requests that point at that running service. Clients and the
 * sender's signing key meet in one shared key store, so a test calls sender_key() before sealing
 * with the reference it returns.
 */
#pragma once

// Two organisations of the loopback service, the recipient's key agent, and a
// client for each: what the organisation send and open tests run against.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client_fixture.hpp"
#include "protocol/test_service.hpp"
#include "scratch_folder.hpp"
#include "tuq/client/keys/key_ref.hpp"
#include "tuq/client/send/seal.hpp"
#include "tuq/client/service/service.hpp"
#include "tuq/client/service/session.hpp"
#include "tuq/crypto/envelope.hpp"
#include "tuq/crypto/keys.hpp"
#include "tuq/json/codec.hpp"

namespace tuq::client::testing {

// The nonce claim of an ID token, read without checking anything else.
inline std::optional<std::string> nonce_of(const std::string& id_token) {
  const std::size_t first = id_token.find('.');
  const std::size_t second = id_token.find('.', first + 1);
  // A missing first dot makes first + 1 wrap to 0, so the second search still runs in range and
  // this test catches both cases. For "aa.bb.cc" the dots are at 2 and 5, and the payload is the 2
  // characters from index 3.
  if (first == std::string::npos || second == std::string::npos) return std::nullopt;
  auto payload = json::base64url_decode(std::string_view(id_token).substr(first + 1, second - first - 1));
  if (!payload) return std::nullopt;
  auto claims = parse_claims_json(std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
  if (!claims) return std::nullopt;
  const json::Value* nonce = claims->find("nonce");
  if (!nonce || !nonce->as_string()) return std::nullopt;
  return *nonce->as_string();
}

// The service and the key agent accept a token only when its nonce names the exchange of the request.
inline bool token_bound_to_exchange(const std::string& id_token, crypto::ByteView client_key, crypto::ByteView txn) {
  auto key = crypto::parse_kem_public_key(crypto::KeyKind::MlKem1024P384, client_key);
  // The key is tested first because the binding is derived from the parsed key; client bytes that
  // don't parse give false.
  return key && nonce_of(id_token) == crypto::derive_oidc_binding(*key, txn);
}

class OrgExchange : public ::testing::Test {
 protected:
  OrgExchange() {
    // The agent's URL exists only once the members are built, and it has to be in the record
    // before add_org receives it below.
    recipient.record.key_agent_url = agent.base_url();
    service.add_org(sender);
    service.add_org(recipient);
  }

  ClientConfig config_for(const std::string& org_id,
                          const std::string& idp_issuer = "https://localhost/test-idp") const {
    ClientConfig config;
    config.service_url = service.base_url();
    config.registry_key = test::test_registry_fingerprint().hex();
    config.registry_public = crypto::to_hex(service.registry_public_key().encoded());
    config.org_id = org_id;
    config.idp_issuer = idp_issuer;
    config.idp_client_id = "tuq-desktop";
    config.dev = true;
    return config;
  }

  ServiceClient client_for(const std::string& org_id, const std::string& idp_issuer = "https://localhost/test-idp") {
    // Each organisation gets its own folder, such as "acme-config", so two clients of the same
    // organisation share the same paths.
    const ConfigPaths paths{scratch / (org_id + "-config") / "config.toml",
                            scratch / (org_id + "-config") / "session.json"};
    auto client = new_client(paths, config_for(org_id, idp_issuer));
    EXPECT_TRUE(client) << client.error().message();
    // Replaces the client's key store with the fixture's, where sender_key() puts the signing key.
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
    // The recipient name must match the one given to test_org for the recipient member.
    SealRequest request{.input = input, .recipient = "acme", .policy = "default", .signing_key = std::move(key)};
    return request;
  }

  ScratchFolder scratch;
  test::TestOrg sender = test::test_org("sender-co");
  test::TestOrg recipient = test::test_org("acme");
  test::TestService service;
  // Members are built in declaration order, so recipient must stay above the agent that takes it.
  test::TestKeyAgent agent{recipient};
  std::shared_ptr<MapKeyStore> keystore = std::make_shared<MapKeyStore>();
};

}  // namespace tuq::client::testing
