/*
 * Holds the client side of a key release. A session pairs a fresh key with a random txn, the
 * request sends out the public key and txn, and the returned share is opened with the same pair.
 * The caller must therefore keep one ReleaseExchange from request to response.
 */
#include "tuq/protocol/release_exchange.hpp"

#include <cstdlib>

namespace tuq::protocol {

// Takes the random source as a parameter, so a caller can supply its own; the overload below uses
// the system's.
ReleaseExchange new_release_session(crypto::RandomSource& random) {
  const auto seed = random.secret_array<32>();
  auto key = crypto::make_kem_secret_key(crypto::KeyKind::MlKem1024P384, seed);
  // Any 32 bytes make a key of this kind; a refusal is a broken build.
  if (!key) std::abort();
  ReleaseExchange exchange{.release_key = std::move(*key), .txn = {}};
  random.fill(exchange.txn);
  return exchange;
}

ReleaseExchange new_release_session() { return new_release_session(crypto::system_random()); }

wire::PersonalReleaseRequest new_personal_release_request(const ReleaseExchange& exchange,
                                                          crypto::ByteView header_region, crypto::ByteView trailer,
                                                          bool view) {
  wire::PersonalReleaseRequest request;
  request.header_region.assign(header_region.begin(), header_region.end());
  request.trailer.assign(trailer.begin(), trailer.end());
  // Just the public half goes into the request; the secret half stays in the exchange.
  request.client_key = crypto::encode_kem_public_key(exchange.release_key.public_key());
  request.txn = exchange.txn;
  request.mode = view ? wire::OpenMode::view : wire::OpenMode::save;
  return request;
}

// Opening takes the role, artifact id and txn besides the key, so pass the values that belong to
// this exchange. A failure comes back as a crypto error.
ProtocolResult<crypto::KeyShare> unwrap_released_share(const ReleaseExchange& exchange, format::EnvelopeRole role,
                                                       crypto::ByteView artifact_id, const wire::SealedShare& share) {
  const auto share_role =
      role == format::EnvelopeRole::Service ? crypto::ShareRole::Service : crypto::ShareRole::RecipientOrganization;
  auto opened = crypto::open_released_share(share_role, exchange.release_key, artifact_id, exchange.txn,
                                            share.encapped_key, share.ciphertext);
  if (!opened) return std::unexpected(ProtocolError::crypto(opened.error()));
  return std::move(*opened);
}

// Derived from the public key and txn, which ties the token to this exchange without using the
// secret key.
std::string bind_release_token(const ReleaseExchange& exchange) {
  return crypto::derive_oidc_binding(exchange.release_key.public_key(), exchange.txn);
}

}  // namespace tuq::protocol
