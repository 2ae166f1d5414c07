#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "tuq/crypto/bytes.hpp"
#include "tuq/crypto/secret.hpp"

// Argon2id version 0x13 (RFC 9106) through libargon2. Lanes are computed one
// after another on the calling thread.
namespace tuq::crypto::argon2id {

constexpr std::uint32_t max_lanes = 4;

struct Parameters {
  std::uint32_t memory_kib;  // at least 8 per lane
  std::uint32_t passes;      // at least 1
  std::uint32_t lanes;       // 1 to max_lanes
};

// Fills output (at least 4 bytes) from the password and salt (at least 8
// bytes), with the optional secret key and associated data of RFC 9106.
// False, with output wiped, for refused parameters or when the memory cannot
// be had.
bool derive(ByteView password, ByteView salt, ByteView secret, ByteView associated_data, const Parameters& parameters,
            MutableByteView output) noexcept;

// A 32-byte key without secret or associated data.
std::optional<SecretArray<32>> derive_key(ByteView password, ByteView salt, const Parameters& parameters);

}  // namespace tuq::crypto::argon2id
