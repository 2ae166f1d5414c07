#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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

}  // namespace tuq::crypto::x25519
