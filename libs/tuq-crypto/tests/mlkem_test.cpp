#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "mlkem_field.hpp"
#include "tuq/crypto/mlkem.hpp"
#include "tuq/crypto/random.hpp"
#include "vectors.hpp"

namespace tuq::crypto {
namespace {

using mlkem::ParameterSet;
using vectors::hex;
using vectors::Value;

std::optional<ParameterSet> parameter_set_of(const Value& group) {
  const std::string name = vectors::text(group, "parameterSet");
  if (name == "ML-KEM-768") return ParameterSet::MlKem768;
  if (name == "ML-KEM-1024") return ParameterSet::MlKem1024;
  return std::nullopt;
}

// Runs body(parameter set, test case) for every case of a Wycheproof file.
template <typename Body>
void for_each_case(const char* path, Body body) {
  const vectors::File file(path);
  file.for_each_case([&](const Value& group, const Value& test) {
    const std::optional<ParameterSet> set = parameter_set_of(group);
    ASSERT_TRUE(set.has_value()) << "unknown parameter set";
    body(*set, test);
  });
}

// The branch-free rounding must agree with the rounding FIPS 203 defines, for
// every input it can be given.
TEST(MlKemField, CompressionMatchesTheRoundingDefinition) {
  for (unsigned d : {1u, 4u, 5u, 10u, 11u}) {
    for (std::uint32_t x = 0; x < static_cast<std::uint32_t>(mlkem::field::q); ++x) {
      // round(2^d * x / q) mod 2^d, with exact integer rounding (q is odd, so no ties).
      const std::uint32_t expected = ((2 * (x << d) + mlkem::field::q) / (2 * mlkem::field::q)) % (1u << d);
      ASSERT_EQ(mlkem::field::compress(static_cast<std::uint16_t>(x), d), expected) << "d " << d << " x " << x;
    }
    for (std::uint32_t y = 0; y < (1u << d); ++y) {
      const std::uint32_t expected = (2 * y * mlkem::field::q + (1u << d)) / (2u << d);
      ASSERT_EQ(mlkem::field::decompress(static_cast<std::uint16_t>(y), d), expected) << "d " << d << " y " << y;
    }
  }
}

TEST(MlKemField, ReductionsGiveCongruentValuesInRange) {
  constexpr int q = mlkem::field::q;
  for (int a = -32768; a <= 32767; ++a) {
    const int reduced = mlkem::field::barrett_reduce(static_cast<std::int16_t>(a));
    ASSERT_TRUE(reduced >= -(q - 1) / 2 && reduced <= (q - 1) / 2) << a;
    ASSERT_EQ(((reduced - a) % q + q) % q, 0) << a;
  }
  for (std::int32_t a = -q * 32768 + 1; a < q * 32768; a += 7919) {
    const int reduced = mlkem::field::montgomery_reduce(a);
    ASSERT_TRUE(reduced > -q && reduced < q) << a;
    ASSERT_EQ(((static_cast<std::int64_t>(reduced) * 65536 - a) % q + q) % q, 0) << a;
  }
}

TEST(MlKem, KeyGenerationFromSeedMatchesWycheproof) {
  for (const char* file :
       {"wycheproof/mlkem_768_keygen_seed_test.json", "wycheproof/mlkem_1024_keygen_seed_test.json"}) {
    for_each_case(file, [](ParameterSet set, const Value& test) {
      const auto keys = mlkem::keygen_from_seed(set, hex(test, "seed"));
      ASSERT_TRUE(keys.has_value());
      EXPECT_EQ(keys->encapsulation_key, hex(test, "ek"));
      EXPECT_EQ(Bytes(keys->decapsulation_key.view().begin(), keys->decapsulation_key.view().end()), hex(test, "dk"));
      EXPECT_TRUE(mlkem::check_decapsulation_key(set, keys->decapsulation_key));
    });
  }
}

// Valid cases give the expected ciphertext and key; invalid ones (keys not
// reduced modulo q, wrong lengths) are refused by the modulus check.
TEST(MlKem, EncapsulationMatchesWycheproof) {
  for (const char* file : {"wycheproof/mlkem_768_encaps_test.json", "wycheproof/mlkem_1024_encaps_test.json"}) {
    for_each_case(file, [](ParameterSet set, const Value& test) {
      const Bytes ek = hex(test, "ek");
      const auto result = mlkem::encaps_internal(set, ek, hex(test, "m"));
      EXPECT_EQ(mlkem::check_encapsulation_key(set, ek), result.has_value());
      if (vectors::text(test, "result") == "invalid") {
        EXPECT_FALSE(result.has_value());
        return;
      }
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(result->ciphertext, hex(test, "c"));
      EXPECT_EQ(Bytes(result->shared_secret.view().begin(), result->shared_secret.view().end()), hex(test, "K"));
    });
  }
}

// Decapsulation from the seed form: valid cases include random and bit-flipped
// ciphertexts, which must give the implicit-rejection key; invalid ones have a
// seed or a ciphertext of the wrong length.
TEST(MlKem, DecapsulationMatchesWycheproof) {
  for (const char* file : {"wycheproof/mlkem_768_test.json", "wycheproof/mlkem_1024_test.json"}) {
    for_each_case(file, [](ParameterSet set, const Value& test) {
      const auto keys = mlkem::keygen_from_seed(set, hex(test, "seed"));
      const bool valid = vectors::text(test, "result") == "valid";
      if (!keys) {
        EXPECT_FALSE(valid) << "seed refused";
        return;
      }
      if (vectors::has(test, "ek")) {
        EXPECT_EQ(keys->encapsulation_key, hex(test, "ek"));
      }
      const auto shared_secret = mlkem::decaps(set, keys->decapsulation_key, hex(test, "c"));
      ASSERT_EQ(shared_secret.has_value(), valid);
      if (valid) {
        EXPECT_EQ(Bytes(shared_secret->view().begin(), shared_secret->view().end()), hex(test, "K"));
      }
    });
  }
}

// The decapsulation-key check of FIPS 203 section 7.3: a key whose embedded
// encapsulation key no longer matches its hash, or of the wrong length, is refused.
TEST(MlKem, DecapsulationKeyCheckRefusesTamperedKeys) {
  for (ParameterSet set : {ParameterSet::MlKem768, ParameterSet::MlKem1024}) {
    DeterministicRandom random(7);
    const mlkem::KeyPair keys = mlkem::keygen_internal(set, random.bytes(32), random.bytes(32));
    const auto encapsulation = mlkem::encaps_internal(set, keys.encapsulation_key, random.bytes(32));
    ASSERT_TRUE(encapsulation.has_value());
    const std::size_t ek_start = 384 * (set == ParameterSet::MlKem768 ? 3u : 4u);  // after the secret vector
    const std::size_t hash_start = ek_start + mlkem::encapsulation_key_size(set);

    struct Tamper {
      const char* name;
      std::size_t index;  // byte to flip; npos: drop the last byte
    };
    const Tamper tampers[] = {
        {"byte of the embedded encapsulation key", ek_start + 5},
        {"byte of the stored hash", hash_start},
        {"one byte short", std::string::npos},
    };
    for (const Tamper& tamper : tampers) {
      Bytes dk(keys.decapsulation_key.view().begin(), keys.decapsulation_key.view().end());
      if (tamper.index == std::string::npos) {
        dk.pop_back();
      } else {
        dk[tamper.index] ^= 0x01;
      }
      EXPECT_FALSE(mlkem::check_decapsulation_key(set, dk)) << tamper.name;
      EXPECT_FALSE(mlkem::decaps(set, dk, encapsulation->ciphertext).has_value()) << tamper.name;
    }
    const auto shared_secret = mlkem::decaps(set, keys.decapsulation_key, encapsulation->ciphertext);
    ASSERT_TRUE(shared_secret.has_value());
    EXPECT_TRUE(*shared_secret == encapsulation->shared_secret);
  }
}

TEST(MlKem, SeedOfWrongLengthIsRefused) {
  EXPECT_FALSE(mlkem::keygen_from_seed(ParameterSet::MlKem768, Bytes(63)).has_value());
  EXPECT_FALSE(mlkem::keygen_from_seed(ParameterSet::MlKem1024, Bytes(65)).has_value());
  EXPECT_FALSE(mlkem::encaps_internal(
                   ParameterSet::MlKem768,
                   mlkem::keygen_internal(ParameterSet::MlKem768, Bytes(32, 1), Bytes(32, 2)).encapsulation_key,
                   Bytes(31))
                   .has_value());
}

}  // namespace
}  // namespace tuq::crypto
