#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// SHA-256 and SHA-512 compressions of independent blocks side by side; the
// hash-based signatures run most of their compressions this way. A
// processor's SHA-256 instructions finish one compression only some cycles
// after they start it: four interleaved keep them busy, about a third quicker
// per compression than one at a time. SHA-512 has no such instructions here,
// but runs eight blocks at once in the 512-bit registers, a lane each, about
// three times as quick per compression as one at a time. A processor without
// them compresses the lanes one after another with OpenSSL's compression.
namespace tuq::crypto::internal {

constexpr std::size_t sha256_lanes = 4;

// a..h, as words.
using Sha256State = std::array<std::uint32_t, 8>;
using Sha256Block = std::array<std::uint8_t, 64>;

constexpr std::size_t sha512_lanes = 8;

using Sha512State = std::array<std::uint64_t, 8>;
using Sha512Block = std::array<std::uint8_t, 128>;

// One way of compressing a group of lanes: blocks[i] into states[i], each as
// the standard's compression function does, every lane's block and state
// read before any lane's state is written.
template <typename State, typename Block, std::size_t lanes>
struct LanesForm {
  using Function = void (*)(std::array<State, lanes>& states, const std::array<Block, lanes>& blocks) noexcept;

  const char* name;
  bool (*runs_here)() noexcept;
  Function compress;
};

using Sha256LanesForm = LanesForm<Sha256State, Sha256Block, sha256_lanes>;
using Sha512LanesForm = LanesForm<Sha512State, Sha512Block, sha512_lanes>;

// The one-at-a-time form first, which runs anywhere, then the faster ones in
// the order they are preferred.
std::span<const Sha256LanesForm> sha256_lanes_forms() noexcept;
std::span<const Sha512LanesForm> sha512_lanes_forms() noexcept;

// The forms the compressions below run: the last of each table that runs
// here, unless a test chose another (processor_paths.hpp).
const Sha256LanesForm& chosen_sha256_lanes_form() noexcept;
const Sha512LanesForm& chosen_sha512_lanes_form() noexcept;
void choose_sha256_lanes_form(const Sha256LanesForm& form) noexcept;
void choose_sha512_lanes_form(const Sha512LanesForm& form) noexcept;

void compress_sha256_lanes(std::array<Sha256State, sha256_lanes>& states,
                           const std::array<Sha256Block, sha256_lanes>& blocks) noexcept;
void compress_sha512_lanes(std::array<Sha512State, sha512_lanes>& states,
                           const std::array<Sha512Block, sha512_lanes>& blocks) noexcept;

}  // namespace tuq::crypto::internal
