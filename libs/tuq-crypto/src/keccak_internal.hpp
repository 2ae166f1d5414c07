#pragma once

#include <array>
#include <cstdint>
#include <span>

// The forms of Keccak-f[1600] this build carries. keccak_f1600 runs the last
// one the processor can run, unless a test chose another; the tests hold every
// one that runs here to the portable form's output.
namespace tuq::crypto::internal {

struct KeccakPermutation {
  using Function = void (*)(std::array<std::uint64_t, 25>& state) noexcept;

  const char* name;
  bool (*runs_here)() noexcept;
  Function permute;
};

// The portable form first, then the faster ones in the order they are preferred.
std::span<const KeccakPermutation> keccak_permutations() noexcept;

const KeccakPermutation& chosen_keccak_permutation() noexcept;
void choose_keccak_permutation(const KeccakPermutation& permutation) noexcept;

}  // namespace tuq::crypto::internal
