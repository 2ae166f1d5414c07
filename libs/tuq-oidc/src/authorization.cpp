#include "tuq/oidc/authorization.hpp"

#include "tuq/crypto/hash.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/oidc/base64url.hpp"
#include "tuq/oidc/url.hpp"

namespace tuq::oidc {

std::string pkce_challenge(std::string_view verifier) {
  return base64url_encode(crypto::sha256(crypto::as_bytes(verifier)));
}

PkcePair new_pkce_pair(crypto::RandomSource& random) {
  const auto seed = random.secret_array<32>();
  PkcePair pair;
  pair.verifier = base64url_encode(seed.view());
  pair.challenge = pkce_challenge(pair.verifier);
  return pair;
}

std::string new_sign_in_state(crypto::RandomSource& random) {
  const crypto::Bytes bytes = random.bytes(16);
  return json::hex_encode(bytes);
}

std::expected<std::string, client::ProtocolError> authorization_url(const Discovery& discovery,
                                                                    const AuthorizationRequest& request) {
  auto url = parse_url(discovery.authorization_endpoint);
  if (!url || url->host.empty())
    return std::unexpected(client::ProtocolError::invalid_response("authorization endpoint"));
  std::vector<std::pair<std::string, std::string>> parameters = {
      {"response_type", "code"},
      {"client_id", request.client_id},
      {"redirect_uri", request.redirect_uri},
      {"scope", "openid email"},
      {"state", request.state},
      {"nonce", request.nonce},
      {"code_challenge", request.code_challenge},
      {"code_challenge_method", "S256"},
  };
  if (request.login_hint) parameters.emplace_back("login_hint", *request.login_hint);
  const std::string appended = encode_form(parameters);
  url->query = url->query && !url->query->empty() ? *url->query + "&" + appended : appended;
  return url_text(*url);
}

}  // namespace tuq::oidc
