#pragma once

#include <cstdint>

// Arithmetic modulo q = 3329 for ML-KEM. Every function here runs in time
// independent of its arguments: no branches, no table lookups and no division
// (a hardware divide takes data-dependent time, and the values are secret).
namespace tuq::crypto::mlkem::field {

constexpr std::int16_t q = 3329;
// q^-1 mod 2^16, as a signed 16-bit value.
constexpr std::int16_t q_inverse = -3327;
// 2^32 mod q: multiplying by it in Montgomery form moves a value into Montgomery form.
constexpr std::int16_t montgomery_r_squared = 1353;
// 2^32 / 128 mod q: undoes the Montgomery factor of the pointwise products and
// the factor 128 of the inverse transform in one multiplication.
constexpr std::int16_t inverse_ntt_scale = 1441;

// a * 2^-16 mod q, for |a| < q * 2^15; the result lies in (-q, q).
constexpr std::int16_t montgomery_reduce(std::int32_t a) noexcept {
  const auto t = static_cast<std::int16_t>(static_cast<std::int16_t>(a) * q_inverse);
  return static_cast<std::int16_t>((a - static_cast<std::int32_t>(t) * q) >> 16);
}

constexpr std::int16_t montgomery_multiply(std::int16_t a, std::int16_t b) noexcept {
  return montgomery_reduce(static_cast<std::int32_t>(a) * b);
}

// The representative of a modulo q in [-(q-1)/2, (q-1)/2], for any 16-bit a.
constexpr std::int16_t barrett_reduce(std::int16_t a) noexcept {
  constexpr std::int32_t v = ((1 << 26) + q / 2) / q;
  const auto t = static_cast<std::int16_t>((v * a + (1 << 25)) >> 26);
  return static_cast<std::int16_t>(a - t * q);
}

// Maps a value in (-q, q) to [0, q).
constexpr std::int16_t to_unsigned(std::int16_t a) noexcept { return static_cast<std::int16_t>(a + ((a >> 15) & q)); }

// Maps a value in [0, 2q) to [0, q).
constexpr std::uint16_t subtract_q_if_needed(std::uint16_t a) noexcept {
  const auto reduced = static_cast<std::int16_t>(a - q);
  return static_cast<std::uint16_t>(reduced + ((reduced >> 15) & q));
}

// floor(n / q) for n < 2^23 by multiplication: the magic constant is
// ceil(2^36 / q), exact over that whole range.
constexpr std::uint32_t divide_by_q(std::uint32_t n) noexcept {
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(n) * 20642679u) >> 36);
}

// Compress_d of FIPS 203: round(2^d / q * x) mod 2^d, for x in [0, q) and d <= 11.
constexpr std::uint16_t compress(std::uint16_t x, unsigned d) noexcept {
  const std::uint32_t scaled = (static_cast<std::uint32_t>(x) << d) + static_cast<std::uint32_t>(q / 2);
  return static_cast<std::uint16_t>(divide_by_q(scaled) & ((1u << d) - 1));
}

// Decompress_d of FIPS 203: round(q / 2^d * y), for y < 2^d.
constexpr std::uint16_t decompress(std::uint16_t y, unsigned d) noexcept {
  return static_cast<std::uint16_t>((static_cast<std::uint32_t>(y) * q + (1u << (d - 1))) >> d);
}

}  // namespace tuq::crypto::mlkem::field
