#pragma once

#include "tuq/crypto/bytes.hpp"
#include "tuq/crypto/hash.hpp"

namespace tuq::crypto {

// HMAC (RFC 2104) with SHA-256 or SHA-512; output is digest_size(algorithm)
// bytes and must be exactly that long. The key may have any length.
void hmac(HashAlgorithm algorithm, ByteView key, ByteView message, MutableByteView output) noexcept;
Bytes hmac(HashAlgorithm algorithm, ByteView key, ByteView message);

}  // namespace tuq::crypto
