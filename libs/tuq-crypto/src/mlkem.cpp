/*
 * Implements ML-KEM key generation, encapsulation and decapsulation for two parameter sets. The
 * functions at the end select an MlKem instantiation at run time and forward to it. Its KEM layer
 * hashes seeds, messages and keys, while its K-PKE layer samples or decodes polynomials,
 * multiplies them in the transform domain, then reduces and packs them. Coefficients stay signed
 * between steps, so to_unsigned has to run before anything is compressed or encoded. Decapsulation
 * repeats the encryption and compares ciphertexts, so pke_encrypt must depend on nothing but its
 * arguments.
 */
#include "tuq/crypto/mlkem.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <tuple>

#include "mlkem_field.hpp"
#include "tuq/crypto/keccak.hpp"

namespace tuq::crypto::mlkem {
namespace {

using field::q;
constexpr std::size_t n = 256;
constexpr std::size_t encoded_poly_size = 384;  // 256 coefficients of 12 bits

using Poly = std::array<std::int16_t, n>;
template <std::size_t K>
using PolyVec = std::array<Poly, K>;

// Exposes the object's own storage, so T has to be a flat type such as an array of integers; for a
// container with heap storage this would reach only the handle.
template <typename T>
MutableByteView bytes_of(T& object) noexcept {
  return {reinterpret_cast<std::uint8_t*>(&object), sizeof object};
}

// Wipes the named stack objects however the scope is left.
template <typename... T>
class WipeOnExit {
 public:
  // Keeps references, so the guarded objects must be declared before the guard: destruction runs
  // in reverse order, and the wipe then happens while they still exist.
  explicit WipeOnExit(T&... objects) noexcept : objects_(objects...) {}
  ~WipeOnExit() {
    std::apply([](auto&... object) { (wipe(bytes_of(object)), ...); }, objects_);
  }
  // A copy that died early would clear buffers still in use.
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::tuple<T&...> objects_;
};

// For broken preconditions in functions whose return type has no way to report failure.
[[noreturn]] void stop(const char* message) noexcept {
  std::fprintf(stderr, "fatal: %s\n", message);
  std::abort();
}

// zetas[i] = 17^BitRev7(i) mod q in Montgomery form, centred; 17 is the
// primitive 256th root of unity of FIPS 203.
constexpr std::array<std::int16_t, 128> make_zetas() {
  std::array<std::int16_t, 128> zetas{};
  for (unsigned i = 0; i < 128; ++i) {
    unsigned reversed = 0;
    // Reverses seven bits: i = 1 gives 64 and i = 2 gives 32.
    for (unsigned bit = 0; bit < 7; ++bit) reversed |= ((i >> bit) & 1u) << (6 - bit);
    std::int64_t power = 1;
    for (unsigned e = 0; e < reversed; ++e) power = power * 17 % q;
    std::int64_t montgomery = power * 65536 % q;
    // For i = 0 the power is 1, and 65536 mod 3329 = 2285 is stored as -1044. Centring keeps every
    // factor within 1664 in magnitude.
    if (montgomery > q / 2) montgomery -= q;
    zetas[i] = static_cast<std::int16_t>(montgomery);
  }
  return zetas;
}
constexpr std::array<std::int16_t, 128> zetas = make_zetas();

// The transform of FIPS 203 Algorithm 9. Inputs below q in magnitude grow by at
// most q per layer, so seven layers stay inside 16 bits.
void ntt(Poly& f) noexcept {
  // Entry 0 is skipped: the seven layers use 1, 2, 4 and so on up to 64 zetas, 127 in all.
  // Stopping at len = 2 leaves 128 pairs of coefficients, which is why multiply_accumulate works
  // on pairs.
  std::size_t i = 1;
  for (std::size_t len = 128; len >= 2; len /= 2) {
    for (std::size_t start = 0; start < n; start += 2 * len) {
      const std::int16_t zeta = zetas[i++];
      for (std::size_t j = start; j < start + len; ++j) {
        // Both outputs need the old f[j], so f[j + len] is written first and f[j] last.
        const std::int16_t t = field::montgomery_multiply(zeta, f[j + len]);
        f[j + len] = static_cast<std::int16_t>(f[j] - t);
        f[j] = static_cast<std::int16_t>(f[j] + t);
      }
    }
  }
  // Values may have reached 8q = 26632 by now; this brings them back under the bound of q that
  // multiply_accumulate needs.
  for (std::int16_t& c : f) c = field::barrett_reduce(c);
}

// FIPS 203 Algorithm 10, also removing the Montgomery factor that the
// pointwise products leave behind.
void inverse_ntt(Poly& f) noexcept {
  // Walks the table backwards from 127 to 1 to undo the layers in reverse order. Taking the
  // difference below as second minus first supplies the sign that lets the same zetas serve
  // instead of a table of inverses.
  std::size_t i = 127;
  for (std::size_t len = 2; len <= 128; len *= 2) {
    for (std::size_t start = 0; start < n; start += 2 * len) {
      const std::int16_t zeta = zetas[i--];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::int16_t t = f[j];
        // Without this reduction the sums could double in each layer and leave 16 bits. The
        // difference on the next line stays below 2q, so it fits unreduced.
        f[j] = field::barrett_reduce(static_cast<std::int16_t>(t + f[j + len]));
        f[j + len] = field::montgomery_multiply(zeta, static_cast<std::int16_t>(f[j + len] - t));
      }
    }
  }
  for (std::int16_t& c : f) c = field::montgomery_multiply(c, field::inverse_ntt_scale);
}

// r = sum of a[k] * b[k] in the transform domain (FIPS 203 Algorithms 11 and
// 12), times 2^-16, reduced. Each pair of coefficients is multiplied modulo
// X^2 - gamma with gamma = +-zetas[64 + i/4]. The products of inputs below q in
// magnitude are summed unreduced: four terms of at most 2q^2 stay below the
// q * 2^15 that one Montgomery reduction accepts.
template <std::size_t K>
void multiply_accumulate(Poly& r, const PolyVec<K>& a, const PolyVec<K>& b) noexcept {
  using field::montgomery_reduce;
  // One step handles two neighbouring pairs, the first with +zeta and the second with -zeta.
  for (std::size_t i = 0; i < n; i += 4) {
    const std::int32_t zeta = zetas[64 + i / 4];
    std::int32_t r0 = 0, r1 = 0, r2 = 0, r3 = 0;
    // With K = 4 the sum is bounded by 8q^2 = 26632q, under the limit of 32768q. A fifth term
    // would allow 33290q, so a larger K needs a reduction inside this loop.
    for (std::size_t k = 0; k < K; ++k) {
      const std::int32_t x0 = a[k][i], x1 = a[k][i + 1], x2 = a[k][i + 2], x3 = a[k][i + 3];
      const std::int32_t y0 = b[k][i], y1 = b[k][i + 1], y2 = b[k][i + 2], y3 = b[k][i + 3];
      // The inner reduction divides x1 * y1 by 2^16 and zeta carries a factor of 2^16, so the term
      // has the same scale as x0 * y0 and the two can be added.
      r0 += x0 * y0 + montgomery_reduce(x1 * y1) * zeta;
      r1 += x0 * y1 + x1 * y0;
      r2 += x2 * y2 - montgomery_reduce(x3 * y3) * zeta;
      r3 += x2 * y3 + x3 * y2;
    }
    r[i] = field::barrett_reduce(montgomery_reduce(r0));
    r[i + 1] = field::barrett_reduce(montgomery_reduce(r1));
    r[i + 2] = field::barrett_reduce(montgomery_reduce(r2));
    r[i + 3] = field::barrett_reduce(montgomery_reduce(r3));
  }
}

// Absorbs the parts back to back with no separators, so the digest is that of their concatenation;
// the size of out sets how much is squeezed.
void hash(KeccakSponge::Function function, std::initializer_list<ByteView> parts, MutableByteView out) noexcept {
  KeccakSponge sponge(function);
  for (ByteView part : parts) sponge.absorb(part);
  sponge.squeeze(out);
}

// SampleNTT (FIPS 203 Algorithm 7) over SHAKE128(rho || first || second).
// Rejection sampling on public data: branching here reveals nothing.
void sample_ntt(Poly& a, ByteView rho, std::uint8_t first, std::uint8_t second) noexcept {
  KeccakSponge xof(KeccakSponge::Function::Shake128);
  xof.absorb(rho);
  const std::uint8_t indexes[2] = {first, second};
  xof.absorb(indexes);
  std::array<std::uint8_t, 168> block;  // one SHAKE128 block, a multiple of 3 bytes
  std::size_t count = 0;
  // A block holds 112 candidates, so at least three blocks are needed, and more when many are
  // rejected.
  while (count < n) {
    xof.squeeze(block);
    for (std::size_t b = 0; b < block.size() && count < n; b += 3) {
      // Three bytes hold two 12-bit candidates: 0x34 0x12 0xab gives d1 = 0x234 = 564 and d2 =
      // 0xab1 = 2737, both below q and kept.
      const auto d1 = static_cast<std::uint16_t>(block[b] | ((block[b + 1] & 0x0f) << 8));
      const auto d2 = static_cast<std::uint16_t>((block[b + 1] >> 4) | (block[b + 2] << 4));
      if (d1 < q) a[count++] = static_cast<std::int16_t>(d1);
      // The second test of count matters when d1 has just filled the last slot; d2 would otherwise
      // land past the end.
      if (d2 < q && count < n) a[count++] = static_cast<std::int16_t>(d2);
    }
  }
}

// SamplePolyCBD_2 (FIPS 203 Algorithm 8) of PRF_2(sigma, nonce) = SHAKE256(sigma || nonce, 128):
// each coefficient is (b0 + b1) - (b2 + b3) of four consecutive bits.
void sample_cbd2(Poly& f, ByteView sigma, std::uint8_t nonce) noexcept {
  std::array<std::uint8_t, 128> bytes;
  WipeOnExit wipe_bytes(bytes);
  const std::uint8_t nonce_byte[1] = {nonce};
  hash(KeccakSponge::Function::Shake256, {sigma, nonce_byte}, bytes);
  for (std::size_t word = 0; word < bytes.size() / 4; ++word) {
    std::uint32_t t = 0;
    // Assembling the word byte by byte gives the same result on any host byte order.
    for (std::size_t b = 0; b < 4; ++b) t |= static_cast<std::uint32_t>(bytes[4 * word + b]) << (8 * b);
    // Adds neighbouring bits in parallel, leaving a sum of 0 to 2 in each 2-bit field. The nibble
    // 1011 becomes 0110, so x = 2, y = 1 and the coefficient is 1.
    const std::uint32_t pair_sums = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
    for (std::size_t j = 0; j < 8; ++j) {
      const auto x = static_cast<std::int16_t>((pair_sums >> (4 * j)) & 3u);
      const auto y = static_cast<std::int16_t>((pair_sums >> (4 * j + 2)) & 3u);
      f[8 * word + j] = static_cast<std::int16_t>(x - y);
    }
  }
}

// ByteEncode_d (FIPS 203 Algorithm 5) of coefficients already in [0, 2^d).
void byte_encode(const Poly& f, unsigned d, MutableByteView out) noexcept {
  // Packs low bits first and writes 32 * d bytes. At most 7 bits wait between coefficients, so 32
  // bits suffice for d up to 12, and 256 * d is a multiple of 8, so nothing is left over. A
  // negative coefficient would spill into its neighbours' bits.
  std::uint32_t bits = 0;
  unsigned held = 0;
  std::size_t o = 0;
  for (std::int16_t c : f) {
    bits |= static_cast<std::uint32_t>(static_cast<std::uint16_t>(c)) << held;
    held += d;
    while (held >= 8) {
      out[o++] = static_cast<std::uint8_t>(bits);
      bits >>= 8;
      held -= 8;
    }
  }
}

// ByteDecode_d (FIPS 203 Algorithm 6) without the reduction modulo q.
void byte_decode(Poly& f, unsigned d, ByteView in) noexcept {
  // Reads exactly 32 * d bytes, refilling only when fewer than d bits are held. With d = 12 a
  // result may be as large as 4095, so callers must reduce or check it.
  std::uint32_t bits = 0;
  unsigned held = 0;
  std::size_t i = 0;
  const std::uint32_t mask = (1u << d) - 1;
  for (std::int16_t& c : f) {
    while (held < d) {
      bits |= static_cast<std::uint32_t>(in[i++]) << held;
      held += 8;
    }
    c = static_cast<std::int16_t>(bits & mask);
    bits >>= d;
    held -= d;
  }
}

template <std::size_t K>
void encode_vector(const PolyVec<K>& v, MutableByteView out) noexcept {
  for (std::size_t i = 0; i < K; ++i) byte_encode(v[i], 12, out.subspan(i * encoded_poly_size, encoded_poly_size));
}

// ByteDecode_12 with its reduction modulo q; an encapsulation key has been
// checked before, so the reduction only matters for decapsulation keys.
template <std::size_t K>
void decode_vector(PolyVec<K>& v, ByteView in) noexcept {
  for (std::size_t i = 0; i < K; ++i) {
    byte_decode(v[i], 12, in.subspan(i * encoded_poly_size, encoded_poly_size));
    for (std::int16_t& c : v[i]) {
      // One subtraction is enough because 4095 is below 2q; 4095 itself becomes 766.
      c = static_cast<std::int16_t>(field::subtract_q_if_needed(static_cast<std::uint16_t>(c)));
    }
  }
}

// Reduces a polynomial to [0, q) so that it can be encoded or compressed.
void to_unsigned(Poly& f) noexcept {
  for (std::int16_t& c : f) c = field::to_unsigned(field::barrett_reduce(c));
}

// Needs coefficients in [0, q) and leaves d-bit values ready for byte_encode. Rounding wraps near
// q: with d = 4, 3328 rounds to 16 and is stored as 0.
void compress(Poly& f, unsigned d) noexcept {
  for (std::int16_t& c : f) c = static_cast<std::int16_t>(field::compress(static_cast<std::uint16_t>(c), d));
}

// Undoes compress up to a rounding error: with d = 4, 8 becomes (8 * 3329 + 8) >> 4 = 1665.
void decompress(Poly& f, unsigned d) noexcept {
  for (std::int16_t& c : f) c = static_cast<std::int16_t>(field::decompress(static_cast<std::uint16_t>(c), d));
}

// Decompress_1(ByteDecode_1(m)): each message bit becomes 0 or round(q/2), by mask.
void message_to_poly(Poly& f, ByteView message) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    const auto bit = static_cast<std::uint16_t>((message[i / 8] >> (i % 8)) & 1u);
    // A set bit gives the mask 0xffff and so 1665, a clear bit gives 0.
    f[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(0u - bit) & ((q + 1) / 2));
  }
}

// ByteEncode_1(Compress_1(f)) for f in [0, q).
void poly_to_message(const Poly& f, MutableByteView message) noexcept {
  for (std::size_t i = 0; i < message.size(); ++i) {
    std::uint8_t byte = 0;
    for (std::size_t j = 0; j < 8; ++j) {
      // Rounds to the nearer of 0 and q/2: coefficients from 833 to 2496 give 1, the others 0.
      // This is where the noise left by pke_decrypt disappears.
      byte = static_cast<std::uint8_t>(byte | (field::compress(static_cast<std::uint16_t>(f[8 * i + j]), 1) << j));
    }
    message[i] = byte;
  }
}

// 0xff when the strings differ and 0 when they are equal, computed without a
// branch; the empty asm keeps the compiler from turning the later select into one.
std::uint8_t difference_mask(ByteView a, ByteView b) noexcept {
  // Reads a.size() bytes of both views, so b must be at least as long. The loop does not stop at
  // the first difference.
  std::uint8_t accumulated = 0;
  for (std::size_t i = 0; i < a.size(); ++i) accumulated = static_cast<std::uint8_t>(accumulated | (a[i] ^ b[i]));
  std::uint32_t widened = accumulated;
  __asm__("" : "+r"(widened));
  // An accumulated value of 1 to 255 carries into bit 8, while 0 stays at 255 and shifts to 0.
  const std::uint32_t differs = (widened + 0xffu) >> 8;
  return static_cast<std::uint8_t>(0u - differs);
}

// Holds what differs between the sets: polynomials per vector, and bits kept per coefficient of u
// (du) and v (dv). The primary template is left undefined, so a set without a specialization does
// not compile.
template <ParameterSet Set>
struct Scheme;

template <>
struct Scheme<ParameterSet::MlKem768> {
  static constexpr std::size_t k = 3;
  static constexpr unsigned du = 10;
  static constexpr unsigned dv = 4;
};
template <>
struct Scheme<ParameterSet::MlKem1024> {
  static constexpr std::size_t k = 4;
  static constexpr unsigned du = 11;
  static constexpr unsigned dv = 5;
};

// ML-KEM of one parameter set: K-PKE (FIPS 203 section 5) and the KEM built
// on it (section 6), with the input checks of section 7.
template <ParameterSet Set>
struct MlKem {
  static constexpr std::size_t k = Scheme<Set>::k;
  static constexpr unsigned du = Scheme<Set>::du;
  static constexpr unsigned dv = Scheme<Set>::dv;
  static constexpr std::size_t vector_size = encoded_poly_size * k;
  static constexpr std::size_t ek_size = vector_size + 32;
  // The 96 bytes are the 32 bytes of rho inside ek, H(ek) and z.
  static constexpr std::size_t dk_size = 2 * vector_size + 96;
  static constexpr std::size_t u_size = 32 * du * k;
  // For k = 3 this is 960 + 128 = 1088 bytes, for k = 4 it is 1408 + 160 = 1568.
  static constexpr std::size_t ct_size = u_size + 32 * dv;
  // Ties the layout here to the sizes the header announces; a change on one side alone stops the
  // build.
  static_assert(ek_size == encapsulation_key_size(Set));
  static_assert(dk_size == decapsulation_key_size(Set));
  static_assert(ct_size == ciphertext_size(Set));

  // Row i of the matrix A, or of its transpose; A[i][j] = SampleNTT(rho || j || i).
  static void expand_row(PolyVec<k>& row, ByteView rho, std::size_t i, bool transposed) noexcept {
    for (std::size_t j = 0; j < k; ++j) {
      const auto row_index = static_cast<std::uint8_t>(i);
      const auto column_index = static_cast<std::uint8_t>(j);
      if (transposed) {
        // Swapping the index bytes is all that transposing takes: entry (1, 2) of the transpose
        // hashes the bytes 1, 2, as does entry (2, 1) of A. Rows are generated on demand, so the
        // whole matrix never sits on the stack.
        sample_ntt(row[j], rho, row_index, column_index);
      } else {
        sample_ntt(row[j], rho, column_index, row_index);
      }
    }
  }

  // K-PKE.KeyGen (Algorithm 13): writes ek and the encoded secret vector.
  static void pke_keygen(ByteView d, MutableByteView ek, MutableByteView dk_pke) noexcept {
    std::array<std::uint8_t, 64> rho_sigma;
    PolyVec<k> s, e, t, row;
    WipeOnExit wipe_secrets(rho_sigma, s, e);
    // Hashing k along with d makes the same d give unrelated keys in the two parameter sets.
    const std::uint8_t k_byte[1] = {static_cast<std::uint8_t>(k)};
    hash(KeccakSponge::Function::Sha3_512, {d, k_byte}, rho_sigma);
    const ByteView rho = ByteView(rho_sigma).first(32);
    const ByteView sigma = ByteView(rho_sigma).subspan(32);

    // The nonce runs on from s to e, 0 to 2 and 3 to 5 for k = 3. Restarting it would make e equal
    // to s.
    std::uint8_t nonce = 0;
    for (Poly& p : s) sample_cbd2(p, sigma, nonce++);
    for (Poly& p : e) sample_cbd2(p, sigma, nonce++);
    for (Poly& p : s) ntt(p);
    for (Poly& p : e) ntt(p);

    for (std::size_t i = 0; i < k; ++i) {
      expand_row(row, rho, i, false);
      multiply_accumulate(t[i], row, s);
      for (std::size_t c = 0; c < n; ++c) {
        // The product carries a factor of 2^-16. As t stays in the transform domain, no
        // inverse_ntt removes it, so this multiplication does.
        const std::int16_t product = field::montgomery_multiply(t[i][c], field::montgomery_r_squared);
        t[i][c] = static_cast<std::int16_t>(product + e[i][c]);
      }
      to_unsigned(t[i]);
    }
    // The transform leaves s centred around zero, and byte_encode takes no negative values.
    for (Poly& p : s) to_unsigned(p);
    encode_vector(t, ek.first(vector_size));
    std::copy(rho.begin(), rho.end(), ek.begin() + vector_size);
    encode_vector(s, dk_pke);
  }

  // K-PKE.Encrypt (Algorithm 14).
  static void pke_encrypt(ByteView ek, ByteView message, ByteView r, MutableByteView ciphertext) noexcept {
    PolyVec<k> t, y, e1, u, row;
    Poly e2, mu, v;
    WipeOnExit wipe_secrets(y, e1, u, e2, mu, v);
    decode_vector(t, ek.first(vector_size));
    const ByteView rho = ek.subspan(vector_size, 32);

    // For k = 3, y takes nonces 0 to 2, e1 takes 3 to 5 and e2 takes 6. Only y is transformed,
    // because the errors are added after inverse_ntt.
    std::uint8_t nonce = 0;
    for (Poly& p : y) sample_cbd2(p, r, nonce++);
    for (Poly& p : e1) sample_cbd2(p, r, nonce++);
    sample_cbd2(e2, r, nonce);
    for (Poly& p : y) ntt(p);

    for (std::size_t i = 0; i < k; ++i) {
      expand_row(row, rho, i, true);
      multiply_accumulate(u[i], row, y);
      inverse_ntt(u[i]);
      for (std::size_t c = 0; c < n; ++c) u[i][c] = static_cast<std::int16_t>(u[i][c] + e1[i][c]);
      to_unsigned(u[i]);
      compress(u[i], du);
      byte_encode(u[i], du, ciphertext.subspan(i * 32 * du, 32 * du));
    }

    message_to_poly(mu, message);
    multiply_accumulate(v, t, y);
    inverse_ntt(v);
    // The sum stays within 3328 + 2 + 1665 = 4995 in magnitude, so it fits in 16 bits before
    // to_unsigned reduces it.
    for (std::size_t c = 0; c < n; ++c) v[c] = static_cast<std::int16_t>(v[c] + e2[c] + mu[c]);
    to_unsigned(v);
    compress(v, dv);
    byte_encode(v, dv, ciphertext.subspan(u_size));
  }

  // K-PKE.Decrypt (Algorithm 15).
  static void pke_decrypt(ByteView dk_pke, ByteView ciphertext, MutableByteView message) noexcept {
    PolyVec<k> s, u;
    Poly v, w;
    // u and v are derived from the ciphertext alone, so only the secret vector and the noisy
    // message are wiped.
    WipeOnExit wipe_secrets(s, w);
    for (std::size_t i = 0; i < k; ++i) {
      byte_decode(u[i], du, ciphertext.subspan(i * 32 * du, 32 * du));
      decompress(u[i], du);
      ntt(u[i]);
    }
    byte_decode(v, dv, ciphertext.subspan(u_size));
    decompress(v, dv);
    decode_vector(s, dk_pke);

    multiply_accumulate(w, s, u);
    inverse_ntt(w);
    // What remains is 0 or 1665 per message bit plus small noise. The difference may be negative
    // or exceed q, hence to_unsigned before rounding.
    for (std::size_t c = 0; c < n; ++c) w[c] = static_cast<std::int16_t>(v[c] - w[c]);
    to_unsigned(w);
    poly_to_message(w, message);
  }

  // Accepts only the exact length and coefficients below q, so that t has a single encoding: 3329
  // would otherwise be read as 0 by decode_vector. The trailing rho may be any 32 bytes.
  static bool check_encapsulation_key(ByteView ek) noexcept {
    if (ek.size() != ek_size) return false;
    Poly f;
    for (std::size_t i = 0; i < k; ++i) {
      byte_decode(f, 12, ek.subspan(i * encoded_poly_size, encoded_poly_size));
      for (std::int16_t c : f) {
        if (c >= q) return false;
      }
    }
    return true;
  }

  // Recomputes the hash of the embedded ek and compares it with the stored one. The length test
  // comes first because the offsets depend on it.
  static bool check_decapsulation_key(ByteView dk) noexcept {
    if (dk.size() != dk_size) return false;
    std::array<std::uint8_t, 32> digest;
    hash(KeccakSponge::Function::Sha3_256, {dk.subspan(vector_size, ek_size)}, digest);
    return compare_bytes_ct(digest, dk.subspan(vector_size + ek_size, 32));
  }

  // ML-KEM.KeyGen_internal (Algorithm 16): dk = dk_pke || ek || H(ek) || z.
  static KeyPair keygen(ByteView d, ByteView z) {
    // For k = 3 the parts of dk start at 0, 1152, 2336 and 2368 and end at 2400. pke_keygen must
    // finish before ek is copied and hashed.
    KeyPair keys{.encapsulation_key = Bytes(ek_size), .decapsulation_key = SecretBytes(dk_size)};
    MutableByteView dk = keys.decapsulation_key.mutable_view();
    pke_keygen(d, keys.encapsulation_key, dk.first(vector_size));
    std::copy(keys.encapsulation_key.begin(), keys.encapsulation_key.end(), dk.begin() + vector_size);
    hash(KeccakSponge::Function::Sha3_256, {keys.encapsulation_key}, dk.subspan(vector_size + ek_size, 32));
    std::copy(z.begin(), z.end(), dk.begin() + vector_size + ek_size + 32);
    return keys;
  }

  // ML-KEM.Encaps_internal (Algorithm 17), after the modulus check.
  static std::optional<Encapsulation> encaps(ByteView ek, ByteView message) {
    if (message.size() != message_size || !check_encapsulation_key(ek)) return std::nullopt;
    std::array<std::uint8_t, 32> ek_hash;
    std::array<std::uint8_t, 64> key_and_randomness;
    WipeOnExit wipe_secrets(key_and_randomness);
    hash(KeccakSponge::Function::Sha3_256, {ek}, ek_hash);
    // Including the hash of ek ties the secret to this key. The first 32 bytes become the shared
    // secret and the last 32 the encryption randomness.
    hash(KeccakSponge::Function::Sha3_512, {message, ek_hash}, key_and_randomness);
    Encapsulation result{.shared_secret = SecretArray<shared_secret_size>(ByteView(key_and_randomness).first(32)),
                         .ciphertext = Bytes(ct_size)};
    pke_encrypt(ek, message, ByteView(key_and_randomness).subspan(32), result.ciphertext);
    return result;
  }

  // ML-KEM.Decaps_internal (Algorithm 18), after the length and hash checks.
  // The re-encryption is compared and the rejection key selected without
  // branches: which of the two keys comes out must not show in the timing.
  static std::optional<SecretArray<shared_secret_size>> decaps(ByteView dk, ByteView ciphertext) {
    // Nothing is returned only for a wrong length or a failed key check. An altered ciphertext of
    // the right length still yields a key, the one derived from z.
    if (ciphertext.size() != ct_size || !check_decapsulation_key(dk)) return std::nullopt;
    const ByteView dk_pke = dk.first(vector_size);
    const ByteView ek = dk.subspan(vector_size, ek_size);
    const ByteView ek_hash = dk.subspan(vector_size + ek_size, 32);
    const ByteView z = dk.subspan(vector_size + ek_size + 32, 32);

    std::array<std::uint8_t, 32> message;
    std::array<std::uint8_t, 64> key_and_randomness;
    std::array<std::uint8_t, 32> rejection_key;
    std::array<std::uint8_t, ct_size> reencrypted;
    WipeOnExit wipe_secrets(message, key_and_randomness, rejection_key, reencrypted);

    pke_decrypt(dk_pke, ciphertext, message);
    hash(KeccakSponge::Function::Sha3_512, {message, ek_hash}, key_and_randomness);
    // Computed on every call, not just on a mismatch, so that the work done is the same either
    // way.
    hash(KeccakSponge::Function::Shake256, {z, ciphertext}, rejection_key);
    pke_encrypt(ek, message, ByteView(key_and_randomness).subspan(32), reencrypted);

    const std::uint8_t reject = difference_mask(ciphertext, reencrypted);
    SecretArray<shared_secret_size> shared_secret;
    for (std::size_t i = 0; i < shared_secret_size; ++i) {
      const std::uint8_t accepted = key_and_randomness[i];
      // With reject = 0 the accepted byte passes through. With 0xff, accepted 0x3c and rejection
      // 0xa5 give 0x3c ^ 0x99 = 0xa5.
      shared_secret.data()[i] = static_cast<std::uint8_t>(accepted ^ (reject & (accepted ^ rejection_key[i])));
    }
    return shared_secret;
  }
};

// The empty MlKem object only carries a type, which the callers recover with decltype. Both
// branches must return the same type, and any value other than MlKem768 selects the 1024 set.
template <typename Operation>
decltype(auto) with_scheme(ParameterSet set, Operation&& operation) {
  if (set == ParameterSet::MlKem768) return operation(MlKem<ParameterSet::MlKem768>{});
  return operation(MlKem<ParameterSet::MlKem1024>{});
}

}  // namespace

// Deterministic in d and z. A wrong size ends the process, so lengths from outside have to be
// checked before this call.
KeyPair keygen_internal(ParameterSet set, ByteView d, ByteView z) {
  if (d.size() != seed_size || z.size() != seed_size) stop("ML-KEM key generation needs 32-byte d and z");
  return with_scheme(set, [&](auto scheme) { return decltype(scheme)::keygen(d, z); });
}

// The seed is d followed by z. Testing its length here turns a bad seed into an empty result
// instead of an abort.
std::optional<KeyPair> keygen_from_seed(ParameterSet set, ByteView seed) {
  if (seed.size() != 2 * seed_size) return std::nullopt;
  return keygen_internal(set, seed.first(seed_size), seed.subspan(seed_size));
}

bool check_encapsulation_key(ParameterSet set, ByteView encapsulation_key) noexcept {
  return with_scheme(set, [&](auto scheme) { return decltype(scheme)::check_encapsulation_key(encapsulation_key); });
}

bool check_decapsulation_key(ParameterSet set, ByteView decapsulation_key) noexcept {
  return with_scheme(set, [&](auto scheme) { return decltype(scheme)::check_decapsulation_key(decapsulation_key); });
}

// Draws no randomness itself: the same key and m give the same secret and ciphertext, so m must be
// fresh and secret for each use.
std::optional<Encapsulation> encaps_internal(ParameterSet set, ByteView encapsulation_key, ByteView m) {
  return with_scheme(set, [&](auto scheme) { return decltype(scheme)::encaps(encapsulation_key, m); });
}

std::optional<SecretArray<shared_secret_size>> decaps(ParameterSet set, ByteView decapsulation_key,
                                                      ByteView ciphertext) {
  return with_scheme(set, [&](auto scheme) { return decltype(scheme)::decaps(decapsulation_key, ciphertext); });
}

}  // namespace tuq::crypto::mlkem
