#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "tuq/crypto/bytes.hpp"
#include "tuq/crypto/secret.hpp"

// Ed25519 (RFC 8032), pure, without context.
namespace tuq::crypto::ed25519 {

constexpr std::size_t seed_size = 32;
constexpr std::size_t public_key_size = 32;
constexpr std::size_t signature_size = 64;

using Seed = SecretArray<seed_size>;
using PublicKey = std::array<std::uint8_t, public_key_size>;
using Signature = std::array<std::uint8_t, signature_size>;

// A signing key expanded from its 32-byte seed (the RFC 8032 private key).
class SigningKey {
 public:
  explicit SigningKey(const Seed& seed);
  ~SigningKey();
  SigningKey(SigningKey&& other) noexcept;
  SigningKey& operator=(SigningKey&& other) noexcept;
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  [[nodiscard]] const Seed& seed() const noexcept { return seed_; }
  [[nodiscard]] const PublicKey& public_key() const noexcept { return public_key_; }
  // Deterministic; cannot fail.
  [[nodiscard]] Signature sign(ByteView message) const;

 private:
  struct Handle;
  Seed seed_;
  PublicKey public_key_{};
  std::unique_ptr<Handle> handle_;
};

PublicKey public_key_from_seed(const Seed& seed);

// True when the 32 bytes decode to a curve point (RFC 8032 decoding, so a
// y coordinate of p or more and a negative zero x are refused) that is not of
// small order: multiplied by the cofactor 8 it is not the identity.
bool check_public_key(ByteView public_key) noexcept;

// Strict verification: signature exactly 64 bytes; S below the group order;
// R decodes to a point not of small order; the public key passes
// check_public_key; and [S]B - [k]A equals R exactly.
bool verify_strict(ByteView public_key, ByteView message, ByteView signature) noexcept;

}  // namespace tuq::crypto::ed25519
