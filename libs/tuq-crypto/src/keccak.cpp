#include "tuq/crypto/keccak.hpp"

#include <algorithm>
#include <atomic>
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

// Chi over one plane of five rotated lanes, into `to`.
[[gnu::always_inline]] inline void chi_plane(std::uint64_t b0, std::uint64_t b1, std::uint64_t b2, std::uint64_t b3,
                                             std::uint64_t b4, std::uint64_t* to) noexcept {
  to[0] = b0 ^ (~b1 & b2);
  to[1] = b1 ^ (~b2 & b3);
  to[2] = b2 ^ (~b3 & b4);
  to[3] = b3 ^ (~b4 & b0);
  to[4] = b4 ^ (~b0 & b1);
}

// One round from `a` into `to`, one output plane of five lanes at a time:
// theta's column parities first, then for each plane the five lanes rho and pi
// bring there, and chi over them at once. Only the plane in hand is live
// besides the parities, where rotating all twenty-five lanes before chi
// spilled registers and made the permutation some 6 % slower.
[[gnu::always_inline]] inline void round_by_planes(const std::uint64_t* a, std::uint64_t* to,
                                                   std::uint64_t round_constant) noexcept {
  const std::uint64_t c0 = a[0] ^ a[5] ^ a[10] ^ a[15] ^ a[20];
  const std::uint64_t c1 = a[1] ^ a[6] ^ a[11] ^ a[16] ^ a[21];
  const std::uint64_t c2 = a[2] ^ a[7] ^ a[12] ^ a[17] ^ a[22];
  const std::uint64_t c3 = a[3] ^ a[8] ^ a[13] ^ a[18] ^ a[23];
  const std::uint64_t c4 = a[4] ^ a[9] ^ a[14] ^ a[19] ^ a[24];
  const std::uint64_t d0 = c4 ^ rotl(c1, 1);
  const std::uint64_t d1 = c0 ^ rotl(c2, 1);
  const std::uint64_t d2 = c1 ^ rotl(c3, 1);
  const std::uint64_t d3 = c2 ^ rotl(c4, 1);
  const std::uint64_t d4 = c3 ^ rotl(c0, 1);
  chi_plane(a[0] ^ d0, rotl(a[6] ^ d1, 44), rotl(a[12] ^ d2, 43), rotl(a[18] ^ d3, 21), rotl(a[24] ^ d4, 14), to);
  to[0] ^= round_constant;
  chi_plane(rotl(a[3] ^ d3, 28), rotl(a[9] ^ d4, 20), rotl(a[10] ^ d0, 3), rotl(a[16] ^ d1, 45), rotl(a[22] ^ d2, 61),
            to + 5);
  chi_plane(rotl(a[1] ^ d1, 1), rotl(a[7] ^ d2, 6), rotl(a[13] ^ d3, 25), rotl(a[19] ^ d4, 8), rotl(a[20] ^ d0, 18),
            to + 10);
  chi_plane(rotl(a[4] ^ d4, 27), rotl(a[5] ^ d0, 36), rotl(a[11] ^ d1, 10), rotl(a[17] ^ d2, 15), rotl(a[23] ^ d3, 56),
            to + 15);
  chi_plane(rotl(a[2] ^ d2, 62), rotl(a[8] ^ d3, 55), rotl(a[14] ^ d4, 39), rotl(a[15] ^ d0, 41), rotl(a[21] ^ d1, 2),
            to + 20);
}

// The permutation, written once and compiled once for each instruction set
// below. Rounds go in pairs, each writing the other's input, so no round
// copies its result back.
[[gnu::always_inline]] inline void permute_lanes(std::array<std::uint64_t, 25>& state) noexcept {
  std::array<std::uint64_t, 25> other;
  for (std::size_t round = 0; round < 24; round += 2) {
    round_by_planes(state.data(), other.data(), round_constants[round]);
    round_by_planes(other.data(), state.data(), round_constants[round + 1]);
  }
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

// Read on every permutation, from any thread; written only by a test, before
// it starts the work it checks.
std::atomic<const internal::KeccakPermutation*>& permutation_choice() noexcept {
  static std::atomic<const internal::KeccakPermutation*> chosen{[] {
    const internal::KeccakPermutation* fastest = &permutations[0];
    for (const internal::KeccakPermutation& permutation : permutations) {
      if (permutation.runs_here()) fastest = &permutation;
    }
    return fastest;
  }()};
  return chosen;
}

}  // namespace

std::span<const internal::KeccakPermutation> internal::keccak_permutations() noexcept { return permutations; }

const internal::KeccakPermutation& internal::chosen_keccak_permutation() noexcept {
  return *permutation_choice().load(std::memory_order_acquire);
}

void internal::choose_keccak_permutation(const KeccakPermutation& permutation) noexcept {
  permutation_choice().store(&permutation, std::memory_order_release);
}

void keccak_f1600(std::array<std::uint64_t, 25>& state) noexcept {
  internal::chosen_keccak_permutation().permute(state);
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
