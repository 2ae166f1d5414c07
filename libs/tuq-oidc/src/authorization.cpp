#include "tuq/oidc/authorization.hpp"

#include "tuq/crypto/hash.hpp"
#include "tuq/json/codec.hpp"

namespace tuq::oidc {

std::string pkce_challenge(std::string_view verifier) {
  return json::base64url_encode(crypto::sha256(crypto::as_bytes(verifier)));
}

std::string new_sign_in_state(crypto::RandomSource& random) {
  const crypto::Bytes bytes = random.bytes(16);
  return json::hex_encode(bytes);
}

}  // namespace tuq::oidc
