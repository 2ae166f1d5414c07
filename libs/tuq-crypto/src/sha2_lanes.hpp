#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// SHA-256 and SHA-512 compressions of independent blocks side by side; the
// hash-based signatures run most of their compressions this way. A
// processor's SHA-256 instructions finish one compression only some cycles
// after they start it: four interleaved keep them busy, about a third quicker
// per compression than one at a time. SHA-512 has no such instructions here,
// but runs eight blocks at once in the 512-bit registers, a lane each, about
// three times as quick per compression as one at a time.
namespace tuq::crypto::internal {

constexpr std::size_t sha256_lanes = 4;

// a..h, as words.
using Sha256State = std::array<std::uint32_t, 8>;
using Sha256Block = std::array<std::uint8_t, 64>;

// Whether this processor has the SHA-256 instructions compress_sha256_lanes needs.
bool has_sha256_instructions() noexcept;

// Compresses blocks[i] into states[i], each as the standard's compression
// function does. Only where has_sha256_instructions().
void compress_sha256_lanes(std::array<Sha256State, sha256_lanes>& states,
                           const std::array<Sha256Block, sha256_lanes>& blocks) noexcept;

constexpr std::size_t sha512_lanes = 8;

using Sha512State = std::array<std::uint64_t, 8>;
using Sha512Block = std::array<std::uint8_t, 128>;

// Whether this processor has the 512-bit instructions compress_sha512_lanes needs.
bool has_sha512_lanes() noexcept;

// As compress_sha256_lanes, for SHA-512. Only where has_sha512_lanes().
void compress_sha512_lanes(std::array<Sha512State, sha512_lanes>& states,
                           const std::array<Sha512Block, sha512_lanes>& blocks) noexcept;

}  // namespace tuq::crypto::internal
