/*
 * Puts X-Wing and ML-KEM-1024 with P-384 through the same tests by way of a table of functions.
 * Secret keys are rebuilt from a 32-byte seed and encapsulation takes its randomness as an
 * argument, so results can be compared byte for byte with vectors. Further tests alter a good key
 * or ciphertext and expect the two to differ: X25519 works with any 32 bytes, while P-384 needs a
 * point on the curve. The last tests call the hybrids directly, for the limits of the P-384 scalar
 * and for a round trip that encapsulates through HPKE.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tuq/crypto/hpke.hpp"
#include "tuq/crypto/hybrid_kem.hpp"
#include "tuq/crypto/random.hpp"
#include "vectors.hpp"

namespace tuq::crypto {
namespace {

using vectors::hex;
using vectors::Value;

// The two hybrids behind one set of calls, so that one table drives both.
struct HybridKem {
  // Tests compare this with "X-Wing" to choose sizes and expected results, so a new name has to be
  // changed there too.
  const char* name;
  const char* vector_file;
  std::size_t mlkem_key_size;         // where the classical part of the public key starts
  std::size_t mlkem_ciphertext_size;  // where the classical part of the ciphertext starts
  std::function<bool(ByteView)> check_public_key;
  std::function<std::optional<Bytes>(ByteView)> public_key_of_seed;
  // Takes the public key, then the randomness, whose length differs between the hybrids.
  std::function<std::optional<HybridEncapsulation>(ByteView, ByteView)> encapsulate_derand;
  std::function<std::optional<Bytes>(ByteView, ByteView)> decapsulate;  // seed, ciphertext
};

// Gives both key classes the same signature of bytes in and bytes out, as the table needs. A
// refused seed becomes nullopt.
template <typename SecretKey>
std::optional<Bytes> public_key_of_seed(ByteView seed) {
  const auto key = SecretKey::from_seed(seed);
  if (!key) return std::nullopt;
  return to_bytes(key->public_key());
}

// nullopt can come from the seed or from the ciphertext, so a test of refused ciphertexts has to
// pass a seed known to work.
template <typename SecretKey>
std::optional<Bytes> decapsulate(ByteView seed, ByteView ciphertext) {
  const auto key = SecretKey::from_seed(seed);
  if (!key) return std::nullopt;
  const auto shared_secret = key->decapsulate(ciphertext);
  if (!shared_secret) return std::nullopt;
  return to_bytes(shared_secret->view());
}

// The two numbers are the ML-KEM public key and ciphertext sizes, which are also the offsets of
// the classical parts: 32 bytes of X25519 or a 97-byte P-384 point.
const HybridKem hybrids[] = {
    {"X-Wing", "pq/xwing_kem_test.json", 1184, 1088, xwing::check_public_key, public_key_of_seed<xwing::SecretKey>,
     xwing::encapsulate_derand, decapsulate<xwing::SecretKey>},
    {"MLKEM1024-P384", "pq/mlkem1024_p384_kem_test.json", 1568, 1568, mlkem1024_p384::check_public_key,
     public_key_of_seed<mlkem1024_p384::SecretKey>, mlkem1024_p384::encapsulate_derand,
     decapsulate<mlkem1024_p384::SecretKey>},
};

// Key generation from the seed, derandomised encapsulation and decapsulation
// against the vectors of an independent implementation.
TEST(HybridKem, MatchesKnownAnswers) {
  for (const HybridKem& kem : hybrids) {
    const vectors::File file(kem.vector_file);
    // An empty file would otherwise pass without a single comparison.
    ASSERT_FALSE(file.tests().empty()) << kem.vector_file;
    for (const Value& test : file.tests()) {
      const std::string name = file.where(test);
      const Bytes seed = hex(test, "seed");
      const Bytes public_key = hex(test, "public_key");
      const Bytes ciphertext = hex(test, "ciphertext");
      const Bytes shared_secret = hex(test, "shared_secret");

      // An empty optional is unequal to any value, so a refused seed fails here too.
      EXPECT_EQ(kem.public_key_of_seed(seed), public_key) << name;
      EXPECT_TRUE(kem.check_public_key(public_key)) << name;
      const auto encapsulation = kem.encapsulate_derand(public_key, hex(test, "eseed"));
      ASSERT_TRUE(encapsulation.has_value()) << name;
      EXPECT_EQ(encapsulation->ciphertext, ciphertext) << name;
      EXPECT_EQ(to_bytes(encapsulation->shared_secret.view()), shared_secret) << name;
      // Uses the vector's ciphertext, which keeps this check independent of the encapsulation
      // above.
      EXPECT_EQ(kem.decapsulate(seed, ciphertext), shared_secret) << name;
    }
  }
}

// A change made in place to a valid public key, with the verdict expected from each hybrid. The
// edit also receives the hybrid, because the classical part starts at a different offset in each.
struct KeyEdit {
  const char* name;
  std::function<void(Bytes&, const HybridKem&)> edit;
  bool accepted_by_xwing;
  bool accepted_by_p384;
};

// Public-key checks: length, the ML-KEM modulus check, and for P-384 an
// uncompressed point on the curve; the X25519 part of X-Wing may be any value.
TEST(HybridKem, PublicKeyCheckRefusesMalformedKeys) {
  // The first row is the control. The last three touch only the classical part, where X-Wing sees
  // nothing but other X25519 bytes and accepts them.
  const KeyEdit edits[] = {
      {"unchanged", [](Bytes&, const HybridKem&) {}, true, true},
      {"one byte short", [](Bytes& key, const HybridKem&) { key.pop_back(); }, false, false},
      {"one byte long", [](Bytes& key, const HybridKem&) { key.push_back(0); }, false, false},
      {"ML-KEM coefficient equal to q",
       [](Bytes& key, const HybridKem&) {
         // ML-KEM packs two 12-bit coefficients into three bytes, low bits first. The first takes
         // byte 0 and the low half of byte 1; the high half belongs to the second and is kept.
         // Valid values end at 3328, so this is the smallest one refused.
         key[0] = 0x01;  // 12-bit value 0xd01 = 3329
         key[1] = static_cast<std::uint8_t>((key[1] & 0xf0) | 0x0d);
       },
       false, false},
      {"ML-KEM coefficient 4095",
       [](Bytes& key, const HybridKem&) {
         // Bytes 3 and 4 hold the third coefficient in the same way; 0xfff is the largest that 12
         // bits can express.
         key[3] = 0xff;
         key[4] = static_cast<std::uint8_t>(key[4] | 0x0f);
       },
       false, false},
      {"classical part all zero",
       [](Bytes& key, const HybridKem& kem) {
         // For P-384 this also clears the leading 0x04 that marks an uncompressed point. X-Wing
         // takes the zeros, unlike the plain X25519 KEM of HPKE, which refuses them.
         std::fill(key.begin() + static_cast<std::ptrdiff_t>(kem.mlkem_key_size), key.end(), std::uint8_t{0});
       },
       true, false},
      {"point marked compressed", [](Bytes& key, const HybridKem& kem) { key[kem.mlkem_key_size] = 0x02; }, true,
       false},
      {"point off the curve", [](Bytes& key, const HybridKem&) { key.back() ^= 0x01; }, true, false},
  };
  for (const HybridKem& kem : hybrids) {
    const auto public_key = kem.public_key_of_seed(Bytes(32, 0x2a));
    ASSERT_TRUE(public_key.has_value()) << kem.name;
    const bool is_xwing = std::string(kem.name) == "X-Wing";
    for (const KeyEdit& edit : edits) {
      // Each edit starts from a fresh copy, so changes do not add up.
      Bytes key = *public_key;
      edit.edit(key, kem);
      const bool expected = is_xwing ? edit.accepted_by_xwing : edit.accepted_by_p384;
      EXPECT_EQ(kem.check_public_key(key), expected) << kem.name << ": " << edit.name;
      const std::size_t randomness_size =
          is_xwing ? xwing::encapsulation_randomness_size : mlkem1024_p384::encapsulation_randomness_size;
      // Encapsulation must reach the same verdict as the check, so a refused key cannot be used by
      // skipping the check. The randomness is valid for both hybrids, which leaves the key as the
      // only cause of a refusal.
      EXPECT_EQ(kem.encapsulate_derand(key, Bytes(randomness_size, 0x11)).has_value(), expected)
          << kem.name << ": " << edit.name;
    }
  }
}

// Wrong lengths are refused; a changed ML-KEM part is implicitly rejected (a
// different secret, no error); a P-384 ciphertext point off the curve is refused.
TEST(HybridKem, DecapsulationOfAlteredCiphertexts) {
  for (const HybridKem& kem : hybrids) {
    const Bytes seed(32, 0x07);
    const auto public_key = kem.public_key_of_seed(seed);
    ASSERT_TRUE(public_key.has_value()) << kem.name;
    const bool is_xwing = std::string(kem.name) == "X-Wing";
    const std::size_t randomness_size =
        is_xwing ? xwing::encapsulation_randomness_size : mlkem1024_p384::encapsulation_randomness_size;
    const auto encapsulation = kem.encapsulate_derand(*public_key, Bytes(randomness_size, 0x33));
    ASSERT_TRUE(encapsulation.has_value()) << kem.name;
    const Bytes expected = to_bytes(encapsulation->shared_secret.view());
    // The unaltered ciphertext has to work first, or the refusals below would prove nothing.
    ASSERT_EQ(kem.decapsulate(seed, encapsulation->ciphertext), expected) << kem.name;

    Bytes shorter = encapsulation->ciphertext;
    shorter.pop_back();
    EXPECT_FALSE(kem.decapsulate(seed, shorter).has_value()) << kem.name;

    Bytes mlkem_changed = encapsulation->ciphertext;
    // Byte 10 falls in the ML-KEM part of both hybrids, which comes first and is 1088 or 1568
    // bytes long.
    mlkem_changed[10] ^= 0x01;
    const auto rejected = kem.decapsulate(seed, mlkem_changed);
    ASSERT_TRUE(rejected.has_value()) << kem.name;
    EXPECT_NE(*rejected, expected) << kem.name;

    Bytes classical_changed = encapsulation->ciphertext;
    // For P-384 this is the lowest bit of y, and the changed y no longer fits its x. X25519
    // ignores only the top bit of its last byte, so this flip gives it another value.
    classical_changed.back() ^= 0x01;
    const auto result = kem.decapsulate(seed, classical_changed);
    if (is_xwing) {
      ASSERT_TRUE(result.has_value());
      EXPECT_NE(*result, expected);
    } else {
      EXPECT_FALSE(result.has_value()) << kem.name;
    }
  }
}

// A short seed must not be padded nor a long one cut, as either would quietly yield the key of
// some other seed.
TEST(HybridKem, SeedOfWrongLengthIsRefused) {
  for (const HybridKem& kem : hybrids) {
    EXPECT_FALSE(kem.public_key_of_seed(Bytes(31)).has_value()) << kem.name;
    EXPECT_FALSE(kem.public_key_of_seed(Bytes(33)).has_value()) << kem.name;
  }
}

// An ephemeral P-384 scalar outside [1, n-1] has no fallback and is refused,
// also where OpenSSL would multiply by it without complaint (n + 1 and 2^384 - 1
// are just 1 and 2^384 - 1 - n to it); one inside gives [scalar]G as the
// ciphertext's point.
TEST(HybridKem, Mlkem1024P384RefusesAnInvalidEphemeralScalar) {
  // The group order n in big-endian form. Its first 192 bits are ones, so a random 48-byte value
  // falls outside the range with a chance below one in 2^192.
  constexpr const char* order =
      "ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196accc52973";
  // The byte 0x04, then x and y of 48 bytes each: 97 bytes.
  constexpr const char* generator =
      "04aa87ca22be8b05378eb1c71ef320ad746e1d3b628ba79b9859f741e082542a385502f25dbf55296c3a545e3872760ab7"
      "3617de4a96262c6f5d9e98bf9292dc29f8f41dbd289a147ce9da3113b5f0b8c00a60b1ce1d7e819d7a431d7c90ea0e5f";
  // The same x with p - y for y, which is the point -G. It is what n - 1 gives, because [n]G is
  // the identity.
  constexpr const char* generator_negated =
      "04aa87ca22be8b05378eb1c71ef320ad746e1d3b628ba79b9859f741e082542a385502f25dbf55296c3a545e3872760ab7"
      "c9e821b569d9d390a26167406d6d23d6070be242d765eb831625ceec4a0f473ef59f4e30e2817e6285bce2846f15f1a0";
  // Changes the last byte alone, without a carry. That is enough here: the order ends in 0x73,
  // which becomes 0x74 or 0x72.
  const auto plus = [](Bytes value, int step) {
    value.back() = static_cast<std::uint8_t>(value.back() + step);
    return value;
  };
  const Bytes one = plus(Bytes(48, 0), 1);
  const struct {
    const char* name;
    Bytes scalar;
    const char* point;  // the ciphertext's P-384 point, or nullptr when refused
  } cases[] = {
      {"zero", Bytes(48, 0), nullptr},
      {"the order", vectors::from_hex(order), nullptr},
      {"the order plus one", plus(vectors::from_hex(order), 1), nullptr},
      {"all ones", Bytes(48, 0xff), nullptr},
      {"one", one, generator},
      {"the order minus one", plus(vectors::from_hex(order), -1), generator_negated},
  };
  const auto key = mlkem1024_p384::SecretKey::from_seed(Bytes(32, 0x01));
  ASSERT_TRUE(key.has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first 32 bytes go to ML-KEM and the last 48 are the scalar. The ML-KEM share stays the
    // same in all cases, so the scalar decides the outcome.
    const Bytes randomness = concat({Bytes(32, 0x00), c.scalar});
    const auto encapsulation = mlkem1024_p384::encapsulate_derand(key->public_key(), randomness);
    if (c.point == nullptr) {
      EXPECT_FALSE(encapsulation.has_value());
      continue;
    }
    ASSERT_TRUE(encapsulation.has_value());
    EXPECT_EQ(to_bytes(ByteView(encapsulation->ciphertext).last(p384::point_size)), vectors::from_hex(c.point));
    // Compares an optional with a secret, so a refused decapsulation counts as a mismatch.
    EXPECT_TRUE(key->decapsulate(encapsulation->ciphertext) == encapsulation->shared_secret);
  }
}

// With fresh randomness, as a seal draws it for each envelope.
TEST(HybridKem, RandomEncapsulationRoundTrips) {
  DeterministicRandom random(42);
  // Both seeds come from one generator, one after the other, so the two keys do not share a seed.
  const auto xwing_key = xwing::SecretKey::from_seed(random.bytes(32));
  const auto p384_key = mlkem1024_p384::SecretKey::from_seed(random.bytes(32));
  ASSERT_TRUE(xwing_key && p384_key);
  // Encapsulates through HPKE but decapsulates with the hybrid's own key below, so enc must be the
  // hybrid's ciphertext unchanged.
  const auto xwing_encapsulation = hpke::xwing_kem().encap(xwing_key->public_key(), random);
  const auto p384_encapsulation = hpke::mlkem1024_p384_kem().encap(p384_key->public_key(), random);
  ASSERT_TRUE(xwing_encapsulation && p384_encapsulation);
  const auto xwing_secret = xwing_key->decapsulate(xwing_encapsulation->enc);
  const auto p384_secret = p384_key->decapsulate(p384_encapsulation->enc);
  ASSERT_TRUE(xwing_secret && p384_secret);
  EXPECT_EQ(to_bytes(xwing_secret->view()), to_bytes(xwing_encapsulation->shared_secret.view()));
  EXPECT_EQ(to_bytes(p384_secret->view()), to_bytes(p384_encapsulation->shared_secret.view()));
}

}  // namespace
}  // namespace tuq::crypto
