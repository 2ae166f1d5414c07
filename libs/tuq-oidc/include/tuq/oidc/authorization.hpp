#pragma once

// The pieces of an authorization request. The PKCE pair and the authorization
// URL are the protocol layer's; the state of a sign-in is drawn here.

#include <string>
#include <string_view>

#include "tuq/crypto/random.hpp"
#include "tuq/protocol/sign_in.hpp"

namespace tuq::oidc {

using protocol::authorization_url;
using protocol::new_pkce_pair;
using protocol::pkce_challenge;
using protocol::PkcePair;

// 16 random bytes as 32 lower-case hex characters: the state of one sign-in.
std::string new_sign_in_state(crypto::RandomSource& random = crypto::system_random());

}  // namespace tuq::oidc
