#pragma once

#include <cstddef>
#include <optional>

#include "tuq/crypto/bytes.hpp"
#include "tuq/crypto/hash.hpp"
#include "tuq/crypto/secret.hpp"

// HKDF (RFC 5869) over HMAC-SHA-256 or HMAC-SHA-512.
namespace tuq::crypto {

constexpr std::size_t hkdf_max_output_size(HashAlgorithm algorithm) noexcept { return 255 * digest_size(algorithm); }

// The pseudo-random key, digest_size(algorithm) bytes. An empty salt means a
// salt of digest_size zero bytes, as the RFC defines.
SecretBytes hkdf_extract(HashAlgorithm algorithm, ByteView salt, ByteView input_key_material);

// Fills output (any length up to hkdf_max_output_size). False, with output
// wiped, when output is too long or the key is shorter than one digest.
bool hkdf_expand(HashAlgorithm algorithm, ByteView pseudo_random_key, ByteView info, MutableByteView output) noexcept;
std::optional<SecretBytes> hkdf_expand(HashAlgorithm algorithm, ByteView pseudo_random_key, ByteView info,
                                       std::size_t output_size);

// Extract then expand.
std::optional<SecretBytes> hkdf(HashAlgorithm algorithm, ByteView salt, ByteView input_key_material, ByteView info,
                                std::size_t output_size);

}  // namespace tuq::crypto
