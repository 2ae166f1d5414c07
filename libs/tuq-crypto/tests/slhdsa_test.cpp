#include <gtest/gtest.h>

#include <string>

#include "tuq/crypto/processor_paths.hpp"
#include "tuq/crypto/slhdsa.hpp"
#include "vectors.hpp"

namespace tuq::crypto::slhdsa {
namespace {

using vectors::hex;
using vectors::Value;

constexpr const char* slhdsa_vectors = "pq/slhdsa_sha2_256s_sign_test.json";

// One signing case of the vector file, read once for the whole suite: signing
// costs a good fraction of a second, so the tests below share these signatures.
struct SigningCase {
  std::string name;
  Bytes sk_seed, sk_prf, pk_seed, public_key, message, context, opt_rand, signature;
};

const std::vector<SigningCase>& signing_cases() {
  static const std::vector<SigningCase> cases = [] {
    std::vector<SigningCase> out;
    const vectors::File file(slhdsa_vectors);
    for (const Value& test : file.tests()) {
      out.push_back({file.where(test), hex(test, "sk_seed"), hex(test, "sk_prf"), hex(test, "pk_seed"),
                     hex(test, "public_key"), hex(test, "message"), hex(test, "context"), hex(test, "opt_rand"),
                     hex(test, "signature")});
    }
    return out;
  }();
  return cases;
}

// The file holds three cases, so every one is signed in full, on every path
// of the hashes this processor runs: a computer that has the SHA and 512-bit
// instructions checks the paths of one without them too.
TEST(SlhDsa, SignsAndVerifiesAsTheVectorsSay) {
  ASSERT_FALSE(signing_cases().empty());
  const std::vector<ProcessorPath> paths = processor_paths_that_run_here();
  ASSERT_FALSE(paths.empty());
  for (const ProcessorPath& path : paths) {
    SCOPED_TRACE(path.name);
    const UsingProcessorPath using_path(path);
    for (const SigningCase& c : signing_cases()) {
      SCOPED_TRACE(c.name);
      const std::optional<SecretKey> key = SecretKey::keygen_internal(c.sk_seed, c.sk_prf, c.pk_seed);
      ASSERT_TRUE(key.has_value());
      EXPECT_EQ(Bytes(key->public_key().bytes().begin(), key->public_key().bytes().end()), c.public_key);
      const std::optional<Bytes> signature = key->sign_with_opt_rand(c.message, c.context, c.opt_rand);
      ASSERT_TRUE(signature.has_value());
      EXPECT_EQ(signature->size(), signature_size);
      EXPECT_EQ(*signature, c.signature);
      // The work is shared out over threads; the bytes must not depend on how.
      if (&path == &paths.front()) {
        for (std::size_t threads : {std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
          EXPECT_EQ(key->sign_with_opt_rand(c.message, c.context, c.opt_rand, threads), c.signature)
              << threads << " threads";
        }
      }

      const std::optional<PublicKey> public_key = PublicKey::from_bytes(c.public_key);
      ASSERT_TRUE(public_key.has_value());
      EXPECT_TRUE(public_key->verify(c.message, c.context, c.signature));
    }
  }
}

// A flipped bit in every n-byte node of the signature (R, each FORS secret and
// path node, each WOTS+ chain value and XMSS path node), and in every byte of the
// public key, the bit moving with the position.
TEST(SlhDsa, RefusesFlippedBits) {
  const SigningCase& c = signing_cases().at(1);
  const PublicKey key = *PublicKey::from_bytes(c.public_key);
  ASSERT_TRUE(key.verify(c.message, c.context, c.signature));
  for (std::size_t node = 0; node < signature_size / n; ++node) {
    Bytes altered = c.signature;
    const std::size_t byte = node * n + node % n;
    altered[byte] ^= static_cast<std::uint8_t>(1U << (node % 8));
    EXPECT_FALSE(key.verify(c.message, c.context, altered)) << "signature byte " << byte;
  }
  for (std::size_t byte = 0; byte < public_key_size; ++byte) {
    Bytes altered = c.public_key;
    altered[byte] ^= static_cast<std::uint8_t>(1U << (byte % 8));
    EXPECT_FALSE(PublicKey::from_bytes(altered)->verify(c.message, c.context, c.signature)) << "key byte " << byte;
  }
}

TEST(SlhDsa, BindsMessageAndContext) {
  const SigningCase& c = signing_cases().at(1);
  ASSERT_FALSE(c.context.empty());
  const PublicKey key = *PublicKey::from_bytes(c.public_key);
  Bytes other_message = c.message;
  other_message.push_back(0);
  EXPECT_FALSE(key.verify(other_message, c.context, c.signature));
  EXPECT_FALSE(key.verify(c.message, {}, c.signature));
  EXPECT_FALSE(key.verify(c.message, Bytes(max_context_size + 1, 0), c.signature));
}

TEST(SlhDsa, RefusesWrongLengths) {
  const SigningCase& c = signing_cases().at(0);
  const PublicKey key = *PublicKey::from_bytes(c.public_key);
  Bytes longer = c.signature;
  longer.push_back(0);
  EXPECT_FALSE(key.verify(c.message, c.context, longer));
  EXPECT_FALSE(key.verify(c.message, c.context, ByteView(c.signature).first(signature_size - 1)));
  EXPECT_FALSE(key.verify(c.message, c.context, {}));
  EXPECT_FALSE(PublicKey().verify(c.message, c.context, c.signature));

  EXPECT_FALSE(PublicKey::from_bytes(ByteView(c.public_key).first(public_key_size - 1)).has_value());
  EXPECT_FALSE(SecretKey::keygen_internal(ByteView(c.sk_seed).first(n - 1), c.sk_prf, c.pk_seed).has_value());
  EXPECT_FALSE(SecretKey::keygen_internal(c.sk_seed, Bytes(n + 1, 0), c.pk_seed).has_value());
  EXPECT_FALSE(SecretKey::keygen_internal(c.sk_seed, c.sk_prf, {}).has_value());
}

// Hedged signing draws opt_rand from the source; opt_rand = PK.seed is the
// deterministic variant. Both verify, and a too-long context or a short opt_rand
// signs nothing.
TEST(SlhDsa, HedgedAndDeterministicSigning) {
  const SigningCase& c = signing_cases().at(0);
  const SecretKey key = *SecretKey::keygen_internal(c.sk_seed, c.sk_prf, c.pk_seed);
  DeterministicRandom random(11);
  const Bytes message = {'h', 'e', 'd', 'g', 'e', 'd'};
  const std::optional<Bytes> hedged = key.sign(message, c.context, random);
  const std::optional<Bytes> deterministic = key.sign_with_opt_rand(message, c.context, c.pk_seed);
  ASSERT_TRUE(hedged.has_value());
  ASSERT_TRUE(deterministic.has_value());
  EXPECT_NE(*hedged, *deterministic);
  EXPECT_TRUE(key.public_key().verify(message, c.context, *hedged));
  EXPECT_TRUE(key.public_key().verify(message, c.context, *deterministic));

  EXPECT_FALSE(key.sign(message, Bytes(max_context_size + 1, 0), random).has_value());
  EXPECT_FALSE(key.sign_with_opt_rand(message, {}, Bytes(n - 1, 0)).has_value());
}

}  // namespace
}  // namespace tuq::crypto::slhdsa
