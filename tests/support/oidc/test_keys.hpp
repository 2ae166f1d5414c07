#pragma once

// Signing keys of the test identity provider, made once per test program:
// RSA 2048, P-256, P-384 and Ed25519, each able to sign tokens and to show
// itself as a JSON Web Key.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tuq/crypto/bytes.hpp"
#include "tuq/json/value.hpp"

namespace tuq::oidc::test {

enum class TestKeyType { rsa, p256, p384, ed25519 };

class TestKey {
 public:
  TestKey(std::string name, TestKeyType type, std::optional<std::string> kid);

  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] TestKeyType type() const noexcept { return type_; }
  [[nodiscard]] const std::optional<std::string>& kid() const noexcept { return kid_; }
  // The public JSON Web Key, with `kid` when the key has one.
  [[nodiscard]] json::Value jwk() const;
  // A JWS signature by `alg` (a JOSE name) over the message; ECDSA in r||s form.
  [[nodiscard]] crypto::Bytes sign(std::string_view alg, crypto::ByteView message) const;

 private:
  struct Pkey;
  std::string name_;
  TestKeyType type_;
  std::optional<std::string> kid_;
  std::shared_ptr<Pkey> pkey_;
};

// The four keys by name: "rsa" (kid "rsa-1"), "p256" (kid "p256-1"),
// "p384" (no kid), "ed25519" (kid "ed-1").
const TestKey& test_key(std::string_view name);

// header.payload.signature with the given header members and claims.
std::string sign_token(const TestKey& key, std::string_view alg, const json::Value& claims, bool with_kid = true,
                       std::optional<std::string> header_override = std::nullopt);

// A token whose signature part is the given text (for tokens no key signed).
std::string unsigned_token(const json::Value& header, const json::Value& claims, std::string_view signature = "");

}  // namespace tuq::oidc::test
