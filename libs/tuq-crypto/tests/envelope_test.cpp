/*
 * Seals a 32-byte key share to a recipient's public key and checks that it opens again only with
 * the same role, context and secret key. Sealing yields an encapsulated key and a ciphertext;
 * opening takes both back along with a context built anew, so a test can vary one input and expect
 * a refusal. Released shares get the same treatment, bound to an artifact id and a txn value
 * instead of a full context. The last test covers the text form of a binding derived from a public
 * key.
 */
#include <gtest/gtest.h>

#include "tuq/crypto/envelope.hpp"

namespace tuq::crypto {
namespace {

// Every call returns an equal, separate context, so a test can change one field of its own copy
// and leave the rest as sealed.
EnvelopeContext sample_context() {
  EnvelopeContext context;
  context.artifact_id.fill(1);
  context.sender_key_id.fill(2);
  context.sender_org = "acme";
  context.recipient_org = "globex";
  context.service_id = "tuq.example";
  return context;
}

// A new generator per call makes the key depend on kind and seed alone, so tests that need two
// different keys of one kind pass different seeds, such as 3 and 6 below.
KemSecretKey make_kem(KeyKind kind, std::uint64_t seed) {
  DeterministicRandom random(seed);
  return std::move(*generate_kem_secret_key(kind, random));
}

TEST(Envelope, SealsAndOpensForEverySuite) {
  const Bytes share(32, 0x33);
  for (Suite suite : all_suites) {
    // The key kind has to follow the suite, since sealing to a key of another kind is refused.
    KemSecretKey key = make_kem(suite_kem_kind(suite), 1);
    DeterministicRandom random(2);
    auto sealed =
        seal_envelope(suite, ShareRole::RecipientOrganization, key.public_key(), sample_context(), share, random);
    ASSERT_TRUE(sealed) << suite_name(suite);
    EXPECT_EQ(sealed->encapsulated_key.size(), encapsulated_key_size(suite));
    // 32 bytes of share plus a 16-byte authentication tag.
    EXPECT_EQ(sealed->ciphertext.size(), 48u);
    auto opened = open_envelope_hpke(suite, ShareRole::RecipientOrganization, key, sample_context(),
                                     sealed->encapsulated_key, sealed->ciphertext);
    ASSERT_TRUE(opened) << suite_name(suite);
    EXPECT_EQ(Bytes(opened->view().begin(), opened->view().end()), share);
  }
}

TEST(Envelope, BindsRoleContextAndKeyKind) {
  const Bytes share(32, 0x44);
  KemSecretKey key = make_kem(KeyKind::XWing, 3);
  DeterministicRandom random(4);
  SealedShare sealed =
      *seal_envelope(Suite::Tuq1H, ShareRole::Service, key.public_key(), sample_context(), share, random);

  EnvelopeContext other_artifact = sample_context();
  other_artifact.artifact_id[0] ^= 1;
  EnvelopeContext other_sender = sample_context();
  other_sender.sender_org = "acme2";
  EnvelopeContext other_key_id = sample_context();
  // Byte 15 goes from 2 to 3, so one changed bit in the key id must be enough to fail.
  other_key_id.sender_key_id[15] ^= 1;
  KemSecretKey x25519 = make_kem(KeyKind::X25519, 5);
  KemSecretKey other_xwing = make_kem(KeyKind::XWing, 6);
  struct Case {
    const char* name;
    CryptoResult<KeyShare> result;
  };
  // Each row departs from the sealing call in a single input, so that input alone explains the
  // refusal.
  const Case cases[] = {
      {"other role", open_envelope_hpke(Suite::Tuq1H, ShareRole::RecipientOrganization, key, sample_context(),
                                        sealed.encapsulated_key, sealed.ciphertext)},
      {"other artifact", open_envelope_hpke(Suite::Tuq1H, ShareRole::Service, key, other_artifact,
                                            sealed.encapsulated_key, sealed.ciphertext)},
      {"other sender", open_envelope_hpke(Suite::Tuq1H, ShareRole::Service, key, other_sender, sealed.encapsulated_key,
                                          sealed.ciphertext)},
      {"other sender key", open_envelope_hpke(Suite::Tuq1H, ShareRole::Service, key, other_key_id,
                                              sealed.encapsulated_key, sealed.ciphertext)},
      {"x25519 key on TUQ-1H", open_envelope_hpke(Suite::Tuq1H, ShareRole::Service, x25519, sample_context(),
                                                  sealed.encapsulated_key, sealed.ciphertext)},
      {"another xwing key", open_envelope_hpke(Suite::Tuq1H, ShareRole::Service, other_xwing, sample_context(),
                                               sealed.encapsulated_key, sealed.ciphertext)},
      {"short ciphertext", open_envelope_hpke(Suite::Tuq1H, ShareRole::Service, key, sample_context(),
                                              sealed.encapsulated_key, ByteView(sealed.ciphertext).first(47))},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    // All causes share one error, so the caller cannot tell from it which input was wrong.
    EXPECT_EQ(c.result.error(), CryptoError::envelope_open()) << c.name;
  }
  // Sealing does name the cause: the X-Wing key does not fit Tuq1.
  EXPECT_EQ(seal_envelope(Suite::Tuq1, ShareRole::Service, key.public_key(), sample_context(), share, random).error(),
            CryptoError::invalid_key());
}

TEST(ReleasedShare, OpensOnlyWithItsRoleAndExactCiphertextLength) {
  const Bytes share(32, 0x55), artifact_id(16, 9), txn(16, 10);
  KemSecretKey release_key = make_kem(KeyKind::X25519, 7);
  DeterministicRandom random(8);
  SealedShare sealed =
      *seal_released_share(ShareRole::Service, release_key.public_key(), artifact_id, txn, share, random);
  auto opened = open_released_share(ShareRole::Service, release_key, artifact_id, txn, sealed.encapsulated_key,
                                    sealed.ciphertext);
  ASSERT_TRUE(opened);
  EXPECT_EQ(Bytes(opened->view().begin(), opened->view().end()), share);
  EXPECT_FALSE(open_released_share(ShareRole::RecipientOrganization, release_key, artifact_id, txn,
                                   sealed.encapsulated_key, sealed.ciphertext));
  EXPECT_FALSE(open_released_share(ShareRole::Service, release_key, artifact_id, Bytes(16, 11), sealed.encapsulated_key,
                                   sealed.ciphertext));
  // One byte either side of the 48 that a 32-byte share seals to. The longer one only gains a zero
  // byte, which must not be ignored.
  for (std::size_t length : {47u, 49u}) {
    Bytes ciphertext = sealed.ciphertext;
    ciphertext.resize(length);
    EXPECT_EQ(
        open_released_share(ShareRole::Service, release_key, artifact_id, txn, sealed.encapsulated_key, ciphertext)
            .error(),
        CryptoError::envelope_open());
  }
}

TEST(OidcBinding, IsSixtyFourLowerCaseHexDigits) {
  for (KeyKind kind : {KeyKind::X25519, KeyKind::XWing, KeyKind::MlKem1024P384}) {
    KemSecretKey key = make_kem(kind, 9);
    std::string binding = derive_oidc_binding(key.public_key(), Bytes(16, 1));
    EXPECT_EQ(binding.size(), 64u);
    // npos means that no character outside the lower-case hex digits was found; upper case would
    // fail here.
    EXPECT_EQ(binding.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The same key with another second argument must give another binding.
    EXPECT_NE(binding, derive_oidc_binding(key.public_key(), Bytes(16, 2)));
  }
}

}  // namespace
}  // namespace tuq::crypto
