#pragma once

// Signature checks of JSON Web Signatures against JSON Web Keys (RFC 7515,
// 7517, 7518, 8037): the nine public-key algorithms an ID token may use.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "tuq/crypto/bytes.hpp"
#include "tuq/json/value.hpp"

namespace tuq::oidc {

enum class SignatureAlgorithm : std::uint8_t { ES256, ES384, RS256, RS384, RS512, PS256, PS384, PS512, EdDSA };

// Every `alg` a token header may name and this program knows, the shared-
// secret ones included (they are known, and refused by policy).
enum class HeaderAlgorithm : std::uint8_t {
  HS256,
  HS384,
  HS512,
  ES256,
  ES384,
  RS256,
  RS384,
  RS512,
  PS256,
  PS384,
  PS512,
  EdDSA
};

std::optional<HeaderAlgorithm> header_algorithm_from_name(std::string_view name) noexcept;
// The accepted public-key algorithm, or nothing for HS256/384/512.
std::optional<SignatureAlgorithm> accepted_algorithm(HeaderAlgorithm algorithm) noexcept;

enum class KeyType : std::uint8_t { rsa, ec_p256, ec_p384, ed25519 };

// The public key of one JSON Web Key, checked on construction.
class VerificationKey {
 public:
  // RSA keys under 2048 or over 8192 bits, points off their curve, Ed25519
  // keys of small order, unknown key types and curves, and malformed members
  // give nothing: such a key can verify nothing.
  static std::optional<VerificationKey> from_jwk(const json::Value& jwk);

  [[nodiscard]] KeyType type() const noexcept { return type_; }
  [[nodiscard]] bool suits(SignatureAlgorithm algorithm) const noexcept;

  // False for a key that does not suit the algorithm; ES256/ES384 signatures
  // are the raw r||s form, PSS uses MGF1 with the same hash and a salt as long
  // as the hash.
  [[nodiscard]] bool verify(SignatureAlgorithm algorithm, crypto::ByteView message,
                            crypto::ByteView signature) const noexcept;

  struct Handle;

 private:
  VerificationKey(KeyType type, std::shared_ptr<const Handle> handle) : type_(type), handle_(std::move(handle)) {}
  KeyType type_;
  std::shared_ptr<const Handle> handle_;
};

}  // namespace tuq::oidc
