/*
 * Builds two hybrid KEMs, ML-KEM-768 with X25519 and ML-KEM-1024 with P-384, on the same plan.
 * SHAKE256 expands a seed into ML-KEM key material and a curve secret, and public keys and
 * ciphertexts hold the ML-KEM part first, then the curve part. Encapsulation and decapsulation
 * each obtain one secret per component and hash both with SHA3-256, together with the curve
 * ciphertext, the curve public key and a label, into 32 bytes. Both sides must feed that hash the
 * same bytes in the same order. A refused input or a failed component gives nullopt, never a
 * partial result.
 */
#include "tuq/crypto/hybrid_kem.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <initializer_list>

#include "openssl_handles.hpp"
#include "tuq/crypto/keccak.hpp"
#include "tuq/crypto/mlkem.hpp"
#include "tuq/crypto/p384.hpp"

namespace tuq::crypto {
namespace {

// Absorbs the parts back to back with no length prefixes, so the input is unambiguous only because
// each caller passes parts of fixed length. The size of out decides how much is squeezed: 32 bytes
// for the combiners, more for the seed expansions.
void hash(KeccakSponge::Function function, std::initializer_list<ByteView> parts, MutableByteView out) noexcept {
  KeccakSponge sponge(function);
  for (ByteView part : parts) sponge.absorb(part);
  sponge.squeeze(out);
}

// Does no bounds check: out must have room for offset plus the whole part.
void copy_into(MutableByteView out, std::size_t offset, ByteView part) noexcept {
  std::copy(part.begin(), part.end(), out.begin() + static_cast<std::ptrdiff_t>(offset));
}

// X25519 (RFC 7748) on OpenSSL, as X-Wing uses it.
namespace curve25519 {

constexpr std::size_t key_size = 32;

// OpenSSL returns null when it cannot build the key, for instance from a secret of the wrong
// length. The handle is passed on unchecked, so its users test it.
openssl::Pkey private_key(ByteView secret) noexcept {
  return openssl::Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
}

bool public_key(ByteView secret, MutableByteView out) noexcept {
  const openssl::Pkey key = private_key(secret);
  // Goes in as the room in out and comes back as the number of bytes written, hence the comparison
  // with key_size afterwards.
  std::size_t size = out.size();
  return key && EVP_PKEY_get_raw_public_key(key.get(), out.data(), &size) == 1 && size == key_size;
}

// X-Wing takes the X25519 result as it is, even the all-zero result of a
// small-order peer value (its security then rests on ML-KEM alone). OpenSSL
// refuses to hand that result out; with both keys built from raw bytes this
// refusal is the only way the derivation itself can fail, so it stands for zero.
bool derive(EVP_PKEY* own, ByteView peer, MutableByteView out) noexcept {
  const openssl::Pkey other(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  // Missing keys have to be caught here. Past this point a failed derivation is read as the
  // all-zero result, and a key that was never built would pass for one.
  if (own == nullptr || !other) return false;
  const openssl::PkeyContext context(EVP_PKEY_CTX_new(own, nullptr));
  // Setup errors are real failures and return false, unlike a failure of the derivation below. The
  // last argument, 0, tells OpenSSL not to validate the peer key at this step.
  if (!context || EVP_PKEY_derive_init(context.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(context.get(), other.get(), 0) != 1) {
    return false;
  }
  std::size_t size = out.size();
  if (EVP_PKEY_derive(context.get(), out.data(), &size) != 1) {
    // Empties this thread's OpenSSL error queue, so that a refusal treated as a normal outcome is
    // not later mistaken for the error of some other call.
    ERR_clear_error();
    std::fill(out.begin(), out.end(), std::uint8_t{0});
  }
  return true;
}

bool shared_secret(ByteView secret, ByteView peer, MutableByteView out) noexcept {
  // May be null; derive refuses a null key, so no test is needed here.
  const openssl::Pkey own = private_key(secret);
  return derive(own.get(), peer, out);
}

// An ephemeral exchange: the key built from the private bytes already holds
// its public key, so both come from one scalar multiplication each.
bool public_key_and_shared_secret(ByteView secret, ByteView peer, MutableByteView public_out,
                                  MutableByteView secret_out) noexcept {
  const openssl::Pkey own = private_key(secret);
  std::size_t size = public_out.size();
  // The chain stops at the first failure, so public_out may already be written when the result is
  // false. Callers must then discard both buffers.
  return own && EVP_PKEY_get_raw_public_key(own.get(), public_out.data(), &size) == 1 && size == key_size &&
         derive(own.get(), peer, secret_out);
}

}  // namespace curve25519

// ECDH over P-384 as the combiner takes it: the peer's point checked on
// parse, the ephemeral public point written uncompressed, the x coordinate
// of the shared point as the secret.
namespace nist_p384 {

// An uncompressed point is one tag byte followed by x and y: 1 + 2 * 48 = 97 bytes.
static_assert(p384::point_size == 1 + 2 * p384::coordinate_size);

// Touches out only on success, and out must hold at least coordinate_size bytes. A peer value that
// does not parse as a point is a failure, where X25519 above accepts every 32-byte value.
bool shared_secret(const p384::Scalar& scalar, ByteView peer, MutableByteView out) {
  const std::optional<p384::PublicPoint> point = p384::PublicPoint::parse(peer);
  if (!point) return false;
  const std::optional<p384::SharedX> shared = p384::shared_x(scalar, *point);
  if (!shared) return false;
  copy_into(out, 0, shared->view());
  return true;
}

// Serves both the long-term key and the ephemeral one, and writes the point straight into the tail
// of a public key or ciphertext.
bool public_key(const p384::Scalar& scalar, MutableByteView out) {
  const std::optional<p384::PublicPoint> point = p384::public_point(scalar);
  if (!point) return false;
  copy_into(out, 0, point->encoded());
  return true;
}

}  // namespace nist_p384
}  // namespace

namespace xwing {
namespace {

constexpr mlkem::ParameterSet mlkem_set = mlkem::ParameterSet::MlKem768;
constexpr std::size_t mlkem_key_size = mlkem::encapsulation_key_size(mlkem_set);
constexpr std::size_t mlkem_ciphertext_size = mlkem::ciphertext_size(mlkem_set);
constexpr std::uint8_t label[6] = {0x5c, 0x2e, 0x2f, 0x2f, 0x5e, 0x5c};  // "\.//^\"
// With ML-KEM-768's sizes the public key is 1184 + 32 = 1216 bytes and the ciphertext 1088 + 32 =
// 1120. The fixed offsets used below rest on these two sums.
static_assert(public_key_size == mlkem_key_size + curve25519::key_size);
static_assert(ciphertext_size == mlkem_ciphertext_size + curve25519::key_size);

// The order of the parts is part of the scheme: changing it changes every shared secret. The input
// is 4 * 32 + 6 = 134 bytes, which with its padding just fits SHA3-256's 136-byte block, so one
// permutation is enough. The ML-KEM ciphertext is not hashed, as X-Wing specifies.
SecretArray<32> combine(ByteView mlkem_secret, ByteView x25519_secret, ByteView x25519_ciphertext,
                        ByteView x25519_public_key) noexcept {
  SecretArray<32> shared_secret;
  hash(KeccakSponge::Function::Sha3_256, {mlkem_secret, x25519_secret, x25519_ciphertext, x25519_public_key, label},
       shared_secret.mutable_view());
  return shared_secret;
}

}  // namespace

std::optional<SecretKey> SecretKey::from_seed(ByteView seed) {
  if (seed.size() != seed_size) return std::nullopt;
  // Bytes 0-31 and 32-63 are the two ML-KEM key generation seeds, and bytes 64-95 are the X25519
  // secret.
  SecretArray<96> expanded;
  hash(KeccakSponge::Function::Shake256, {seed}, expanded.mutable_view());
  mlkem::KeyPair mlkem_keys =
      mlkem::keygen_internal(mlkem_set, expanded.view().first(32), expanded.view().subspan(32, 32));

  SecretKey key;
  key.seed_ = SecretArray<32>(seed);
  key.x25519_secret_ = SecretArray<32>(expanded.view().subspan(64));
  key.public_key_ = std::move(mlkem_keys.encapsulation_key);
  // Grows the ML-KEM key by 32 bytes for the X25519 half. This must come before the view below is
  // taken, as growing the vector may move its storage.
  key.public_key_.resize(public_key_size);
  if (!curve25519::public_key(key.x25519_secret_, MutableByteView(key.public_key_).subspan(mlkem_key_size))) {
    return std::nullopt;
  }
  key.mlkem_decapsulation_key_ = std::move(mlkem_keys.decapsulation_key);
  return key;
}

std::optional<SecretArray<32>> SecretKey::decapsulate(ByteView ciphertext) const {
  // The exact length makes the split below valid: both first and subspan require their offsets to
  // lie within the view.
  if (ciphertext.size() != ciphertext_size) return std::nullopt;
  const ByteView x25519_ciphertext = ciphertext.subspan(mlkem_ciphertext_size);
  const auto mlkem_secret = mlkem::decaps(mlkem_set, mlkem_decapsulation_key_, ciphertext.first(mlkem_ciphertext_size));
  SecretArray<32> x25519_secret;
  // A small-order X25519 value does not end here, since derive reports it as success with a zero
  // secret. By the ML-KEM standard, an altered ML-KEM part of the right length likewise yields a
  // different secret rather than an error.
  if (!mlkem_secret || !curve25519::shared_secret(x25519_secret_, x25519_ciphertext, x25519_secret.mutable_view())) {
    return std::nullopt;
  }
  // The last argument is this key's own X25519 public half, the same bytes the sender took from
  // the public key it encapsulated to.
  return combine(*mlkem_secret, x25519_secret, x25519_ciphertext, ByteView(public_key_).subspan(mlkem_key_size));
}

// Only the ML-KEM half has its content checked, because X25519 is defined for any 32-byte string.
// The length test comes first, so that first cannot run past the end.
bool check_public_key(ByteView public_key) noexcept {
  return public_key.size() == public_key_size &&
         mlkem::check_encapsulation_key(mlkem_set, public_key.first(mlkem_key_size));
}

std::optional<HybridEncapsulation> encapsulate_derand(ByteView public_key, ByteView randomness) {
  if (randomness.size() != encapsulation_randomness_size || !check_public_key(public_key)) return std::nullopt;
  const ByteView x25519_public_key = public_key.subspan(mlkem_key_size);
  // The first 32 bytes of randomness feed ML-KEM and the rest is the X25519 private value. The
  // output is fixed by the inputs, so reusing randomness with one public key repeats both
  // ciphertext and secret.
  const ByteView ephemeral_secret = randomness.subspan(32);
  auto mlkem_part = mlkem::encaps_internal(mlkem_set, public_key.first(mlkem_key_size), randomness.first(32));
  if (!mlkem_part) return std::nullopt;

  HybridEncapsulation result{.shared_secret = {}, .ciphertext = std::move(mlkem_part->ciphertext)};
  result.ciphertext.resize(ciphertext_size);
  // Taken after the resize and valid only while result.ciphertext is not resized again. The
  // exchange below writes the ephemeral public key through this view, and combine then reads it
  // back.
  const MutableByteView x25519_ciphertext = MutableByteView(result.ciphertext).subspan(mlkem_ciphertext_size);
  SecretArray<32> x25519_secret;
  if (!curve25519::public_key_and_shared_secret(ephemeral_secret, x25519_public_key, x25519_ciphertext,
                                                x25519_secret.mutable_view())) {
    return std::nullopt;
  }
  result.shared_secret = combine(mlkem_part->shared_secret, x25519_secret, x25519_ciphertext, x25519_public_key);
  return result;
}

}  // namespace xwing

namespace mlkem1024_p384 {
namespace {

constexpr mlkem::ParameterSet mlkem_set = mlkem::ParameterSet::MlKem1024;
constexpr std::size_t mlkem_key_size = mlkem::encapsulation_key_size(mlkem_set);
constexpr std::size_t mlkem_ciphertext_size = mlkem::ciphertext_size(mlkem_set);
constexpr char label_text[] = "MLKEM1024-P384";
const ByteView label = as_bytes(label_text);
// Both halves come to the same sizes here: ML-KEM-1024's key and ciphertext are 1568 bytes each,
// so either sum is 1568 + 97 = 1665.
static_assert(public_key_size == mlkem_key_size + p384::point_size);
static_assert(ciphertext_size == mlkem_ciphertext_size + p384::point_size);

// Same order of parts as X-Wing's combiner, but with 48-byte and 97-byte curve values. That makes
// 32 + 48 + 97 + 97 = 274 bytes before the label, so the hash runs over three 136-byte blocks.
SecretArray<32> combine(ByteView mlkem_secret, ByteView ecdh_secret, ByteView ecdh_ciphertext,
                        ByteView ecdh_public_key) noexcept {
  SecretArray<32> shared_secret;
  hash(KeccakSponge::Function::Sha3_256, {mlkem_secret, ecdh_secret, ecdh_ciphertext, ecdh_public_key, label},
       shared_secret.mutable_view());
  return shared_secret;
}

}  // namespace

// The seed expands to d || z of ML-KEM-1024 and one 48-byte P-384 scalar
// candidate; a candidate outside [1, n-1] (probability below 2^-190) has no
// further candidates to fall back on, and the seed is refused: p384's own
// check, when the public point is made, is the guard.
std::optional<SecretKey> SecretKey::from_seed(ByteView seed) {
  if (seed.size() != seed_size) return std::nullopt;
  SecretArray<64 + p384::scalar_size> expanded;
  hash(KeccakSponge::Function::Shake256, {seed}, expanded.mutable_view());
  // The last 48 of the 112 expanded bytes, taken as they are with no reduction.
  const p384::Scalar scalar(expanded.view().subspan(64));
  mlkem::KeyPair mlkem_keys =
      mlkem::keygen_internal(mlkem_set, expanded.view().first(32), expanded.view().subspan(32, 32));

  SecretKey key;
  key.seed_ = SecretArray<32>(seed);
  key.p384_scalar_ = scalar;
  key.public_key_ = std::move(mlkem_keys.encapsulation_key);
  // Makes room for the 97-byte point before the view is taken, as in X-Wing's from_seed.
  key.public_key_.resize(public_key_size);
  if (!nist_p384::public_key(key.p384_scalar_, MutableByteView(key.public_key_).subspan(mlkem_key_size))) {
    return std::nullopt;
  }
  key.mlkem_decapsulation_key_ = std::move(mlkem_keys.decapsulation_key);
  return key;
}

std::optional<SecretArray<32>> SecretKey::decapsulate(ByteView ciphertext) const {
  if (ciphertext.size() != ciphertext_size) return std::nullopt;
  const ByteView ecdh_ciphertext = ciphertext.subspan(mlkem_ciphertext_size);
  const auto mlkem_secret = mlkem::decaps(mlkem_set, mlkem_decapsulation_key_, ciphertext.first(mlkem_ciphertext_size));
  SecretArray<p384::coordinate_size> ecdh_secret;
  // Unlike in X-Wing, the curve half can reject a ciphertext of the right length: its bytes must
  // parse as a P-384 point.
  if (!mlkem_secret || !nist_p384::shared_secret(p384_scalar_, ecdh_ciphertext, ecdh_secret.mutable_view())) {
    return std::nullopt;
  }
  return combine(*mlkem_secret, ecdh_secret, ecdh_ciphertext, ByteView(public_key_).subspan(mlkem_key_size));
}

// Checks both halves, since the P-384 part can be malformed too. The order matters: the later
// tests slice the key at offsets that only the length test makes valid.
bool check_public_key(ByteView public_key) noexcept {
  return public_key.size() == public_key_size &&
         mlkem::check_encapsulation_key(mlkem_set, public_key.first(mlkem_key_size)) &&
         p384::PublicPoint::parse(public_key.subspan(mlkem_key_size)).has_value();
}

std::optional<HybridEncapsulation> encapsulate_derand(ByteView public_key, ByteView randomness) {
  if (randomness.size() != encapsulation_randomness_size || !check_public_key(public_key)) return std::nullopt;
  const ByteView ecdh_public_key = public_key.subspan(mlkem_key_size);
  // An ephemeral scalar outside [1, n-1] is refused where its public point is made.
  const p384::Scalar ephemeral_scalar(randomness.subspan(32));
  auto mlkem_part = mlkem::encaps_internal(mlkem_set, public_key.first(mlkem_key_size), randomness.first(32));
  if (!mlkem_part) return std::nullopt;

  HybridEncapsulation result{.shared_secret = {}, .ciphertext = std::move(mlkem_part->ciphertext)};
  result.ciphertext.resize(ciphertext_size);
  const MutableByteView ecdh_ciphertext = MutableByteView(result.ciphertext).subspan(mlkem_ciphertext_size);
  SecretArray<p384::coordinate_size> ecdh_secret;
  // The public point comes first because making it is what tests the scalar's range; on failure
  // the exchange is not attempted.
  if (!nist_p384::public_key(ephemeral_scalar, ecdh_ciphertext) ||
      !nist_p384::shared_secret(ephemeral_scalar, ecdh_public_key, ecdh_secret.mutable_view())) {
    return std::nullopt;
  }
  result.shared_secret = combine(mlkem_part->shared_secret, ecdh_secret, ecdh_ciphertext, ecdh_public_key);
  return result;
}

}  // namespace mlkem1024_p384
}  // namespace tuq::crypto
