/*
 * Checks ML-DSA key generation, signing and verification for the 65 and 87 parameter sets, first
 * against Wycheproof files and then by properties tested on keys grown from one fixed seed. The
 * vector tests walk file, group and test case: a key is built once per group, then used by the
 * cases in it. The parameterized tests share a fixture that rebuilds the same key on demand, so a
 * signature made with fixed randomness can be compared byte for byte. Refusals show up as empty
 * optionals or a false verdict, so most checks pair an accepted input with a nearby one that must
 * be turned down.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "mldsa_internal.hpp"
#include "tuq/crypto/keccak.hpp"
#include "tuq/crypto/mldsa.hpp"
#include "vectors.hpp"

namespace tuq::crypto::mldsa {
namespace {

using vectors::hex;
using vectors::hex_or_empty;
using vectors::Value;

// The set is stated here and is not read from the file, so a path paired with the wrong set would
// make the sizes and expected bytes disagree.
struct VectorFile {
  const char* path;
  ParameterSet set;
};

const VectorFile sign_files[] = {
    {"wycheproof/mldsa_65_sign_seed_test.json", ParameterSet::MlDsa65},
    {"wycheproof/mldsa_87_sign_seed_test.json", ParameterSet::MlDsa87},
};

const VectorFile verify_files[] = {
    {"wycheproof/mldsa_65_verify_test.json", ParameterSet::MlDsa65},
    {"wycheproof/mldsa_87_verify_test.json", ParameterSet::MlDsa87},
};

// Builds the byte string that mu is computed over: a zero byte, the context length in one byte,
// the context, then the message. Context 'ctx' with a two-byte message gives 00 03 63 74 78 and
// the two bytes, seven in all. The context must be at most 255 bytes, because the cast would turn
// a length of 256 into 0.
Bytes formatted_message(ByteView message, ByteView context) {
  Bytes formatted = {0, static_cast<std::uint8_t>(context.size())};
  formatted.insert(formatted.end(), context.begin(), context.end());
  formatted.insert(formatted.end(), message.begin(), message.end());
  return formatted;
}

// Key generation from the seed, signing (deterministic unless the case gives rnd)
// and, for cases given only as mu, signing at the mu level.
TEST(MlDsa, SignsFromSeedAsTheVectorsSay) {
  for (const VectorFile& file : sign_files) {
    const vectors::File vector_file(file.path);
    std::size_t cases = 0;
    for (const Value& group : vector_file.groups()) {
      const Bytes seed = hex(group, "privateSeed");
      // Stays empty when the seed is refused; each case of the group must then be one that is not
      // marked valid.
      const std::optional<SecretKey> key = SecretKey::from_seed(file.set, seed);
      for (const Value& test : vectors::array(group, "tests")) {
        // Counted before any continue, so that refused cases are part of the total handed to
        // expect_count.
        ++cases;
        SCOPED_TRACE(vector_file.where(test));
        const bool valid = vectors::text(test, "result") == "valid";
        if (!key) {
          EXPECT_FALSE(valid) << "the seed was refused";
          continue;
        }
        EXPECT_EQ(key->public_key().encoded().size(), public_key_size(file.set));
        EXPECT_EQ(Bytes(key->public_key().encoded().begin(), key->public_key().encoded().end()),
                  hex_or_empty(group, "publicKey"));
        // An all-zero rnd of full length selects the deterministic variant, which makes the
        // signature reproducible.
        const Bytes rnd = vectors::has(test, "rnd") ? hex(test, "rnd") : Bytes(randomness_size, 0);
        // Read for invalid cases too, since the signature they list must also fail verification.
        const Bytes expected = hex(test, "sig");
        if (vectors::has(test, "msg")) {
          const Bytes message = hex(test, "msg");
          const Bytes context = hex_or_empty(test, "ctx");
          const std::optional<Bytes> signature = key->sign_with_randomness(message, context, rnd);
          // For an invalid case both directions are tested: signing gives nothing, and the listed
          // signature is refused. The continue keeps the empty optional from being dereferenced
          // below.
          if (!valid) {
            EXPECT_FALSE(signature.has_value());
            EXPECT_FALSE(key->public_key().verify(message, context, expected));
            continue;
          }
          ASSERT_TRUE(signature.has_value());
          EXPECT_EQ(*signature, expected);
          EXPECT_TRUE(key->public_key().verify(message, context, *signature));
          // Ties the two levels together: mu comes from the formatted message, not the raw one, so
          // a wrong prefix or context length would show here even without looking at a signature.
          if (vectors::has(test, "mu")) {
            EXPECT_EQ(internal::message_representative(key->public_key(), formatted_message(message, context)),
                      hex(test, "mu"));
          }
        } else {
          // Cases given only as mu have no refusal path here, so one not marked valid stops the
          // test.
          ASSERT_TRUE(valid);
          const Bytes mu = hex(test, "mu");
          const std::optional<Bytes> signature = internal::sign_mu(*key, mu, rnd);
          ASSERT_TRUE(signature.has_value());
          EXPECT_EQ(*signature, expected);
          EXPECT_TRUE(internal::verify_mu(key->public_key(), mu, *signature));
        }
      }
    }
    vector_file.expect_count(cases);
  }
}

// Verification, malformed signatures (lengths, hint encodings, norms) and keys
// (lengths) included; a key of the wrong length must not decode at all.
TEST(MlDsa, VerifiesAsTheVectorsSay) {
  for (const VectorFile& file : verify_files) {
    const vectors::File vector_file(file.path);
    std::size_t cases = 0;
    for (const Value& group : vector_file.groups()) {
      const std::optional<PublicKey> key = PublicKey::decode(file.set, hex(group, "publicKey"));
      for (const Value& test : vectors::array(group, "tests")) {
        ++cases;
        SCOPED_TRACE(vector_file.where(test));
        const bool valid = vectors::text(test, "result") == "valid";
        if (!key) {
          EXPECT_FALSE(valid) << "the public key was refused";
          continue;
        }
        // Comparing with the expected verdict catches both errors, a good signature refused and a
        // bad one accepted.
        EXPECT_EQ(key->verify(hex(test, "msg"), hex_or_empty(test, "ctx"), hex(test, "sig")), valid);
      }
    }
    vector_file.expect_count(cases);
  }
}

class MlDsaKeyTest : public ::testing::TestWithParam<ParameterSet> {
 protected:
  static SecretKey key_for(ParameterSet set) {
    // The seed is constant, so separate calls give separate objects holding the same key. The
    // thread test relies on that, and the encoding test compares the stored seed with these bytes.
    const Bytes seed(seed_size, 0x5a);
    return *SecretKey::from_seed(set, seed);
  }
};

// Any set other than MlDsa65 is named MlDsa87, so a third set needs its own branch: GoogleTest
// requires unique names within a suite.
std::string set_name(const ::testing::TestParamInfo<ParameterSet>& set) {
  return set.param == ParameterSet::MlDsa65 ? "MlDsa65" : "MlDsa87";
}

INSTANTIATE_TEST_SUITE_P(BothSets, MlDsaKeyTest, ::testing::Values(ParameterSet::MlDsa65, ParameterSet::MlDsa87),
                         set_name);

// Every byte of a signature carries one flipped bit in turn (the bit moves with
// the byte's position), and every byte of the public key the same.
TEST_P(MlDsaKeyTest, RefusesEveryFlippedBit) {
  const SecretKey key = key_for(GetParam());
  const Bytes message = {'s', 'i', 'g', 'n', 'e', 'd'};
  const Bytes context = {'c', 't', 'x'};
  const Bytes signature = *key.sign_with_randomness(message, context, Bytes(randomness_size, 0));
  ASSERT_EQ(signature.size(), signature_size(GetParam()));
  // The unaltered signature has to pass first, or the refusals below would prove nothing.
  ASSERT_TRUE(key.public_key().verify(message, context, signature));

  for (std::size_t i = 0; i < signature.size(); ++i) {
    // A fresh copy each round keeps exactly one bit changed; flips would otherwise pile up.
    Bytes altered = signature;
    // Byte 0 flips 0x01, byte 7 flips 0x80, byte 8 starts again at 0x01, and byte 10 flips 0x04.
    altered[i] ^= static_cast<std::uint8_t>(1U << (i % 8));
    EXPECT_FALSE(key.public_key().verify(message, context, altered)) << "signature byte " << i;
  }
  const ByteView encoded = key.public_key().encoded();
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    Bytes altered(encoded.begin(), encoded.end());
    altered[i] ^= static_cast<std::uint8_t>(1U << (i % 8));
    // Decoding succeeds, so the refusal has to come from verify itself.
    const std::optional<PublicKey> other = PublicKey::decode(GetParam(), altered);
    ASSERT_TRUE(other.has_value()) << "every t1 value is canonical, so the key still decodes";
    EXPECT_FALSE(other->verify(message, context, signature)) << "public key byte " << i;
  }
}

TEST_P(MlDsaKeyTest, BindsTheContextAndRefusesOneOver255Bytes) {
  const SecretKey key = key_for(GetParam());
  const Bytes message = {1, 2, 3};
  const Bytes longest(max_context_size, 0x63);
  // Shares its leading bytes with the longest allowed context, so code that cut it down to the
  // limit would wrongly accept it in the verification below.
  const Bytes too_long(max_context_size + 1, 0x63);

  const std::optional<Bytes> signature = key.sign_with_randomness(message, longest, Bytes(randomness_size, 0));
  ASSERT_TRUE(signature.has_value());
  EXPECT_TRUE(key.public_key().verify(message, longest, *signature));
  EXPECT_FALSE(key.public_key().verify(message, {}, *signature));
  EXPECT_FALSE(key.public_key().verify(message, too_long, *signature));
  EXPECT_FALSE(key.sign_with_randomness(message, too_long, Bytes(randomness_size, 0)).has_value());
  EXPECT_FALSE(key.sign(message, too_long, system_random()).has_value());
}

TEST_P(MlDsaKeyTest, HedgedSignaturesDifferAndVerify) {
  const SecretKey key = key_for(GetParam());
  const Bytes message = {'m'};
  // A fixed generator state keeps the run repeatable, while the two signatures draw successive
  // bytes from it and so must differ.
  DeterministicRandom random(7);
  const Bytes first = *key.sign(message, {}, random);
  const Bytes second = *key.sign(message, {}, random);
  EXPECT_NE(first, second);
  EXPECT_NE(first, *key.sign_with_randomness(message, {}, Bytes(randomness_size, 0)));
  EXPECT_TRUE(key.public_key().verify(message, {}, first));
  EXPECT_TRUE(key.public_key().verify(message, {}, second));
  // Randomness one byte short is refused, not padded.
  EXPECT_FALSE(key.sign_with_randomness(message, {}, Bytes(randomness_size - 1, 0)).has_value());
}

// A key's NTT forms for signing, and a decoded key's for verification, are made
// by whichever thread first needs them: threads that all start on a fresh key
// at once must each get the signature, and the verdict, of a key already used.
TEST_P(MlDsaKeyTest, FreshKeysSignAndVerifyAlikeOnThreadsStartedTogether) {
  const Bytes message = {'t', 'h', 'r', 'e', 'a', 'd', 's'};
  const Bytes rnd(randomness_size, 0);
  // A second object with the same key supplies the expected signature, leaving the key under test
  // untouched.
  const SecretKey used = key_for(GetParam());
  const Bytes expected = *used.sign_with_randomness(message, {}, rnd);
  ASSERT_TRUE(used.public_key().verify(message, {}, expected));

  constexpr std::size_t thread_count = 4;
  // Nothing may sign with this key, or verify with the decoded one, before the threads start;
  // otherwise their first use would no longer happen concurrently.
  const SecretKey fresh = key_for(GetParam());
  const std::optional<PublicKey> decoded = PublicKey::decode(GetParam(), used.public_key().encoded());
  ASSERT_TRUE(decoded.has_value());
  std::vector<std::optional<Bytes>> signatures(thread_count);
  // Each thread writes its own int, and -1 marks one that wrote nothing. A vector of bool would
  // pack neighbours into shared storage and make these writes race.
  std::vector<int> verdicts(thread_count, -1);
  // The count must equal the number of threads: with a larger one they would wait forever and the
  // joins would hang.
  std::latch start(thread_count);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < thread_count; ++t) {
    // The index is captured by value because the loop variable moves on while the thread runs; the
    // rest is captured by reference and outlives the joins.
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      signatures[t] = fresh.sign_with_randomness(message, {}, rnd);
      verdicts[t] = decoded->verify(message, {}, expected) ? 1 : 0;
    });
  }
  // Joining first makes the threads' writes visible to the checks that follow.
  for (std::thread& thread : threads) thread.join();
  for (std::size_t t = 0; t < thread_count; ++t) {
    ASSERT_TRUE(signatures[t].has_value()) << "thread " << t;
    EXPECT_EQ(*signatures[t], expected) << "thread " << t;
    EXPECT_EQ(verdicts[t], 1) << "thread " << t;
  }
}

// The expanded secret key encoding starts with rho (shared with the public key),
// K, and tr = H(pk, 64).
TEST_P(MlDsaKeyTest, SecretKeyEncodingCarriesRhoAndTr) {
  const SecretKey key = key_for(GetParam());
  const ByteView secret = key.encoded();
  const ByteView encoded = key.public_key().encoded();
  ASSERT_EQ(secret.size(), secret_key_size(GetParam()));
  EXPECT_TRUE(std::equal(encoded.begin(), encoded.begin() + 32, secret.begin()));
  Bytes tr(64);
  KeccakSponge shake(KeccakSponge::Function::Shake256);
  shake.absorb(encoded);
  shake.squeeze(tr);
  // Offset 64 skips 32 bytes of rho and 32 bytes of K.
  EXPECT_TRUE(std::equal(tr.begin(), tr.end(), secret.begin() + 64));
  EXPECT_TRUE(std::equal(key.seed().begin(), key.seed().end(), Bytes(seed_size, 0x5a).begin()));
}

TEST(MlDsa, RefusesSeedsAndKeysOfTheWrongLength) {
  for (ParameterSet set : {ParameterSet::MlDsa65, ParameterSet::MlDsa87}) {
    // One byte short and one byte long are both tried, so a check for a minimum length alone would
    // not pass.
    EXPECT_FALSE(SecretKey::from_seed(set, Bytes(seed_size - 1, 0)).has_value());
    EXPECT_FALSE(SecretKey::from_seed(set, Bytes(seed_size + 1, 0)).has_value());
    EXPECT_FALSE(PublicKey::decode(set, Bytes(public_key_size(set) - 1, 0)).has_value());
    EXPECT_FALSE(PublicKey::decode(set, Bytes(public_key_size(set) + 1, 0)).has_value());
  }
  // A key of one set is not a key of the other.
  EXPECT_FALSE(PublicKey::decode(ParameterSet::MlDsa87, Bytes(public_key_size(ParameterSet::MlDsa65), 0)));
  // A default-constructed key holds no decoded key, yet verify must answer false, even for a
  // signature of a correct length.
  EXPECT_FALSE(PublicKey().verify({}, {}, Bytes(signature_size(ParameterSet::MlDsa65), 0)));
}

}  // namespace
}  // namespace tuq::crypto::mldsa
