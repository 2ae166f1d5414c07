#include "tuq/crypto/ed25519.hpp"

#include <openssl/err.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <cstdio>
#include <cstdlib>

#include "openssl_handles.hpp"
#include "fatal.hpp"

namespace tuq::crypto::ed25519 {
namespace {

// Point decoding and the small-order test work on public values only (keys
// and the R half of signatures), so OpenSSL's variable-time bignums suffice.
// The arithmetic is affine over GF(p), p = 2^255 - 19, on
// -x^2 + y^2 = 1 + d x^2 y^2.
struct Field {
  openssl::Bignum p{BN_new()};
  openssl::Bignum d{BN_new()};

  Field() {
    BN_CTX* context = BN_CTX_new();
    openssl::Bignum numerator(BN_new());
    openssl::Bignum denominator(BN_new());
    bool ok = context != nullptr && p && d && numerator && denominator && BN_set_bit(p.get(), 255) == 1 &&
              BN_sub_word(p.get(), 19) == 1 && BN_set_word(numerator.get(), 121665) == 1 &&
              BN_sub(numerator.get(), p.get(), numerator.get()) == 1 && BN_set_word(denominator.get(), 121666) == 1 &&
              BN_mod_inverse(denominator.get(), denominator.get(), p.get(), context) != nullptr &&
              BN_mod_mul(d.get(), numerator.get(), denominator.get(), p.get(), context) == 1;
    BN_CTX_free(context);
    if (!ok) fatal("Ed25519 field constants could not be built");
  }
};

const Field& field() {
  static const Field instance;
  return instance;
}

struct AffinePoint {
  openssl::Bignum x{BN_new()};
  openssl::Bignum y{BN_new()};
};

openssl::Bignum little_endian_number(const std::uint8_t* bytes, std::size_t size) {
  return openssl::Bignum(BN_lebin2bn(bytes, static_cast<int>(size), nullptr));
}

// RFC 8032, 5.1.3. Nothing when the encoding is not a point: y not below p,
// x^2 without a square root, or x = 0 with the sign bit set.
std::optional<AffinePoint> decode_point(ByteView encoded, BN_CTX* context) {
  if (encoded.size() != 32) return std::nullopt;
  const Field& f = field();
  std::uint8_t y_bytes[32];
  std::copy(encoded.begin(), encoded.end(), y_bytes);
  const bool x_negative = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7f;

  AffinePoint point;
  point.y = little_endian_number(y_bytes, sizeof y_bytes);
  openssl::Bignum y_squared(BN_new());
  openssl::Bignum u(BN_new());
  openssl::Bignum v(BN_new());
  openssl::Bignum x_squared(BN_new());
  openssl::Bignum check(BN_new());
  if (!point.x || !point.y || !y_squared || !u || !v || !x_squared || !check) return std::nullopt;
  if (BN_cmp(point.y.get(), f.p.get()) >= 0) return std::nullopt;

  // x^2 = (y^2 - 1) / (d y^2 + 1); the denominator is never zero since d is not a square.
  if (BN_mod_sqr(y_squared.get(), point.y.get(), f.p.get(), context) != 1 ||
      BN_mod_sub(u.get(), y_squared.get(), BN_value_one(), f.p.get(), context) != 1 ||
      BN_mod_mul(v.get(), f.d.get(), y_squared.get(), f.p.get(), context) != 1 ||
      BN_mod_add(v.get(), v.get(), BN_value_one(), f.p.get(), context) != 1 ||
      BN_mod_inverse(v.get(), v.get(), f.p.get(), context) == nullptr ||
      BN_mod_mul(x_squared.get(), u.get(), v.get(), f.p.get(), context) != 1) {
    return std::nullopt;
  }
  if (BN_is_zero(x_squared.get())) {
    if (x_negative) return std::nullopt;
    BN_zero(point.x.get());
    return point;
  }
  if (BN_mod_sqrt(point.x.get(), x_squared.get(), f.p.get(), context) == nullptr) return std::nullopt;
  if (BN_mod_sqr(check.get(), point.x.get(), f.p.get(), context) != 1 || BN_cmp(check.get(), x_squared.get()) != 0) {
    return std::nullopt;
  }
  if ((BN_is_odd(point.x.get()) != 0) != x_negative && BN_sub(point.x.get(), f.p.get(), point.x.get()) != 1) {
    return std::nullopt;
  }
  return point;
}

// [2]P in affine form: x' = 2xy / (y^2 - x^2), y' = (y^2 + x^2) / (2 - y^2 + x^2).
// Both denominators are non-zero for every curve point (the formulas are complete).
bool double_point(AffinePoint& point, BN_CTX* context) {
  const Field& f = field();
  openssl::Bignum xx(BN_new());
  openssl::Bignum yy(BN_new());
  openssl::Bignum xy2(BN_new());
  openssl::Bignum denominator(BN_new());
  openssl::Bignum numerator(BN_new());
  openssl::Bignum two(BN_new());
  return xx && yy && xy2 && denominator && numerator && two && BN_set_word(two.get(), 2) == 1 &&
         BN_mod_sqr(xx.get(), point.x.get(), f.p.get(), context) == 1 &&
         BN_mod_sqr(yy.get(), point.y.get(), f.p.get(), context) == 1 &&
         BN_mod_mul(xy2.get(), point.x.get(), point.y.get(), f.p.get(), context) == 1 &&
         BN_mod_add(xy2.get(), xy2.get(), xy2.get(), f.p.get(), context) == 1 &&
         BN_mod_sub(denominator.get(), yy.get(), xx.get(), f.p.get(), context) == 1 &&
         BN_mod_inverse(denominator.get(), denominator.get(), f.p.get(), context) != nullptr &&
         BN_mod_mul(point.x.get(), xy2.get(), denominator.get(), f.p.get(), context) == 1 &&
         BN_mod_add(numerator.get(), yy.get(), xx.get(), f.p.get(), context) == 1 &&
         BN_mod_sub(denominator.get(), two.get(), yy.get(), f.p.get(), context) == 1 &&
         BN_mod_add(denominator.get(), denominator.get(), xx.get(), f.p.get(), context) == 1 &&
         BN_mod_inverse(denominator.get(), denominator.get(), f.p.get(), context) != nullptr &&
         BN_mod_mul(point.y.get(), numerator.get(), denominator.get(), f.p.get(), context) == 1;
}

// A point decodes and [8]P is not the identity (0, 1).
bool is_point_of_large_order(ByteView encoded) {
  const openssl::BignumContext context(BN_CTX_new());
  if (!context) return false;
  std::optional<AffinePoint> point = decode_point(encoded, context.get());
  if (!point) return false;
  for (int i = 0; i < 3; ++i) {
    if (!double_point(*point, context.get())) return false;
  }
  return !(BN_is_zero(point->x.get()) && BN_is_one(point->y.get()));
}

// S < l = 2^252 + 27742317777372353535851937790883648493, compared as
// little-endian numbers from the top byte down.
bool is_canonical_scalar(const std::uint8_t* s) noexcept {
  static constexpr std::uint8_t order[32] = {
      0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10,
  };
  for (std::size_t i = 32; i-- > 0;) {
    if (s[i] != order[i]) return s[i] < order[i];
  }
  return false;
}

// The encodings a lenient decoder takes for a point of small order: the
// eight points of the torsion subgroup, then the identity and the point of
// order two with the sign bit of their zero x set, which RFC 8032 refuses.
constexpr std::uint8_t small_order_encodings[10][32] = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80},
    {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x85},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0xfa},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
};

bool is_small_order_encoding(const std::uint8_t* encoded) noexcept {
  for (const auto& entry : small_order_encodings) {
    if (std::equal(entry, entry + 32, encoded)) return true;
  }
  return false;
}

// y (the encoding without its sign bit) below p = 2^255 - 19, compared as
// little-endian numbers from the top byte down.
bool is_canonical_y(const std::uint8_t* encoded) noexcept {
  if ((encoded[31] & 0x7f) != 0x7f) return true;
  for (std::size_t i = 30; i > 0; --i) {
    if (encoded[i] != 0xff) return true;
  }
  return encoded[0] < 0xed;
}

openssl::Pkey private_pkey(const Seed& seed) {
  openssl::Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed_size));
  if (!key) fatal("Ed25519 key could not be built");
  return key;
}

// The last public key a thread verified with, and a verification context set
// up for it: the signatures a thread checks mostly come from a few keys, and
// building the key and setting a context up from it cost a tenth of a
// verification, where taking the context up again costs next to nothing.
// Public values only.
class VerifyingKeys {
 public:
  // A context ready for one verification with `public_key` (32 bytes), or
  // null when OpenSSL cannot make one.
  EVP_MD_CTX* ready(ByteView public_key) {
    if (context_ && std::equal(public_key.begin(), public_key.end(), held_.begin())) {
      if (EVP_DigestVerifyInit(context_.get(), nullptr, nullptr, nullptr, nullptr) == 1) return context_.get();
      ERR_clear_error();
    }
    context_.reset();
    key_ = openssl::Pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
    openssl::MdContext context(EVP_MD_CTX_new());
    if (!key_ || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1) {
      return nullptr;
    }
    std::copy(public_key.begin(), public_key.end(), held_.begin());
    context_ = std::move(context);
    return context_.get();
  }

 private:
  PublicKey held_{};
  openssl::Pkey key_;
  openssl::MdContext context_;  // set up for key_, which holds held_
};

VerifyingKeys& verifying_keys() {
  thread_local VerifyingKeys instance;
  return instance;
}

}  // namespace

// The key and a signing context set up for it once: setting a context up
// from the key looks the algorithm up again, a quarter of a signature's
// time, where taking it up again for the next message costs next to nothing.
// The context serves one signature at a time.
struct SigningKey::Handle {
  openssl::Pkey key;
  std::mutex signing;
  openssl::MdContext context;
};

SigningKey::SigningKey(const Seed& seed) : seed_(seed), handle_(std::make_unique<Handle>()) {
  handle_->key = private_pkey(seed_);
  std::size_t size = public_key_.size();
  if (EVP_PKEY_get_raw_public_key(handle_->key.get(), public_key_.data(), &size) != 1 || size != public_key_.size()) {
    fatal("Ed25519 public key could not be computed");
  }
  handle_->context.reset(EVP_MD_CTX_new());
  if (!handle_->context ||
      EVP_DigestSignInit(handle_->context.get(), nullptr, nullptr, nullptr, handle_->key.get()) != 1) {
    fatal("Ed25519 signing could not be set up");
  }
}

SigningKey::~SigningKey() = default;
SigningKey::SigningKey(SigningKey&& other) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&& other) noexcept = default;

Signature SigningKey::sign(ByteView message) const {
  if (!handle_) fatal("Ed25519 key used after it was moved");
  Signature signature{};
  std::size_t size = signature.size();
  const std::lock_guard lock(handle_->signing);
  EVP_MD_CTX* context = handle_->context.get();
  // This library signs again on the context of the last one-shot signature,
  // as `openssl speed` does; taking the context up again first made each
  // signature 6-10 % slower here. A library that leaves a one-shot context
  // finished refuses, and the context is then taken up again, or set up from
  // the key as at the start.
  if (EVP_DigestSign(context, signature.data(), &size, message.data(), message.size()) == 1 &&
      size == signature.size()) {
    return signature;
  }
  ERR_clear_error();
  if (EVP_DigestSignInit(context, nullptr, nullptr, nullptr, nullptr) != 1) {
    ERR_clear_error();
    if (EVP_DigestSignInit(context, nullptr, nullptr, nullptr, handle_->key.get()) != 1) {
      fatal("Ed25519 signing failed");
    }
  }
  size = signature.size();
  if (EVP_DigestSign(context, signature.data(), &size, message.data(), message.size()) != 1 ||
      size != signature.size()) {
    fatal("Ed25519 signing failed");
  }
  return signature;
}

PublicKey public_key_from_seed(const Seed& seed) { return SigningKey(seed).public_key(); }

bool check_public_key(ByteView public_key) noexcept {
  bool accepted = false;
  try {
    accepted = is_point_of_large_order(public_key);
  } catch (...) {
    accepted = false;
  }
  ERR_clear_error();
  return accepted;
}

bool verify_strict(ByteView public_key, ByteView message, ByteView signature) noexcept {
  if (signature.size() != signature_size || public_key.size() != public_key_size) return false;
  if (!is_canonical_scalar(signature.data() + 32)) return false;
  // OpenSSL's verify refuses a key that is not a curve point, and compares
  // the canonical encoding of [S]B - [k]A with R byte for byte, so R is a
  // canonical point encoding whenever it accepts. What it leaves to the
  // caller is the small order of either point and a key's non-canonical y;
  // refusing those here gives the decisions of decoding both points in full.
  for (const std::uint8_t* point : {public_key.data(), signature.data()}) {
    if (!is_canonical_y(point) || is_small_order_encoding(point)) return false;
  }
  EVP_MD_CTX* context = nullptr;
  try {
    context = verifying_keys().ready(public_key);
  } catch (...) {
    context = nullptr;
  }
  // OpenSSL computes [S]B - [k]A and compares its encoding with R byte for byte.
  const bool valid = context != nullptr &&
                     EVP_DigestVerify(context, signature.data(), signature.size(), message.data(), message.size()) == 1;
  ERR_clear_error();
  return valid;
}

}  // namespace tuq::crypto::ed25519
