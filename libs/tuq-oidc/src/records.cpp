/*
 * Hands each JSON body an identity provider sends, be it tokens, discovery, an error or a key set,
 * to its wire decoder and returns the json::Result unchanged.
 */
#include "tuq/oidc/records.hpp"

#include "tuq/protocol/wire/decode.hpp"

namespace tuq::oidc {

json::Result<TokenResponse> read_token_response(std::string_view body) {
  return protocol::wire::decode_token_response(body);
}
json::Result<Discovery> read_discovery(std::string_view body) { return protocol::wire::decode_discovery(body); }
json::Result<ErrorBody> read_error_body(std::string_view body) { return protocol::wire::decode_error_body(body); }
json::Result<JwkSet> read_jwk_set(std::string_view body) { return protocol::wire::decode_jwk_set(body); }

}  // namespace tuq::oidc
