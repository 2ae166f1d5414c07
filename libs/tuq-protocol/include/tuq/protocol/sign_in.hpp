#pragma once

// The pieces company sign-in is built from: the PKCE pair, the authorization
// URL and the token error. The ID-token verifier itself is tuq::oidc::TokenVerifier.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tuq/crypto/random.hpp"
#include "tuq/protocol/error.hpp"
#include "tuq/protocol/wire/service.hpp"

namespace tuq::protocol {

struct PkcePair {
  std::string verifier;   // 43 characters of base64url without padding
  std::string challenge;  // base64url without padding of SHA-256(verifier)
};

// The S256 challenge of a verifier: unpadded base64url of SHA-256 over its
// characters (what a provider checks at the code exchange).
std::string pkce_challenge(std::string_view verifier);

PkcePair new_pkce_pair();
PkcePair new_pkce_pair(crypto::RandomSource& random);

// The endpoint with response_type, client_id, redirect_uri, scope "openid
// email", state, nonce, code_challenge, code_challenge_method S256 and, when
// given, login_hint appended to its query (form-encoded). An endpoint that is
// not an absolute URL is InvalidResponse "authorization endpoint".
ProtocolResult<std::string> authorization_url(const wire::Discovery& discovery, std::string_view client_id,
                                              std::string_view redirect_uri, std::string_view state,
                                              std::string_view nonce, const PkcePair& pkce,
                                              std::optional<std::string_view> login_hint);

class TokenError {
 public:
  enum class Kind : std::uint8_t {
    Malformed,
    AlgorithmNotAllowed,
    KeyNotFound,
    Invalid,
    TooOld,
    NonceMismatch,
    IssuerUnavailable
  };

  static TokenError malformed() { return {Kind::Malformed, {}}; }
  static TokenError algorithm_not_allowed() { return {Kind::AlgorithmNotAllowed, {}}; }
  static TokenError key_not_found() { return {Kind::KeyNotFound, {}}; }
  static TokenError invalid(std::string what) { return {Kind::Invalid, std::move(what)}; }
  static TokenError too_old() { return {Kind::TooOld, {}}; }
  static TokenError nonce_mismatch() { return {Kind::NonceMismatch, {}}; }
  static TokenError issuer_unavailable(std::string why) { return {Kind::IssuerUnavailable, std::move(why)}; }
  // "JWKS status 503 Service Unavailable".
  static TokenError key_set_status(std::uint16_t status);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  [[nodiscard]] std::string message() const;

  friend bool operator==(const TokenError&, const TokenError&) = default;

 private:
  TokenError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// The standard reason phrase of an HTTP status (RFC 9110), or
// "<unknown status code>".
std::string_view http_reason_phrase(std::uint16_t status) noexcept;

}  // namespace tuq::protocol
