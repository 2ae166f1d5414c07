/*
 * Builds the configurations that client tests start from. The personal one is the company one with
 * its organisation, issuer and account replaced, so a change to the shared fields reaches both.
 */
#pragma once

// A valid configuration of both kinds, with a registry key made once.

#include <string>

#include "tuq/client/setup/config.hpp"
#include "tuq/crypto/keys.hpp"
#include "tuq/crypto/random.hpp"
#include "tuq/json/codec.hpp"

namespace tuq::client::testing {

// Made at the first call and kept for the whole run; the fixed seed gives the same key in every
// run.
inline const crypto::SigningSecretKey& registry_secret_key() {
  static const crypto::SigningSecretKey key = [] {
    crypto::DeterministicRandom random(7);
    return *crypto::generate_signing_secret_key(crypto::KeyKind::Ed25519MlDsa87SlhDsa, random);
  }();
  return key;
}

inline const crypto::SigningPublicKey& registry_public_key() { return registry_secret_key().public_key(); }

inline ClientConfig company_config() {
  ClientConfig config;
  config.service_url = "https://service.example:8443";
  // Fingerprint and full key come from the same registry key and must be changed together.
  config.registry_key = crypto::fingerprint_signing_key(registry_public_key()).hex();
  config.registry_public = crypto::to_hex(registry_public_key().encoded());
  config.org_id = "acme";
  config.idp_issuer = "https://login.acme.example";
  config.idp_client_id = "tuq-desktop";
  return config;
}

inline ClientConfig personal_config() {
  ClientConfig config = company_config();
  config.org_id = "u.0123456789abcdef";
  config.idp_issuer = "tuq:email";
  // The reference repeats org_id before the slash; personal_client replaces both key fields with
  // those of stored keys.
  config.account = AccountConfig{"ana@example.com", "keychain:u.0123456789abcdef/00112233445566778899aabbccddeeff",
                                 "ffeeddccbbaa99887766554433221100"};
  return config;
}

}  // namespace tuq::client::testing
