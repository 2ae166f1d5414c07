/*
 * Draws 16 random bytes and spells them in hex, giving 32 characters.
 */
#include "tuq/oidc/authorization.hpp"

#include "tuq/json/codec.hpp"

namespace tuq::oidc {

std::string new_sign_in_state(crypto::RandomSource& random) {
  const crypto::Bytes bytes = random.bytes(16);
  return crypto::to_hex(bytes);
}

}  // namespace tuq::oidc
