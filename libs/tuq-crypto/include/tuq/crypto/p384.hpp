#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "tuq/crypto/bytes.hpp"
#include "tuq/crypto/secret.hpp"

// ECDH over NIST P-384 with points in uncompressed SEC1 form (0x04 || x || y).
namespace tuq::crypto::p384 {

constexpr std::size_t scalar_size = 48;
constexpr std::size_t coordinate_size = 48;
constexpr std::size_t point_size = 97;

using Scalar = SecretArray<scalar_size>;               // big-endian
using SharedX = SecretArray<coordinate_size>;          // x of the shared point
using SharedPoint = SecretArray<2 * coordinate_size>;  // x || y of the shared point

// A point checked on parse: 97 bytes, first byte 0x04, both coordinates below
// the field prime, on the curve (the group has cofactor 1, so this also puts it
// in the prime-order group and excludes infinity).
class PublicPoint {
 public:
  static std::optional<PublicPoint> parse(ByteView encoded) noexcept;

  [[nodiscard]] ByteView encoded() const noexcept { return encoded_; }

 private:
  PublicPoint() = default;
  std::array<std::uint8_t, point_size> encoded_{};
};

// True when the big-endian scalar lies in [1, n-1] for the group order n.
bool is_valid_scalar(const Scalar& scalar) noexcept;

// [scalar]G; nothing when the scalar is not valid.
std::optional<PublicPoint> public_point(const Scalar& scalar);

// [scalar]peer as x || y; nothing when the scalar is not valid.
std::optional<SharedPoint> shared_point(const Scalar& scalar, const PublicPoint& peer);
// The x coordinate only (the usual ECDH shared secret).
std::optional<SharedX> shared_x(const Scalar& scalar, const PublicPoint& peer);

}  // namespace tuq::crypto::p384
