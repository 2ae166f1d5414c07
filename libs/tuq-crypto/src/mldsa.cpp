#include "tuq/crypto/mldsa.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "mldsa_internal.hpp"
#include "tuq/crypto/keccak.hpp"

namespace tuq::crypto::mldsa {
namespace {

constexpr std::int32_t q = 8380417;
constexpr std::size_t n = 256;
constexpr unsigned d = 13;
// Both parameter sets share gamma1 and gamma2, so z packs in 20 bits and w1 in 4.
constexpr std::int32_t gamma1 = 1 << 19;
constexpr std::int32_t gamma2 = (q - 1) / 32;
constexpr unsigned z_bits = 20;
constexpr unsigned t1_bits = 10;
constexpr unsigned w1_bits = 4;
constexpr std::size_t max_k = 8;
constexpr std::size_t max_l = 7;
constexpr std::size_t rho_size = 32;
constexpr std::size_t key_seed_size = 32;  // K
constexpr std::size_t tr_size = 64;
constexpr std::size_t mu_size = internal::mu_size;

using Poly = std::array<std::int32_t, n>;
using VectorK = std::array<Poly, max_k>;
using VectorL = std::array<Poly, max_l>;

struct Parameters {
  std::size_t k;
  std::size_t l;
  std::int32_t eta;
  unsigned eta_bits;
  std::size_t tau;
  std::int32_t beta;
  std::size_t omega;
  std::size_t c_tilde_size;  // lambda / 4
};

constexpr Parameters parameters_65{
    .k = 6, .l = 5, .eta = 4, .eta_bits = 4, .tau = 49, .beta = 196, .omega = 55, .c_tilde_size = 48};
constexpr Parameters parameters_87{
    .k = 8, .l = 7, .eta = 2, .eta_bits = 3, .tau = 60, .beta = 120, .omega = 75, .c_tilde_size = 64};

constexpr const Parameters& parameters_of(ParameterSet set) noexcept {
  return set == ParameterSet::MlDsa65 ? parameters_65 : parameters_87;
}

constexpr std::size_t packed_poly_size(unsigned bits) noexcept { return n * bits / 8; }

// ---- Arithmetic modulo q, in Montgomery form with R = 2^32 where noted ----

constexpr std::uint32_t q_inverse = 58728449;  // q^-1 mod 2^32

// a * 2^-32 mod q, for |a| < q * 2^31; the result lies in (-q, q).
constexpr std::int32_t montgomery_reduce(std::int64_t a) noexcept {
  const auto t = static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * q_inverse);
  return static_cast<std::int32_t>((a - static_cast<std::int64_t>(t) * q) >> 32);
}

// A representative of a mod q in about [-6283008, 6283008].
constexpr std::int32_t reduce32(std::int32_t a) noexcept {
  const std::int32_t t = (a + (1 << 22)) >> 23;
  return a - t * q;
}

constexpr std::int32_t add_q_if_negative(std::int32_t a) noexcept { return a + ((a >> 31) & q); }

// The representative in [0, q).
constexpr std::int32_t freeze(std::int32_t a) noexcept { return add_q_if_negative(reduce32(a)); }

// The representative in (-(q-1)/2, (q-1)/2] of a value in [0, q).
constexpr std::int32_t centered(std::int32_t a) noexcept { return a - ((((q - 1) / 2 - a) >> 31) & q); }

constexpr std::array<std::int32_t, n> make_zetas() {
  std::array<std::int32_t, n> zetas{};
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t reversed = 0;
    for (unsigned bit = 0; bit < 8; ++bit) reversed |= ((i >> bit) & 1U) << (7 - bit);
    std::uint64_t power = 1;
    for (std::size_t e = 0; e < reversed; ++e) power = power * 1753 % q;
    auto value = static_cast<std::int32_t>((power << 32) % q);
    if (value > q / 2) value -= q;
    zetas[i] = value;
  }
  return zetas;
}

// Powers of the 512th root of unity 1753 in bit-reversed order, in Montgomery form.
constexpr std::array<std::int32_t, n> zetas = make_zetas();
static_assert(zetas[1] == 25847 && zetas[255] == 1976782);

// In place; input coefficients below q in magnitude, output below 9q.
void ntt(Poly& a) noexcept {
  std::size_t k = 0;
  for (std::size_t length = 128; length > 0; length >>= 1) {
    for (std::size_t start = 0; start < n; start += 2 * length) {
      const std::int64_t zeta = zetas[++k];
      for (std::size_t j = start; j < start + length; ++j) {
        const std::int32_t t = montgomery_reduce(zeta * a[j + length]);
        a[j + length] = a[j] - t;
        a[j] = a[j] + t;
      }
    }
  }
}

// In place, and multiplies by 2^32 so that a product of Montgomery products comes
// out in the normal domain; input coefficients below q in magnitude.
void inverse_ntt(Poly& a) noexcept {
  constexpr std::int64_t scale = 41978;  // 2^64 / 256 mod q
  std::size_t k = n;
  for (std::size_t length = 1; length < n; length <<= 1) {
    for (std::size_t start = 0; start < n; start += 2 * length) {
      const std::int64_t zeta = -zetas[--k];
      for (std::size_t j = start; j < start + length; ++j) {
        const std::int32_t t = a[j];
        a[j] = t + a[j + length];
        a[j + length] = montgomery_reduce(zeta * (t - a[j + length]));
      }
    }
  }
  for (std::int32_t& coefficient : a) coefficient = montgomery_reduce(scale * coefficient);
}

Poly ntt_of(const Poly& a) noexcept {
  Poly result = a;
  ntt(result);
  return result;
}

void multiply_accumulate(Poly& accumulator, const Poly& a_hat, const Poly& b_hat) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    accumulator[i] += montgomery_reduce(static_cast<std::int64_t>(a_hat[i]) * b_hat[i]);
  }
}

// The sum over j of a_row[j] * b_hat[j] in the NTT domain, reduced once per
// coefficient rather than once per product: a matrix entry (below q) times an
// NTT form (below 9q) is below 9q^2, so the sum of at most l = 7 products stays
// below q * 2^31, where the reduction holds.
Poly row_product(const Poly* a_row, const Poly* b_hat, std::size_t count) noexcept {
  Poly result;
  for (std::size_t m = 0; m < n; ++m) {
    std::int64_t sum = 0;
    for (std::size_t j = 0; j < count; ++j) sum += static_cast<std::int64_t>(a_row[j][m]) * b_hat[j][m];
    result[m] = montgomery_reduce(sum);
  }
  return result;
}

// Back from an accumulated NTT-domain sum to coefficients in [0, q).
Poly from_ntt(Poly a_hat) noexcept {
  for (std::int32_t& coefficient : a_hat) coefficient = reduce32(coefficient);
  inverse_ntt(a_hat);
  for (std::int32_t& coefficient : a_hat) coefficient = freeze(coefficient);
  return a_hat;
}

Poly product(const Poly& a_hat, const Poly& b_hat) noexcept {
  Poly sum{};
  multiply_accumulate(sum, a_hat, b_hat);
  return from_ntt(sum);
}

// Whether any coefficient (centered) reaches the bound in magnitude, without
// branching on the coefficients.
bool norm_reaches(const Poly& a, std::int32_t bound) noexcept {
  std::int32_t over = 0;
  for (std::int32_t coefficient : a) {
    const std::int32_t sign = coefficient >> 31;
    const std::int32_t magnitude = coefficient - (sign & (2 * coefficient));
    over |= bound - 1 - magnitude;
  }
  return over < 0;
}

// Decompose for gamma2 = (q-1)/32 on a value in [0, q): the high part in [0, 16),
// the low part centered, branch-free.
constexpr std::int32_t high_bits(std::int32_t a) noexcept {
  std::int32_t high = (a + 127) >> 7;
  high = (high * 1025 + (1 << 21)) >> 22;
  return high & 15;
}

constexpr std::int32_t low_bits(std::int32_t a) noexcept {
  std::int32_t low = a - high_bits(a) * 2 * gamma2;
  low -= (((q - 1) / 2 - low) >> 31) & q;
  return low;
}

constexpr std::int32_t use_hint(std::int32_t a, bool hint) noexcept {
  const std::int32_t high = high_bits(a);
  if (!hint) return high;
  return low_bits(a) > 0 ? (high + 1) & 15 : (high - 1) & 15;
}

// ---- Bit packing, least significant bit first ----

void pack_bits(const Poly& values, unsigned bits, std::uint8_t* out) noexcept {
  std::uint64_t accumulator = 0;
  unsigned filled = 0;
  for (std::int32_t value : values) {
    accumulator |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(value)) << filled;
    filled += bits;
    while (filled >= 8) {
      *out++ = static_cast<std::uint8_t>(accumulator);
      accumulator >>= 8;
      filled -= 8;
    }
  }
}

void unpack_bits(const std::uint8_t* in, unsigned bits, Poly& values) noexcept {
  const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
  std::uint64_t accumulator = 0;
  unsigned filled = 0;
  for (std::int32_t& value : values) {
    while (filled < bits) {
      accumulator |= static_cast<std::uint64_t>(*in++) << filled;
      filled += 8;
    }
    value = static_cast<std::int32_t>(accumulator & mask);
    accumulator >>= bits;
    filled -= bits;
  }
}

// Packs offset - value, which BitPack of FIPS 204 uses for signed coefficients.
void pack_offset(const Poly& values, std::int32_t offset, unsigned bits, std::uint8_t* out) noexcept {
  Poly shifted;
  for (std::size_t i = 0; i < n; ++i) shifted[i] = offset - values[i];
  pack_bits(shifted, bits, out);
  wipe({reinterpret_cast<std::uint8_t*>(shifted.data()), sizeof shifted});
}

void unpack_offset(const std::uint8_t* in, std::int32_t offset, unsigned bits, Poly& values) noexcept {
  unpack_bits(in, bits, values);
  for (std::int32_t& value : values) value = offset - value;
}

// ---- Sampling ----

void shake256(std::initializer_list<ByteView> inputs, MutableByteView output) noexcept {
  KeccakSponge sponge(KeccakSponge::Function::Shake256);
  for (ByteView input : inputs) sponge.absorb(input);
  sponge.squeeze(output);
}

// RejNTTPoly. Each candidate is written where the next accepted one goes and
// kept by counting it, without a branch per candidate; a rejected one is
// written over by the next.
void rejection_sample_ntt(ByteView rho, std::uint8_t column, std::uint8_t row, Poly& a) noexcept {
  KeccakSponge xof(KeccakSponge::Function::Shake128);
  const std::uint8_t indices[2] = {column, row};
  xof.absorb(rho);
  xof.absorb(indices);
  constexpr std::size_t candidates = 168 / 3;  // in one SHAKE128 block
  constexpr std::size_t block_size = 3 * candidates;
  // One byte beyond the block, so that each candidate's three bytes are read
  // as one four-byte word.
  std::array<std::uint8_t, block_size + 1> block{};
  std::size_t count = 0;
  auto take = [&](std::size_t i) {
    std::uint32_t word = 0;
    std::memcpy(&word, block.data() + i, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap32(word);
    const std::uint32_t value = word & 0x7fffffU;
    a[count] = static_cast<std::int32_t>(value);
    count += static_cast<std::size_t>(value < static_cast<std::uint32_t>(q));
  };
  while (count < n) {
    xof.squeeze({block.data(), block_size});
    if (n - count >= candidates) {
      for (std::size_t i = 0; i < block_size; i += 3) take(i);  // room for all of them
    } else {
      for (std::size_t i = 0; i < block_size && count < n; i += 3) take(i);
    }
  }
}

std::vector<Poly> expand_a(const Parameters& p, ByteView rho) {
  std::vector<Poly> a_hat(p.k * p.l);
  for (std::size_t row = 0; row < p.k; ++row) {
    for (std::size_t column = 0; column < p.l; ++column) {
      rejection_sample_ntt(rho, static_cast<std::uint8_t>(column), static_cast<std::uint8_t>(row),
                           a_hat[row * p.l + column]);
    }
  }
  return a_hat;
}

// RejBoundedPoly: coefficients in [-eta, eta], written into a. Which half-bytes
// are rejected depends on the seed: each half-byte is written where the next
// accepted coefficient goes and counted if accepted, so that no branch follows
// the seed's values (only the number of blocks squeezed does).
void rejection_sample_bounded(const Parameters& p, ByteView rho_prime, std::uint16_t index, Poly& a) noexcept {
  KeccakSponge xof(KeccakSponge::Function::Shake256);
  const std::uint8_t index_bytes[2] = {static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8)};
  xof.absorb(rho_prime);
  xof.absorb(index_bytes);
  std::array<std::uint8_t, 136> block{};  // one SHAKE256 block
  std::size_t count = 0;
  auto take = [&](std::int32_t half_byte) {
    if (count == n) return;
    if (p.eta == 2) {
      a[count] = 2 - half_byte % 5;
      count += static_cast<std::size_t>(half_byte < 15);
    } else {
      a[count] = 4 - half_byte;
      count += static_cast<std::size_t>(half_byte < 9);
    }
  };
  while (count < n) {
    xof.squeeze(block);
    for (std::size_t i = 0; i < block.size() && count < n; ++i) {
      take(block[i] & 15);
      take(block[i] >> 4);
    }
  }
  wipe(block);
}

void expand_mask(const Parameters& p, ByteView rho_second, std::uint16_t kappa, VectorL& y) noexcept {
  std::array<std::uint8_t, packed_poly_size(z_bits)> packed{};
  for (std::size_t r = 0; r < p.l; ++r) {
    const auto index = static_cast<std::uint16_t>(kappa + r);
    const std::uint8_t index_bytes[2] = {static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8)};
    shake256({rho_second, index_bytes}, packed);
    unpack_bits(packed.data(), z_bits, y[r]);
    for (std::int32_t& coefficient : y[r]) coefficient = gamma1 - coefficient;
  }
  wipe(packed);
}

// The challenge polynomial, with tau coefficients of +-1. Its input c_tilde is
// public (it is part of the signature), so the rejection here leaks nothing.
Poly sample_in_ball(const Parameters& p, ByteView c_tilde) noexcept {
  KeccakSponge xof(KeccakSponge::Function::Shake256);
  xof.absorb(c_tilde);
  std::array<std::uint8_t, 8> sign_bytes{};
  xof.squeeze(sign_bytes);
  std::uint64_t signs = 0;
  for (std::size_t i = 0; i < 8; ++i) signs |= std::uint64_t{sign_bytes[i]} << (8 * i);
  Poly c{};
  for (std::size_t i = n - p.tau; i < n; ++i) {
    std::uint8_t j = 0;
    do {
      xof.squeeze({&j, 1});
    } while (j > i);
    c[i] = c[j];
    c[j] = 1 - 2 * static_cast<std::int32_t>(signs & 1);
    signs >>= 1;
  }
  return c;
}

// ---- Encodings ----

Bytes encode_w1(const Parameters& p, const VectorK& w1) {
  Bytes out(p.k * packed_poly_size(w1_bits));
  for (std::size_t i = 0; i < p.k; ++i) pack_bits(w1[i], w1_bits, out.data() + i * packed_poly_size(w1_bits));
  return out;
}

Bytes challenge_hash(const Parameters& p, ByteView mu, const VectorK& w1) {
  Bytes c_tilde(p.c_tilde_size);
  shake256({mu, encode_w1(p, w1)}, c_tilde);
  return c_tilde;
}

Bytes encode_signature(const Parameters& p, ByteView c_tilde, const VectorL& z, const VectorK& hints) {
  Bytes signature(c_tilde.begin(), c_tilde.end());
  signature.resize(p.c_tilde_size + p.l * packed_poly_size(z_bits) + p.omega + p.k);
  std::uint8_t* out = signature.data() + p.c_tilde_size;
  for (std::size_t j = 0; j < p.l; ++j) {
    pack_offset(z[j], gamma1, z_bits, out);
    out += packed_poly_size(z_bits);
  }
  std::size_t index = 0;
  for (std::size_t i = 0; i < p.k; ++i) {
    for (std::size_t position = 0; position < n; ++position) {
      if (hints[i][position] != 0) out[index++] = static_cast<std::uint8_t>(position);
    }
    out[p.omega + i] = static_cast<std::uint8_t>(index);
  }
  return signature;
}

struct DecodedSignature {
  ByteView c_tilde;
  VectorL z;
  std::array<std::array<bool, n>, max_k> hints{};
};

// sigDecode with HintBitUnpack: the hint positions of each row must be strictly
// increasing, the counts non-decreasing and at most omega, and the unused
// positions zero, so that every signature has exactly one encoding.
std::optional<DecodedSignature> decode_signature(const Parameters& p, ByteView signature) {
  if (signature.size() != p.c_tilde_size + p.l * packed_poly_size(z_bits) + p.omega + p.k) return std::nullopt;
  DecodedSignature decoded;
  decoded.c_tilde = signature.first(p.c_tilde_size);
  const std::uint8_t* in = signature.data() + p.c_tilde_size;
  for (std::size_t j = 0; j < p.l; ++j) {
    unpack_bits(in, z_bits, decoded.z[j]);
    for (std::int32_t& coefficient : decoded.z[j]) coefficient = gamma1 - coefficient;
    in += packed_poly_size(z_bits);
  }
  std::size_t index = 0;
  for (std::size_t i = 0; i < p.k; ++i) {
    const std::size_t end = in[p.omega + i];
    if (end < index || end > p.omega) return std::nullopt;
    const std::size_t first = index;
    for (; index < end; ++index) {
      if (index > first && in[index - 1] >= in[index]) return std::nullopt;
      decoded.hints[i][in[index]] = true;
    }
  }
  for (; index < p.omega; ++index) {
    if (in[index] != 0) return std::nullopt;
  }
  return decoded;
}

template <typename T>
void wipe_object(T& object) noexcept {
  wipe({reinterpret_cast<std::uint8_t*>(&object), sizeof object});
}

}  // namespace

namespace detail {

// The NTT forms that only verification or only signing reads are made by the
// first call that needs them, once for every copy of the key, whichever thread
// comes first: a key made to sign never pays for NTT(t1), and key generation
// pays for neither (24 NTTs for ML-DSA-87, where it needs 7 of its own).
struct PublicExpansion {
  const Parameters* parameters = nullptr;
  std::vector<Poly> a_hat;  // k x l, row-major
  std::array<std::uint8_t, tr_size> tr{};
  mutable std::once_flag verification_ready;
  mutable VectorK t1_scaled_hat{};  // NTT(t1 * 2^d)
};

struct SecretExpansion {
  SecretArray<key_seed_size> key;  // K
  SecretArray<tr_size> tr;
  VectorL s1_hat{};
  mutable std::once_flag signing_ready;
  mutable VectorK s2_hat{};
  mutable VectorK t0_hat{};

  SecretExpansion() = default;
  SecretExpansion(const SecretExpansion&) = delete;
  SecretExpansion& operator=(const SecretExpansion&) = delete;
  ~SecretExpansion() {
    wipe_object(s1_hat);
    wipe_object(s2_hat);
    wipe_object(t0_hat);
  }
};

struct Access {
  static const PublicExpansion* expansion(const PublicKey& key) noexcept { return key.expanded_.get(); }
  static const SecretExpansion* expansion(const SecretKey& key) noexcept { return key.expanded_.get(); }

  static PublicKey make_public(ParameterSet set, Bytes encoded, std::shared_ptr<const PublicExpansion> expanded) {
    PublicKey key;
    key.set_ = set;
    key.encoded_ = std::move(encoded);
    key.expanded_ = std::move(expanded);
    return key;
  }

  static SecretKey make_secret(ParameterSet set, ByteView xi, SecretBytes encoded, PublicKey public_key,
                               std::shared_ptr<const SecretExpansion> expanded) {
    SecretKey key;
    key.set_ = set;
    key.seed_ = SecretArray<32>(xi);
    key.encoded_ = std::move(encoded);
    key.public_key_ = std::move(public_key);
    key.expanded_ = std::move(expanded);
    return key;
  }
};

}  // namespace detail

namespace {

// The matrix is expanded here unless key generation, which needs it first, hands it in.
std::shared_ptr<const detail::PublicExpansion> expand_public(const Parameters& p, ByteView encoded,
                                                             std::vector<Poly> a_hat = {}) {
  auto expansion = std::make_shared<detail::PublicExpansion>();
  expansion->parameters = &p;
  expansion->a_hat = a_hat.empty() ? expand_a(p, encoded.first(rho_size)) : std::move(a_hat);
  shake256({encoded}, expansion->tr);
  return expansion;
}

// NTT(t1 * 2^d) from the public key's encoding, made by the first verification.
const VectorK& t1_scaled_hat(const detail::PublicExpansion& expansion, ByteView encoded) {
  std::call_once(expansion.verification_ready, [&] {
    const Parameters& p = *expansion.parameters;
    for (std::size_t i = 0; i < p.k; ++i) {
      Poly& t1 = expansion.t1_scaled_hat[i];
      unpack_bits(encoded.data() + rho_size + i * packed_poly_size(t1_bits), t1_bits, t1);
      for (std::int32_t& coefficient : t1) coefficient <<= d;
      ntt(t1);
    }
  });
  return expansion.t1_scaled_hat;
}

// NTT(s2) and NTT(t0) from the secret key's encoding, made by the first
// signature: each is decoded into the key's own storage, which is wiped with
// the key, and transformed there, so that no copy is left behind.
void prepare_signing(const detail::SecretExpansion& secret, const Parameters& p, ByteView encoded) {
  std::call_once(secret.signing_ready, [&] {
    const std::uint8_t* in = encoded.data() + rho_size + key_seed_size + tr_size + p.l * packed_poly_size(p.eta_bits);
    for (std::size_t i = 0; i < p.k; ++i, in += packed_poly_size(p.eta_bits)) {
      unpack_offset(in, p.eta, p.eta_bits, secret.s2_hat[i]);
      ntt(secret.s2_hat[i]);
    }
    for (std::size_t i = 0; i < p.k; ++i, in += packed_poly_size(d)) {
      unpack_offset(in, 1 << (d - 1), d, secret.t0_hat[i]);
      ntt(secret.t0_hat[i]);
    }
  });
}

// H(tr || M', 64) with M' = 0 || |ctx| || ctx || M, absorbed without building M'.
std::array<std::uint8_t, mu_size> pure_message_representative(ByteView tr, ByteView message, ByteView context) {
  const std::uint8_t prefix[2] = {0, static_cast<std::uint8_t>(context.size())};
  std::array<std::uint8_t, mu_size> mu{};
  shake256({tr, prefix, context, message}, mu);
  return mu;
}

bool verify_representative(const detail::PublicExpansion& expansion, ByteView encoded, ByteView mu,
                           ByteView signature) {
  const Parameters& p = *expansion.parameters;
  const std::optional<DecodedSignature> decoded = decode_signature(p, signature);
  if (!decoded) return false;
  for (std::size_t j = 0; j < p.l; ++j) {
    if (norm_reaches(decoded->z[j], gamma1 - p.beta)) return false;
  }
  const VectorK& t1_hat = t1_scaled_hat(expansion, encoded);
  const Poly c_hat = ntt_of(sample_in_ball(p, decoded->c_tilde));
  VectorL z_hat;
  for (std::size_t j = 0; j < p.l; ++j) z_hat[j] = ntt_of(decoded->z[j]);
  VectorK w1;
  for (std::size_t i = 0; i < p.k; ++i) {
    Poly sum = row_product(&expansion.a_hat[i * p.l], z_hat.data(), p.l);
    Poly subtrahend{};
    multiply_accumulate(subtrahend, c_hat, t1_hat[i]);
    for (std::size_t m = 0; m < n; ++m) sum[m] -= subtrahend[m];
    const Poly w_approx = from_ntt(sum);
    for (std::size_t m = 0; m < n; ++m) w1[i][m] = use_hint(w_approx[m], decoded->hints[i][m]);
  }
  return compare_bytes_ct(challenge_hash(p, mu, w1), decoded->c_tilde);
}

// The working values of one signing attempt; all of them depend on the secret key.
struct SigningState {
  VectorL y{};
  VectorL y_hat{};
  VectorL z{};
  VectorK w{};
  VectorK w1{};
  VectorK w_minus_cs2{};
  VectorK ct0{};
  VectorK hints{};
  Poly c_hat{};
  Poly scratch{};

  ~SigningState() { wipe_object(*this); }
};

std::optional<Bytes> sign_representative(const detail::PublicExpansion& public_part,
                                         const detail::SecretExpansion& secret, ByteView secret_encoding, ByteView mu,
                                         ByteView rnd) {
  const Parameters& p = *public_part.parameters;
  prepare_signing(secret, p, secret_encoding);
  SecretArray<64> rho_second;
  shake256({secret.key.view(), rnd, mu}, rho_second.mutable_view());
  SigningState state;

  // kappa is a 16-bit counter; reaching its end has negligible probability and is
  // reported as a failure rather than reusing a mask.
  for (std::uint32_t kappa = 0; kappa + p.l <= 0xffff; kappa += static_cast<std::uint32_t>(p.l)) {
    expand_mask(p, rho_second.view(), static_cast<std::uint16_t>(kappa), state.y);
    for (std::size_t j = 0; j < p.l; ++j) state.y_hat[j] = ntt_of(state.y[j]);
    for (std::size_t i = 0; i < p.k; ++i) {
      state.w[i] = from_ntt(row_product(&public_part.a_hat[i * p.l], state.y_hat.data(), p.l));
      for (std::size_t m = 0; m < n; ++m) state.w1[i][m] = high_bits(state.w[i][m]);
    }
    const Bytes c_tilde = challenge_hash(p, mu, state.w1);
    state.c_hat = ntt_of(sample_in_ball(p, c_tilde));

    bool rejected = false;
    for (std::size_t j = 0; j < p.l; ++j) {
      state.scratch = product(state.c_hat, secret.s1_hat[j]);
      for (std::size_t m = 0; m < n; ++m) state.z[j][m] = state.y[j][m] + centered(state.scratch[m]);
      rejected |= norm_reaches(state.z[j], gamma1 - p.beta);
    }
    if (rejected) continue;

    for (std::size_t i = 0; i < p.k; ++i) {
      state.scratch = product(state.c_hat, secret.s2_hat[i]);
      for (std::size_t m = 0; m < n; ++m) {
        state.w_minus_cs2[i][m] = freeze(state.w[i][m] - state.scratch[m]);
        state.scratch[m] = low_bits(state.w_minus_cs2[i][m]);
      }
      rejected |= norm_reaches(state.scratch, gamma2 - p.beta);
    }
    if (rejected) continue;

    std::size_t hint_count = 0;
    for (std::size_t i = 0; i < p.k; ++i) {
      state.scratch = product(state.c_hat, secret.t0_hat[i]);
      for (std::size_t m = 0; m < n; ++m) state.ct0[i][m] = centered(state.scratch[m]);
      rejected |= norm_reaches(state.ct0[i], gamma2);
      for (std::size_t m = 0; m < n; ++m) {
        const std::int32_t with_ct0 = freeze(state.w_minus_cs2[i][m] + state.ct0[i][m]);
        state.hints[i][m] = static_cast<std::int32_t>(high_bits(with_ct0) != high_bits(state.w_minus_cs2[i][m]));
        hint_count += static_cast<std::size_t>(state.hints[i][m]);
      }
    }
    if (rejected || hint_count > p.omega) continue;

    return encode_signature(p, c_tilde, state.z, state.hints);
  }
  return std::nullopt;
}

}  // namespace

std::optional<PublicKey> PublicKey::decode(ParameterSet set, ByteView encoded) {
  const Parameters& p = parameters_of(set);
  if (encoded.size() != public_key_size(set)) return std::nullopt;
  VectorK t1{};
  Bytes reencoded(encoded.begin(), encoded.begin() + rho_size);
  reencoded.resize(encoded.size());
  for (std::size_t i = 0; i < p.k; ++i) {
    const std::size_t offset = rho_size + i * packed_poly_size(t1_bits);
    unpack_bits(encoded.data() + offset, t1_bits, t1[i]);
    pack_bits(t1[i], t1_bits, reencoded.data() + offset);
  }
  if (!compare_bytes_ct(reencoded, encoded)) return std::nullopt;
  return detail::Access::make_public(set, std::move(reencoded), expand_public(p, encoded));
}

bool PublicKey::verify(ByteView message, ByteView context, ByteView signature) const {
  if (!expanded_ || context.size() > max_context_size) return false;
  const auto mu = pure_message_representative(expanded_->tr, message, context);
  return verify_representative(*expanded_, encoded_, mu, signature);
}

std::optional<SecretKey> SecretKey::from_seed(ParameterSet set, ByteView xi) {
  if (xi.size() != seed_size) return std::nullopt;
  const Parameters& p = parameters_of(set);

  SecretArray<rho_size + 64 + key_seed_size> expanded_seed;
  const std::uint8_t dimensions[2] = {static_cast<std::uint8_t>(p.k), static_cast<std::uint8_t>(p.l)};
  shake256({xi, dimensions}, expanded_seed.mutable_view());
  const ByteView rho = expanded_seed.view().first(rho_size);
  const ByteView rho_prime = expanded_seed.view().subspan(rho_size, 64);
  const ByteView key_seed = expanded_seed.view().subspan(rho_size + 64, key_seed_size);

  struct KeyGenState {
    VectorL s1{};
    VectorK s2{};
    VectorK t0{};
    VectorK t1{};
    ~KeyGenState() { wipe_object(*this); }
  } state;
  auto secret = std::make_shared<detail::SecretExpansion>();
  secret->key = SecretArray<key_seed_size>(key_seed);

  std::vector<Poly> a_hat = expand_a(p, rho);
  for (std::size_t j = 0; j < p.l; ++j) {
    rejection_sample_bounded(p, rho_prime, static_cast<std::uint16_t>(j), state.s1[j]);
    secret->s1_hat[j] = state.s1[j];
    ntt(secret->s1_hat[j]);
  }
  for (std::size_t i = 0; i < p.k; ++i) {
    rejection_sample_bounded(p, rho_prime, static_cast<std::uint16_t>(p.l + i), state.s2[i]);
    Poly t = from_ntt(row_product(&a_hat[i * p.l], secret->s1_hat.data(), p.l));
    for (std::size_t m = 0; m < n; ++m) {
      t[m] = freeze(t[m] + state.s2[i][m]);
      // Power2Round: t = t1 * 2^d + t0 with t0 in (-2^(d-1), 2^(d-1)].
      state.t1[i][m] = (t[m] + (1 << (d - 1)) - 1) >> d;
      state.t0[i][m] = t[m] - (state.t1[i][m] << d);
    }
    wipe_object(t);
  }

  Bytes public_encoding(rho.begin(), rho.end());
  public_encoding.resize(public_key_size(set));
  for (std::size_t i = 0; i < p.k; ++i) {
    pack_bits(state.t1[i], t1_bits, public_encoding.data() + rho_size + i * packed_poly_size(t1_bits));
  }
  auto public_part = expand_public(p, public_encoding, std::move(a_hat));
  secret->tr = SecretArray<tr_size>(public_part->tr);

  SecretBytes secret_encoding(secret_key_size(set));
  std::uint8_t* out = secret_encoding.data();
  for (ByteView part : {rho, key_seed, ByteView(public_part->tr)}) {
    std::copy(part.begin(), part.end(), out);
    out += part.size();
  }
  for (std::size_t j = 0; j < p.l; ++j, out += packed_poly_size(p.eta_bits))
    pack_offset(state.s1[j], p.eta, p.eta_bits, out);
  for (std::size_t i = 0; i < p.k; ++i, out += packed_poly_size(p.eta_bits))
    pack_offset(state.s2[i], p.eta, p.eta_bits, out);
  for (std::size_t i = 0; i < p.k; ++i, out += packed_poly_size(d)) pack_offset(state.t0[i], 1 << (d - 1), d, out);

  PublicKey public_key = detail::Access::make_public(set, std::move(public_encoding), std::move(public_part));
  return detail::Access::make_secret(set, xi, std::move(secret_encoding), std::move(public_key), std::move(secret));
}

std::optional<Bytes> SecretKey::sign(ByteView message, ByteView context, RandomSource& random) const {
  SecretArray<randomness_size> rnd = random.secret_array<randomness_size>();
  return sign_with_randomness(message, context, rnd.view());
}

std::optional<Bytes> SecretKey::sign_with_randomness(ByteView message, ByteView context, ByteView rnd) const {
  const detail::PublicExpansion* public_part = detail::Access::expansion(public_key_);
  if (!expanded_ || public_part == nullptr) return std::nullopt;
  if (context.size() > max_context_size || rnd.size() != randomness_size) return std::nullopt;
  const auto mu = pure_message_representative(expanded_->tr.view(), message, context);
  return sign_representative(*public_part, *expanded_, encoded_, mu, rnd);
}

namespace internal {

Bytes message_representative(const PublicKey& key, ByteView formatted_message) {
  const detail::PublicExpansion* expansion = detail::Access::expansion(key);
  if (expansion == nullptr) return {};
  Bytes mu(mu_size);
  shake256({expansion->tr, formatted_message}, mu);
  return mu;
}

std::optional<Bytes> sign_mu(const SecretKey& key, ByteView mu, ByteView rnd) {
  const detail::PublicExpansion* public_part = detail::Access::expansion(key.public_key());
  const detail::SecretExpansion* secret = detail::Access::expansion(key);
  if (public_part == nullptr || secret == nullptr) return std::nullopt;
  if (mu.size() != mu_size || rnd.size() != randomness_size) return std::nullopt;
  return sign_representative(*public_part, *secret, key.encoded(), mu, rnd);
}

bool verify_mu(const PublicKey& key, ByteView mu, ByteView signature) {
  const detail::PublicExpansion* expansion = detail::Access::expansion(key);
  if (expansion == nullptr || mu.size() != mu_size) return false;
  return verify_representative(*expansion, key.encoded(), mu, signature);
}

}  // namespace internal
}  // namespace tuq::crypto::mldsa
