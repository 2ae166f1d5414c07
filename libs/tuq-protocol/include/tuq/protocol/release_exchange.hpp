#pragma once

// The device side of a key release: a one-use release key and transaction id,
// the personal release request, the sign-in binding of an organisation user,
// and the opening of the shares that come back sealed to the release key.

#include <array>
#include <cstdint>
#include <string>

#include "tuq/crypto/bytes.hpp"
#include "tuq/crypto/envelope.hpp"
#include "tuq/crypto/keys.hpp"
#include "tuq/crypto/random.hpp"
#include "tuq/format/header.hpp"
#include "tuq/protocol/error.hpp"
#include "tuq/protocol/wire/release.hpp"

namespace tuq::protocol {

// Lives for one open; the release key never leaves memory, only its public
// key does. The same key and txn serve every repetition of the request.
struct ReleaseExchange {
  crypto::KemSecretKey release_key;
  std::array<std::uint8_t, 16> txn{};
};

// An "mlkem1024-p384" key derived from 32 fresh bytes, and 16 more as txn.
ReleaseExchange new_release_session();
ReleaseExchange new_release_session(crypto::RandomSource& random);

// The body of the signed POST "/v1/personal/release"; mode "view" when the file
// is opened view-only, else "save".
wire::PersonalReleaseRequest new_personal_release_request(const ReleaseExchange& exchange,
                                                          crypto::ByteView header_region, crypto::ByteView trailer,
                                                          bool view);

// Opens a released share, bound to this file, this exchange and the role:
// Service for the service's share, RecipientOrganization for the key agent's.
// A share that does not open is Crypto ("key share could not be unwrapped").
ProtocolResult<crypto::KeyShare> unwrap_released_share(const ReleaseExchange& exchange, format::EnvelopeRole role,
                                                       crypto::ByteView artifact_id, const wire::SealedShare& share);

// The nonce of an organisation user's sign-in, naming this exchange.
std::string bind_release_token(const ReleaseExchange& exchange);

}  // namespace tuq::protocol
