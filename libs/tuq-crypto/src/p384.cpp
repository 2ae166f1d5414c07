#include "tuq/crypto/p384.hpp"

#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "openssl_handles.hpp"

namespace tuq::crypto::p384 {
namespace {

// The group is immutable once built and shared by all threads.
const EC_GROUP* curve() noexcept {
  static EC_GROUP* const group = EC_GROUP_new_by_curve_name(NID_secp384r1);
  if (group == nullptr) {
    std::fputs("fatal: P-384 is not available\n", stderr);
    std::abort();
  }
  return group;
}

// 1 <= scalar < n, computed without branching on the scalar's bytes: only
// the answer is revealed, which a caller sampling scalars reveals anyway.
bool in_group_range(const Scalar& scalar) noexcept {
  static constexpr std::uint8_t order[scalar_size] = {
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xc7, 0x63, 0x4d, 0x81, 0xf4, 0x37, 0x2d, 0xdf,
      0x58, 0x1a, 0x0d, 0xb2, 0x48, 0xb0, 0xa7, 0x7a, 0xec, 0xec, 0x19, 0x6a, 0xcc, 0xc5, 0x29, 0x73,
  };
  unsigned borrow = 0;
  unsigned any_bit = 0;
  for (std::size_t i = scalar_size; i-- > 0;) {
    const unsigned difference = unsigned{scalar.data()[i]} - unsigned{order[i]} - borrow;
    borrow = (difference >> 8) & 1U;
    any_bit |= scalar.data()[i];
  }
  return (borrow & static_cast<unsigned>(any_bit != 0)) != 0;
}

// The scalar as a constant-time bignum, or nothing when it is out of range.
openssl::Bignum secret_scalar(const Scalar& scalar) noexcept {
  if (!in_group_range(scalar)) return nullptr;
  openssl::Bignum number(BN_secure_new());
  if (!number) return nullptr;
  BN_set_flags(number.get(), BN_FLG_CONSTTIME);
  if (BN_bin2bn(scalar.data(), static_cast<int>(scalar_size), number.get()) == nullptr) return nullptr;
  return number;
}

openssl::Point decode(const PublicPoint& point, BN_CTX* context) noexcept {
  openssl::Point decoded(EC_POINT_new(curve()));
  const ByteView bytes = point.encoded();
  if (!decoded || EC_POINT_oct2point(curve(), decoded.get(), bytes.data(), bytes.size(), context) != 1) return nullptr;
  return decoded;
}

// x || y of an affine point that is not at infinity.
bool affine_coordinates(const EC_POINT* point, MutableByteView out, BN_CTX* context) noexcept {
  openssl::Bignum x(BN_secure_new());
  openssl::Bignum y(BN_secure_new());
  return x && y && EC_POINT_is_at_infinity(curve(), point) == 0 &&
         EC_POINT_get_affine_coordinates(curve(), point, x.get(), y.get(), context) == 1 &&
         BN_bn2binpad(x.get(), out.data(), static_cast<int>(coordinate_size)) == static_cast<int>(coordinate_size) &&
         BN_bn2binpad(y.get(), out.data() + coordinate_size, static_cast<int>(coordinate_size)) ==
             static_cast<int>(coordinate_size);
}

}  // namespace

std::optional<PublicPoint> PublicPoint::parse(ByteView encoded) noexcept {
  // Only the uncompressed form is taken: the compressed and hybrid forms
  // would give one point several encodings.
  if (encoded.size() != point_size || encoded[0] != 0x04) return std::nullopt;
  const openssl::BignumContext context(BN_CTX_new());
  openssl::Point point(EC_POINT_new(curve()));
  // oct2point refuses coordinates of p or more and points off the curve.
  if (!context || !point ||
      EC_POINT_oct2point(curve(), point.get(), encoded.data(), encoded.size(), context.get()) != 1 ||
      EC_POINT_is_at_infinity(curve(), point.get()) != 0 ||
      EC_POINT_is_on_curve(curve(), point.get(), context.get()) != 1) {
    // A refused point is an answer, not an error for whoever reads OpenSSL's queue next.
    ERR_clear_error();
    return std::nullopt;
  }
  PublicPoint parsed;
  std::copy(encoded.begin(), encoded.end(), parsed.encoded_.begin());
  return parsed;
}

bool is_valid_scalar(const Scalar& scalar) noexcept { return secret_scalar(scalar) != nullptr; }

std::optional<PublicPoint> public_point(const Scalar& scalar) {
  const openssl::BignumContext context(BN_CTX_secure_new());
  if (!context) return std::nullopt;
  const openssl::Bignum number = secret_scalar(scalar);
  openssl::Point point(EC_POINT_new(curve()));
  std::array<std::uint8_t, point_size> encoded{0x04};
  if (!number || !point || EC_POINT_mul(curve(), point.get(), number.get(), nullptr, nullptr, context.get()) != 1 ||
      !affine_coordinates(point.get(), MutableByteView(encoded).subspan(1), context.get())) {
    return std::nullopt;
  }
  return PublicPoint::parse(encoded);
}

std::optional<SharedPoint> shared_point(const Scalar& scalar, const PublicPoint& peer) {
  const openssl::BignumContext context(BN_CTX_secure_new());
  if (!context) return std::nullopt;
  const openssl::Bignum number = secret_scalar(scalar);
  const openssl::Point peer_point = decode(peer, context.get());
  openssl::Point product(EC_POINT_new(curve()));
  SharedPoint out;
  // A single-point multiplication runs OpenSSL's constant-time ladder.
  if (!number || !peer_point || !product ||
      EC_POINT_mul(curve(), product.get(), nullptr, peer_point.get(), number.get(), context.get()) != 1 ||
      !affine_coordinates(product.get(), out.mutable_view(), context.get())) {
    return std::nullopt;
  }
  return out;
}

std::optional<SharedX> shared_x(const Scalar& scalar, const PublicPoint& peer) {
  const std::optional<SharedPoint> point = shared_point(scalar, peer);
  if (!point) return std::nullopt;
  return SharedX(point->view().first(coordinate_size));
}

}  // namespace tuq::crypto::p384
