#include "tuq/crypto/keccak.hpp"

#include <cstdio>
#include <cstdlib>

#include "tuq/crypto/secret.hpp"

namespace tuq::crypto {
namespace {

constexpr std::uint64_t round_constants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Rotation offsets and lane order of the combined rho and pi steps.
constexpr unsigned rho_offsets[24] = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                                      27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
constexpr unsigned pi_lanes[24] = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                                   15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};

constexpr std::uint64_t rotl(std::uint64_t x, unsigned n) noexcept { return (x << n) | (x >> (64 - n)); }

struct Parameters {
  std::size_t rate;
  std::uint8_t domain;
};

constexpr Parameters parameters_of(KeccakSponge::Function function) noexcept {
  switch (function) {
    case KeccakSponge::Function::Sha3_256: return {136, 0x06};
    case KeccakSponge::Function::Sha3_512: return {72, 0x06};
    case KeccakSponge::Function::Shake128: return {168, 0x1f};
    case KeccakSponge::Function::Shake256: return {136, 0x1f};
  }
  return {136, 0x06};
}

void xor_byte(std::array<std::uint64_t, 25>& state, std::size_t index, std::uint8_t byte) noexcept {
  state[index / 8] ^= static_cast<std::uint64_t>(byte) << (8 * (index % 8));
}

std::uint8_t read_byte(const std::array<std::uint64_t, 25>& state, std::size_t index) noexcept {
  return static_cast<std::uint8_t>(state[index / 8] >> (8 * (index % 8)));
}

}  // namespace

void keccak_f1600(std::array<std::uint64_t, 25>& a) noexcept {
  for (std::uint64_t round_constant : round_constants) {
    std::uint64_t c[5];
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; ++x) {
      std::uint64_t d = c[(x + 4) % 5] ^ rotl(c[(x + 1) % 5], 1);
      for (int y = 0; y < 25; y += 5) a[y + x] ^= d;
    }
    std::uint64_t current = a[1];
    for (int i = 0; i < 24; ++i) {
      std::uint64_t next = a[pi_lanes[i]];
      a[pi_lanes[i]] = rotl(current, rho_offsets[i]);
      current = next;
    }
    for (int y = 0; y < 25; y += 5) {
      std::uint64_t row[5];
      for (int x = 0; x < 5; ++x) row[x] = a[y + x];
      for (int x = 0; x < 5; ++x) a[y + x] = row[x] ^ (~row[(x + 1) % 5] & row[(x + 2) % 5]);
    }
    a[0] ^= round_constant;
  }
}

KeccakSponge::KeccakSponge(Function function) noexcept
    : rate_(parameters_of(function).rate), domain_(parameters_of(function).domain) {}

KeccakSponge::~KeccakSponge() {
  wipe({reinterpret_cast<std::uint8_t*>(state_.data()), sizeof state_});
}

void KeccakSponge::absorb(ByteView input) noexcept {
  if (squeezing_) {
    std::fputs("fatal: keccak sponge absorbed after squeezing\n", stderr);
    std::abort();
  }
  for (std::uint8_t byte : input) {
    xor_byte(state_, position_++, byte);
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
  for (std::uint8_t& byte : output) {
    if (position_ == rate_) {
      keccak_f1600(state_);
      position_ = 0;
    }
    byte = read_byte(state_, position_++);
  }
}

}  // namespace tuq::crypto
