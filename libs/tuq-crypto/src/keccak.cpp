#include "tuq/crypto/keccak.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "keccak_internal.hpp"
#include "tuq/crypto/secret.hpp"

namespace tuq::crypto {
namespace {

constexpr std::uint64_t round_constants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL, 0x000000000000808bULL,
    0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL, 0x000000000000008aULL, 0x0000000000000088ULL,
    0x0000000080008009ULL, 0x000000008000000aULL, 0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL,
    0x8000000000008003ULL, 0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

constexpr std::uint64_t rotl(std::uint64_t x, unsigned n) noexcept { return (x << n) | (x >> (64 - n)); }

struct Parameters {
  std::size_t rate;
  std::uint8_t domain;
};

constexpr Parameters parameters_of(KeccakSponge::Function function) noexcept {
  switch (function) {
    case KeccakSponge::Function::Sha3_256: return {.rate = 136, .domain = 0x06};
    case KeccakSponge::Function::Sha3_512: return {.rate = 72, .domain = 0x06};
    case KeccakSponge::Function::Shake128: return {.rate = 168, .domain = 0x1f};
    case KeccakSponge::Function::Shake256: return {.rate = 136, .domain = 0x1f};
  }
  return {.rate = 136, .domain = 0x06};
}

void xor_byte(std::array<std::uint64_t, 25>& state, std::size_t index, std::uint8_t byte) noexcept {
  state[index / 8] ^= static_cast<std::uint64_t>(byte) << (8 * (index % 8));
}

std::uint8_t read_byte(const std::array<std::uint64_t, 25>& state, std::size_t index) noexcept {
  return static_cast<std::uint8_t>(state[index / 8] >> (8 * (index % 8)));
}

// The permutation, written once and compiled once for each instruction set
// below. Straight-line round body over locals: the lanes stay in registers.
[[gnu::always_inline]] inline void permute_lanes(std::array<std::uint64_t, 25>& state) noexcept {
  std::uint64_t a0 = state[0], a1 = state[1], a2 = state[2], a3 = state[3], a4 = state[4], a5 = state[5], a6 = state[6],
                a7 = state[7], a8 = state[8], a9 = state[9], a10 = state[10], a11 = state[11], a12 = state[12],
                a13 = state[13], a14 = state[14], a15 = state[15], a16 = state[16], a17 = state[17], a18 = state[18],
                a19 = state[19], a20 = state[20], a21 = state[21], a22 = state[22], a23 = state[23], a24 = state[24];
  for (std::uint64_t round_constant : round_constants) {
    const std::uint64_t c0 = a0 ^ a5 ^ a10 ^ a15 ^ a20;
    const std::uint64_t c1 = a1 ^ a6 ^ a11 ^ a16 ^ a21;
    const std::uint64_t c2 = a2 ^ a7 ^ a12 ^ a17 ^ a22;
    const std::uint64_t c3 = a3 ^ a8 ^ a13 ^ a18 ^ a23;
    const std::uint64_t c4 = a4 ^ a9 ^ a14 ^ a19 ^ a24;
    const std::uint64_t d0 = c4 ^ rotl(c1, 1);
    const std::uint64_t d1 = c0 ^ rotl(c2, 1);
    const std::uint64_t d2 = c1 ^ rotl(c3, 1);
    const std::uint64_t d3 = c2 ^ rotl(c4, 1);
    const std::uint64_t d4 = c3 ^ rotl(c0, 1);
    const std::uint64_t b0 = a0 ^ d0;
    const std::uint64_t b16 = rotl(a5 ^ d0, 36);
    const std::uint64_t b7 = rotl(a10 ^ d0, 3);
    const std::uint64_t b23 = rotl(a15 ^ d0, 41);
    const std::uint64_t b14 = rotl(a20 ^ d0, 18);
    const std::uint64_t b10 = rotl(a1 ^ d1, 1);
    const std::uint64_t b1 = rotl(a6 ^ d1, 44);
    const std::uint64_t b17 = rotl(a11 ^ d1, 10);
    const std::uint64_t b8 = rotl(a16 ^ d1, 45);
    const std::uint64_t b24 = rotl(a21 ^ d1, 2);
    const std::uint64_t b20 = rotl(a2 ^ d2, 62);
    const std::uint64_t b11 = rotl(a7 ^ d2, 6);
    const std::uint64_t b2 = rotl(a12 ^ d2, 43);
    const std::uint64_t b18 = rotl(a17 ^ d2, 15);
    const std::uint64_t b9 = rotl(a22 ^ d2, 61);
    const std::uint64_t b5 = rotl(a3 ^ d3, 28);
    const std::uint64_t b21 = rotl(a8 ^ d3, 55);
    const std::uint64_t b12 = rotl(a13 ^ d3, 25);
    const std::uint64_t b3 = rotl(a18 ^ d3, 21);
    const std::uint64_t b19 = rotl(a23 ^ d3, 56);
    const std::uint64_t b15 = rotl(a4 ^ d4, 27);
    const std::uint64_t b6 = rotl(a9 ^ d4, 20);
    const std::uint64_t b22 = rotl(a14 ^ d4, 39);
    const std::uint64_t b13 = rotl(a19 ^ d4, 8);
    const std::uint64_t b4 = rotl(a24 ^ d4, 14);
    a0 = b0 ^ (~b1 & b2);
    a1 = b1 ^ (~b2 & b3);
    a2 = b2 ^ (~b3 & b4);
    a3 = b3 ^ (~b4 & b0);
    a4 = b4 ^ (~b0 & b1);
    a5 = b5 ^ (~b6 & b7);
    a6 = b6 ^ (~b7 & b8);
    a7 = b7 ^ (~b8 & b9);
    a8 = b8 ^ (~b9 & b5);
    a9 = b9 ^ (~b5 & b6);
    a10 = b10 ^ (~b11 & b12);
    a11 = b11 ^ (~b12 & b13);
    a12 = b12 ^ (~b13 & b14);
    a13 = b13 ^ (~b14 & b10);
    a14 = b14 ^ (~b10 & b11);
    a15 = b15 ^ (~b16 & b17);
    a16 = b16 ^ (~b17 & b18);
    a17 = b17 ^ (~b18 & b19);
    a18 = b18 ^ (~b19 & b15);
    a19 = b19 ^ (~b15 & b16);
    a20 = b20 ^ (~b21 & b22);
    a21 = b21 ^ (~b22 & b23);
    a22 = b22 ^ (~b23 & b24);
    a23 = b23 ^ (~b24 & b20);
    a24 = b24 ^ (~b20 & b21);
    a0 ^= round_constant;
  }
  state[0] = a0;
  state[1] = a1;
  state[2] = a2;
  state[3] = a3;
  state[4] = a4;
  state[5] = a5;
  state[6] = a6;
  state[7] = a7;
  state[8] = a8;
  state[9] = a9;
  state[10] = a10;
  state[11] = a11;
  state[12] = a12;
  state[13] = a13;
  state[14] = a14;
  state[15] = a15;
  state[16] = a16;
  state[17] = a17;
  state[18] = a18;
  state[19] = a19;
  state[20] = a20;
  state[21] = a21;
  state[22] = a22;
  state[23] = a23;
  state[24] = a24;
}

void permute_portable(std::array<std::uint64_t, 25>& state) noexcept { permute_lanes(state); }

bool runs_anywhere() noexcept { return true; }

#if defined(__x86_64__)
// With BMI1, chi's and-not is one instruction (andn), and with BMI2 a rotation
// writes a register of its own (rorx) instead of first copying its input. The
// product itself is built for the first x86-64 processors, which have neither.
[[gnu::target("bmi,bmi2")]] void permute_bmi(std::array<std::uint64_t, 25>& state) noexcept { permute_lanes(state); }

bool runs_bmi() noexcept {
  __builtin_cpu_init();  // a static initialiser may hash before the runtime has read cpuid
  return __builtin_cpu_supports("bmi") != 0 && __builtin_cpu_supports("bmi2") != 0;
}
#endif

constexpr internal::KeccakPermutation permutations[] = {
    {.name = "portable", .runs_here = runs_anywhere, .permute = permute_portable},
#if defined(__x86_64__)
    {.name = "bmi1+bmi2", .runs_here = runs_bmi, .permute = permute_bmi},
#endif
};

internal::KeccakPermutation::Function fastest_permutation() noexcept {
  internal::KeccakPermutation::Function chosen = permutations[0].permute;
  for (const internal::KeccakPermutation& permutation : permutations) {
    if (permutation.runs_here()) chosen = permutation.permute;
  }
  return chosen;
}

}  // namespace

std::span<const internal::KeccakPermutation> internal::keccak_permutations() noexcept { return permutations; }

void keccak_f1600(std::array<std::uint64_t, 25>& state) noexcept {
  static const internal::KeccakPermutation::Function permute = fastest_permutation();
  permute(state);
}

KeccakSponge::KeccakSponge(Function function) noexcept
    : rate_(parameters_of(function).rate), domain_(parameters_of(function).domain) {}

KeccakSponge::~KeccakSponge() { wipe({reinterpret_cast<std::uint8_t*>(state_.data()), sizeof state_}); }

// Whole lanes are absorbed and squeezed eight bytes at a time: moved byte by
// byte, the bytes took a quarter of an ML-DSA key generation, which squeezes
// some 47 KiB to expand its matrix.
void KeccakSponge::absorb(ByteView input) noexcept {
  if (squeezing_) {
    std::fputs("fatal: keccak sponge absorbed after squeezing\n", stderr);
    std::abort();
  }
  const std::uint8_t* in = input.data();
  std::size_t left = input.size();
  while (left > 0) {
    if (position_ % 8 == 0 && left >= 8) {
      std::uint64_t lane = 0;
      std::memcpy(&lane, in, sizeof lane);
      if constexpr (std::endian::native == std::endian::big) lane = __builtin_bswap64(lane);
      state_[position_ / 8] ^= lane;
      position_ += 8;
      in += 8;
      left -= 8;
    } else {
      xor_byte(state_, position_++, *in++);
      --left;
    }
    if (position_ == rate_) {
      keccak_f1600(state_);
      position_ = 0;
    }
  }
}

void KeccakSponge::finish_absorbing() noexcept {
  xor_byte(state_, position_, domain_);
  xor_byte(state_, rate_ - 1, 0x80);
  keccak_f1600(state_);
  position_ = 0;
  squeezing_ = true;
}

void KeccakSponge::squeeze(MutableByteView output) noexcept {
  if (!squeezing_) finish_absorbing();
  std::uint8_t* out = output.data();
  std::size_t left = output.size();
  while (left > 0) {
    if (position_ == rate_) {
      keccak_f1600(state_);
      position_ = 0;
    }
    if (position_ % 8 == 0 && left >= 8) {
      // Every whole lane the block still holds and the output still wants, at
      // once: the samplers squeeze whole blocks.
      const std::size_t size = std::min(rate_ - position_, left) / 8 * 8;
      if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, reinterpret_cast<const std::uint8_t*>(state_.data()) + position_, size);
      } else {
        for (std::size_t offset = 0; offset < size; offset += 8) {
          const std::uint64_t lane = __builtin_bswap64(state_[(position_ + offset) / 8]);
          std::memcpy(out + offset, &lane, sizeof lane);
        }
      }
      position_ += size;
      out += size;
      left -= size;
    } else {
      *out++ = read_byte(state_, position_++);
      --left;
    }
  }
}

}  // namespace tuq::crypto
