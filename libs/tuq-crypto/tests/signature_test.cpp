/*
 * Tests hybrid signatures over three key kinds, and signatures bound to a purpose. Keys come from
 * make_key and the randomness given to sign_hybrid from a seeded generator, so equal seeds must
 * give equal bytes. A signature is treated as components laid end to end, Ed25519 first, then
 * ML-DSA, then SLH-DSA for the max kind, and a flipped byte within one shows that verification
 * covers it. The boolean passed to sign_hybrid and verify_hybrid asks for the short form, which in
 * the max kind leaves out the SLH-DSA part.
 */
#include <gtest/gtest.h>

#include "seeded_keys.hpp"
#include "tuq/crypto/keys.hpp"
#include "tuq/crypto/labels.hpp"
#include "tuq/crypto/processor_paths.hpp"
#include "tuq/crypto/signature.hpp"

namespace tuq::crypto {
namespace {

// SLH-DSA-SHA2-256s signing is slow: the max-kind cases share one key and one full signature.
struct MaxFixture {
  // Key seed 3 and signing seed 9 are used again in
  // EveryProcessorPathMakesTheSameKeysAndSignatures, which compares its results with this fixture;
  // change them in both places.
  SigningSecretKey key = make_key(KeyKind::Ed25519MlDsa87SlhDsa, 3);
  Bytes message = {'r', 'e', 'c', 'o', 'r', 'd'};
  // Members are initialized in declaration order, and this initializer reads key and message, so
  // it must stay below them.
  Bytes full = [this] {
    DeterministicRandom random(9);
    return *sign_hybrid(key, message, false, random);
  }();
};

const MaxFixture& max_fixture() {
  // Built on the first call, so a run that selects none of the max-kind tests doesn't pay for it.
  static const MaxFixture fixture;
  return fixture;
}

// The bytes are taken by value, so the caller's signature stays intact for its later checks. `at`
// must be below the size.
Bytes flipped(Bytes bytes, std::size_t at) {
  bytes[at] ^= 0x01;
  return bytes;
}

TEST(HybridSignature, SizesAndEveryComponentIsChecked) {
  const Bytes message = {1, 2, 3};
  struct Case {
    KeyKind kind;
    std::size_t size;
    std::size_t pq_byte;  // a byte inside the post-quantum component
  };
  // Byte 100 lies past the 64 bytes of Ed25519, within the 3373 - 64 = 3309 bytes of ML-DSA-65. A
  // pq_byte of 0 marks a kind without such a part and skips that flip.
  for (Case c : {Case{KeyKind::Ed25519, 64, 0}, Case{KeyKind::Ed25519MlDsa65, 3373, 100}}) {
    SigningSecretKey key = make_key(c.kind, 1);
    DeterministicRandom random(2);
    auto signature = sign_hybrid(key, message, false, random);
    ASSERT_TRUE(signature);
    ASSERT_EQ(signature->size(), c.size);
    EXPECT_TRUE(verify_hybrid(key.public_key(), message, *signature, false));
    EXPECT_FALSE(verify_hybrid(key.public_key(), message, flipped(*signature, 3), false)) << "ed25519 part";
    if (c.pq_byte != 0) {
      EXPECT_FALSE(verify_hybrid(key.public_key(), message, flipped(*signature, c.pq_byte), false)) << "ml-dsa part";
    }
    EXPECT_FALSE(verify_hybrid(key.public_key(), Bytes{1, 2, 4}, *signature, false));
    // The signature itself is still whole here, so a surplus byte at the end must be enough for
    // refusal.
    Bytes longer = *signature;
    longer.push_back(0);
    EXPECT_EQ(verify_hybrid(key.public_key(), message, longer, false).error(), CryptoError::bad_signature());
  }
}

TEST(HybridSignature, PostQuantumPartsAreHedged) {
  SigningSecretKey key = make_key(KeyKind::Ed25519MlDsa65, 4);
  // One generator serves both calls, so the second signature draws from further along the stream.
  // Seeding a new one with 5 for each call would make the two equal and defeat the last check.
  DeterministicRandom random(5);
  Bytes first = *sign_hybrid(key, Bytes{7}, false, random);
  Bytes second = *sign_hybrid(key, Bytes{7}, false, random);
  // Ed25519 is deterministic, so its 64 bytes repeat; the difference has to come from the ML-DSA
  // part.
  EXPECT_TRUE(std::equal(first.begin(), first.begin() + 64, second.begin()));
  EXPECT_NE(first, second);
}

TEST(HybridSignature, MaxKindAcceptsOnlyTheLengthOfTheExpectedForm) {
  const MaxFixture& f = max_fixture();
  const SigningPublicKey& key = f.key.public_key();
  ASSERT_EQ(f.full.size(), 34483u);
  EXPECT_TRUE(verify_hybrid(key, f.message, f.full, false));
  EXPECT_FALSE(verify_hybrid(key, f.message, f.full, true));
  // 4691 = 64 + 4627, the Ed25519 and ML-DSA-87 parts. Cutting the full signature there leaves a
  // valid short form, yet each form is refused where the other is expected.
  Bytes prefix(f.full.begin(), f.full.begin() + 4691);
  EXPECT_TRUE(verify_hybrid(key, f.message, prefix, true));
  EXPECT_FALSE(verify_hybrid(key, f.message, prefix, false));
  // Offset 5691 is past the first 4691 bytes and so in the SLH-DSA part, while offset 2000 falls
  // between 64 and 4691, in ML-DSA.
  EXPECT_FALSE(verify_hybrid(key, f.message, flipped(f.full, 4691 + 1000), false)) << "slh-dsa part";
  EXPECT_FALSE(verify_hybrid(key, f.message, flipped(f.full, 2000), false)) << "ml-dsa part";
}

// Every path of the hashes this processor runs makes the same keys and the
// same signatures, of the full kind (SHA-2 under SLH-DSA, SHAKE under
// ML-DSA) and of the ML-DSA-65 kind, and verifies the program's own.
TEST(HybridSignature, EveryProcessorPathMakesTheSameKeysAndSignatures) {
  // The fixture and the hybrid signature are the references, so both are made before the loop
  // selects a path.
  const MaxFixture& f = max_fixture();
  SigningSecretKey hybrid = make_key(KeyKind::Ed25519MlDsa65, 4);
  DeterministicRandom hybrid_random(5);
  const Bytes hybrid_signature = *sign_hybrid(hybrid, f.message, false, hybrid_random);
  for (const ProcessorPath& path : processor_paths_that_run_here()) {
    SCOPED_TRACE(path.name);
    // Needs a name: an unnamed temporary would be destroyed at the end of this statement, before
    // the keys and signatures below are made.
    const UsingProcessorPath using_path(path);
    // The key is generated again rather than taken from the fixture, so that key generation is
    // compared on this path too.
    const SigningSecretKey key = make_key(KeyKind::Ed25519MlDsa87SlhDsa, 3);
    EXPECT_TRUE(key.public_key() == f.key.public_key());
    DeterministicRandom random(9);
    const auto signature = sign_hybrid(key, f.message, false, random);
    ASSERT_TRUE(signature);
    EXPECT_TRUE(*signature == f.full) << "the full kind's signature differs from the program's path's";
    EXPECT_TRUE(verify_hybrid(f.key.public_key(), f.message, f.full, false));
    // Accepting the good signature isn't enough; a path must also refuse an altered one.
    EXPECT_FALSE(verify_hybrid(f.key.public_key(), f.message, flipped(f.full, 4691 + 1000), false));

    const SigningSecretKey same_hybrid = make_key(KeyKind::Ed25519MlDsa65, 4);
    DeterministicRandom same_random(5);
    const auto same_signature = sign_hybrid(same_hybrid, f.message, false, same_random);
    ASSERT_TRUE(same_signature);
    EXPECT_TRUE(*same_signature == hybrid_signature) << "the ML-DSA-65 kind's signature differs";
    EXPECT_TRUE(verify_hybrid(hybrid.public_key(), f.message, hybrid_signature, false));
  }
}

TEST(Ed25519Strict, NonCanonicalSIsRefused) {
  SigningSecretKey key = make_key(KeyKind::Ed25519, 6);
  DeterministicRandom random(1);
  Bytes signature = *sign_hybrid(key, Bytes{9}, false, random);
  // S + l, still below 2^256, is the same scalar to a lenient verifier.
  static constexpr std::uint8_t ed25519_group_order[32] = {
      0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  // S is the second half of the signature, little-endian, so the addition runs from byte 32
  // upwards. A first byte of 0x20 gives 0x20 + 0xed = 0x10d: 0x0d is stored and 1 carried.
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned sum = signature[32 + i] + ed25519_group_order[i] + carry;
    signature[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // S is below l, which is a little over 2^252, so the sum fits in 32 bytes. A carry left over
  // would mean the stored number isn't S + l.
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(verify_hybrid(key.public_key(), Bytes{9}, signature, false));
}

TEST(PurposeSignature, Ed25519KeysAreRefusedBothWays) {
  SigningSecretKey key = make_key(KeyKind::Ed25519, 7);
  EXPECT_EQ(sign_purpose(key, SignaturePurpose::Registry, Bytes{1}).error(), CryptoError::wrong_key_kind());
  DeterministicRandom random(1);
  // This signs the exact purpose message, so the refusal below is owed to the key kind and not to
  // a mismatched message.
  Bytes plain =
      *sign_hybrid(key, build_purpose_message(SignaturePurpose::Registry, KeyKind::Ed25519, Bytes{1}), false, random);
  EXPECT_EQ(verify_purpose_signature(key.public_key(), SignaturePurpose::Registry, Bytes{1}, plain).error(),
            CryptoError::bad_signature());
}

TEST(PurposeSignature, LabelsSeparatePurposes) {
  SigningSecretKey key = make_key(KeyKind::Ed25519MlDsa65, 8);
  const Bytes payload = {'{', '}'};
  auto signature = sign_purpose(key, SignaturePurpose::Registry, payload);
  ASSERT_TRUE(signature);
  EXPECT_EQ(signature->size(), 3373u);
  EXPECT_TRUE(verify_purpose_signature(key.public_key(), SignaturePurpose::Registry, payload, *signature));
  for (SignaturePurpose other : {SignaturePurpose::Grant, SignaturePurpose::Service, SignaturePurpose::AccountRequest,
                                 SignaturePurpose::ReleaseManifest}) {
    EXPECT_FALSE(verify_purpose_signature(key.public_key(), other, payload, *signature));
  }
  Bytes message = build_purpose_message(SignaturePurpose::AccountRequest, KeyKind::Ed25519MlDsa65, payload);
  // The label takes 22 bytes, and the max kind puts the 6 bytes of "TUQ-2 " before it: 24 and 30
  // bytes with this payload of 2.
  EXPECT_EQ(message.size(), 22u + payload.size());
  EXPECT_EQ(build_purpose_message(SignaturePurpose::AccountRequest, KeyKind::Ed25519MlDsa87SlhDsa, payload).size(),
            6u + 22u + payload.size());
}

TEST(PurposeSignature, MaxKindUsesTheShortFormOnlyForGrantAndAccountRequests) {
  const MaxFixture& f = max_fixture();
  auto request = sign_purpose(f.key, SignaturePurpose::AccountRequest, f.message);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->size(), 4691u);
  EXPECT_TRUE(verify_purpose_signature(f.key.public_key(), SignaturePurpose::AccountRequest, f.message, *request));
  // The same short form is no registry signature, and a message without the
  // "TUQ-2 " prefix is not what the max kind signs.
  Bytes registry_short = *[&] {
    // The message is the right one for a registry signature; only the form is wrong.
    DeterministicRandom random(3);
    return sign_hybrid(f.key, build_purpose_message(SignaturePurpose::Registry, f.key.kind(), f.message), true, random);
  }();
  EXPECT_FALSE(verify_purpose_signature(f.key.public_key(), SignaturePurpose::Registry, f.message, registry_short));
  Bytes unprefixed = concat({as_bytes(labels::purpose_account_request), f.message});
  EXPECT_FALSE(verify_hybrid(f.key.public_key(), unprefixed, *request, true));
}

}  // namespace
}  // namespace tuq::crypto
