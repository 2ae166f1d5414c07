#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "tuq/crypto/bytes.hpp"
#include "tuq/crypto/secret.hpp"

// X25519 (RFC 7748). Secret keys are kept as given and clamped only inside
// the scalar multiplication.
namespace tuq::crypto::x25519 {

constexpr std::size_t secret_key_size = 32;
constexpr std::size_t public_key_size = 32;
constexpr std::size_t shared_secret_size = 32;

using SecretKey = SecretArray<secret_key_size>;
using PublicKey = std::array<std::uint8_t, public_key_size>;
using SharedSecret = SecretArray<shared_secret_size>;

PublicKey public_key(const SecretKey& secret_key);

// Nothing when the result is all zero (a peer key of small order), so that a
// contributory exchange is guaranteed. Any 32-byte peer value is accepted
// otherwise; its top bit is ignored as RFC 7748 asks.
std::optional<SharedSecret> shared_secret(const SecretKey& secret_key, const PublicKey& peer_public_key);

// The same for a peer key given as bytes; nothing when it is not 32 bytes.
std::optional<SharedSecret> shared_secret(const SecretKey& secret_key, ByteView peer_public_key);

// A secret key and its public key, computed once when the pair is built: an
// exchange with the pair then takes one scalar multiplication, where
// `public_key` followed by `shared_secret` takes three.
class KeyPair {
 public:
  explicit KeyPair(const SecretKey& secret_key);
  ~KeyPair();
  KeyPair(KeyPair&& other) noexcept;
  KeyPair& operator=(KeyPair&& other) noexcept;
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;

  [[nodiscard]] const PublicKey& public_key() const noexcept { return public_key_; }
  // As the free `shared_secret` with this pair's secret key.
  [[nodiscard]] std::optional<SharedSecret> shared_secret(ByteView peer_public_key) const;

 private:
  struct Handle;
  PublicKey public_key_{};
  std::unique_ptr<Handle> handle_;
};

}  // namespace tuq::crypto::x25519
