/*
 * Checks how the header digest ties an artifact together: payload chunks are sealed with it as
 * associated data, the payload transcript begins with it, and the signature covers it along with
 * the chunk count and the payload commitment. Some expected values are rebuilt here from plain
 * hash and AEAD calls, which fixes the byte layout and not just the round trip. The refusal cases
 * feed in a changed flag, position, header, share or key and compare the exact error. Keys and
 * randomness come from fixed bytes and seeds.
 */
#include <gtest/gtest.h>

#include "seeded_keys.hpp"
#include "tuq/crypto/aead.hpp"
#include "tuq/crypto/hash.hpp"
#include "tuq/crypto/key_schedule.hpp"
#include "tuq/crypto/labels.hpp"
#include "tuq/crypto/payload_stream.hpp"
#include "tuq/crypto/signature.hpp"
#include "tuq/crypto/transcript.hpp"

namespace tuq::crypto {
namespace {

const Bytes header_bytes = {0x89, 'T', 'U', 'Q', 1, 2, 3};
// Seven bytes, which leave room for a four-byte counter and a flag byte in the twelve-byte
// ChaCha20-Poly1305 nonce.
const Bytes nonce_prefix = {1, 2, 3, 4, 5, 6, 7};
const Bytes payload_key(32, 0x5a);

TEST(Transcripts, DigestLengthsFollowTheSuite) {
  for (Suite suite : all_suites) {
    HeaderDigest digest = hash_header(suite, header_bytes);
    EXPECT_EQ(digest.length, suite_digest_length(suite));
    PayloadTranscript transcript = begin_payload_transcript(suite, digest);
    hash_chunk(transcript, true, Bytes(16, 0));
    // Finishing takes the transcript over, hence the move. The count of 1 below comes from the
    // single hash_chunk call.
    PayloadCommitment commitment = finish_payload_transcript(std::move(transcript));
    EXPECT_EQ(commitment.chunk_count, 1u);
    EXPECT_EQ(commitment.commitment.size(), suite_digest_length(suite));
  }
}

// An empty chunk has no ciphertext, so the 16-byte tag is all that is hashed for it.
TEST(Transcripts, EmptyFinalChunkHashesLabelDigestFrameAndTag) {
  HeaderDigest digest = hash_header(Suite::Tuq1, header_bytes);
  EXPECT_EQ(Bytes(digest.view().begin(), digest.view().end()),
            hash(HashAlgorithm::Sha256, concat({as_bytes(labels::header_transcript), header_bytes})));
  const Bytes tag(16, 0xcc);
  PayloadTranscript transcript = begin_payload_transcript(Suite::Tuq1, digest);
  hash_chunk(transcript, true, tag);
  // The five frame bytes are the final flag, 1, and then the length of the chunk's bytes, 16, as
  // four little-endian bytes.
  Bytes expected = hash(HashAlgorithm::Sha256,
                        concat({as_bytes(labels::payload_transcript), digest.view(), Bytes{1, 16, 0, 0, 0}, tag}));
  EXPECT_EQ(finish_payload_transcript(std::move(transcript)).commitment, expected);
}

TEST(PayloadStream, NonceIsPrefixBigEndianCounterAndFinalFlag) {
  HeaderDigest digest = hash_header(Suite::Tuq1, header_bytes);
  PayloadStream stream = init_payload_stream(payload_key, nonce_prefix, digest);
  const Bytes plaintext = {'a', 'b'};
  // The ciphertext is as long as the plaintext and the tag follows it, so the output buffer has to
  // hold both.
  Bytes first(plaintext.size() + chunk_tag_size);
  Bytes second(plaintext.size() + chunk_tag_size);
  ASSERT_TRUE(encrypt_chunk_into(stream, plaintext, false, first));
  ASSERT_TRUE(encrypt_chunk_into(stream, plaintext, true, second));
  chacha20poly1305::Key key(payload_key);
  // Bytes 0 to 6 are the prefix, 7 to 10 the counter with its highest byte first, and 11 the final
  // flag. The second chunk therefore ends in 0, 0, 0, 1, 1: counter 1, flag 1.
  chacha20poly1305::Nonce nonce0 = {1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 0, 0};
  chacha20poly1305::Nonce nonce1 = {1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 1, 1};
  EXPECT_EQ(first, *chacha20poly1305::seal(key, nonce0, digest.view(), plaintext));
  EXPECT_EQ(second, *chacha20poly1305::seal(key, nonce1, digest.view(), plaintext));
  EXPECT_TRUE(finish_payload_stream(std::move(stream)));
}

TEST(PayloadStream, ChunksOpenOnlyInTheirPlaceFlagAndHeader) {
  HeaderDigest digest = hash_header(Suite::Tuq1H, header_bytes);
  PayloadStream writer = init_payload_stream(payload_key, nonce_prefix, digest);
  Bytes chunk0(1 + chunk_tag_size);
  Bytes chunk1(1 + chunk_tag_size);
  ASSERT_TRUE(encrypt_chunk_into(writer, Bytes{1}, false, chunk0));
  ASSERT_TRUE(encrypt_chunk_into(writer, Bytes{2}, true, chunk1));

  PayloadStream reader = init_payload_stream(payload_key, nonce_prefix, digest);
  SecretBytes plaintext(1);
  // A value other than zero, so that the zero found after the refusal proves the buffer was wiped
  // and not merely left alone.
  plaintext.mutable_view()[0] = 0xaa;
  EXPECT_EQ(decrypt_chunk_into(reader, chunk0, true, plaintext.mutable_view()).error(), CryptoError::decryption())
      << "final flag differs";
  EXPECT_EQ(plaintext.view()[0], 0) << "a refused chunk leaves nothing behind";
  // A refused chunk must not use up a position, or chunk0 could no longer be opened further down
  // with the same reader.
  EXPECT_EQ(reader.counter(), 0u);
  // chunk1 was sealed at counter 1 as the final chunk, so here both the counter and the flag in
  // its nonce differ.
  EXPECT_EQ(decrypt_chunk_into(reader, chunk1, false, plaintext.mutable_view()).error(), CryptoError::decryption())
      << "other position";
  ASSERT_TRUE(decrypt_chunk_into(reader, chunk0, false, plaintext.mutable_view()));
  EXPECT_EQ(plaintext.view()[0], 1);
  ASSERT_TRUE(decrypt_chunk_into(reader, chunk1, true, plaintext.mutable_view()));
  EXPECT_EQ(plaintext.view()[0], 2);
  // Once the final chunk has been opened, a further one is reported as misuse of the stream, not
  // as a failed decryption.
  EXPECT_EQ(decrypt_chunk_into(reader, chunk1, true, plaintext.mutable_view()).error().message(),
            "stream misuse: chunk after final chunk");

  // Key, prefix, position and flag all match chunk0; only the associated data differs.
  PayloadStream other_header = init_payload_stream(payload_key, nonce_prefix, hash_header(Suite::Tuq1H, Bytes{0}));
  EXPECT_EQ(decrypt_chunk_into(other_header, chunk0, false, plaintext.mutable_view()).error(),
            CryptoError::decryption());
  EXPECT_EQ(finish_payload_stream(std::move(other_header)).error().message(),
            "stream misuse: stream ended before final chunk");
}

TEST(KeySchedule, SharesAreOrderedAndCommitted) {
  // The two shares have the same length but different bytes, so swapping them is a real change
  // that only the order of the inputs can reveal.
  const Bytes artifact_id(16, 7), service(32, 1), recipient(32, 2);
  for (Suite suite : all_suites) {
    ArtifactKeys keys = derive_artifact_keys(suite, artifact_id, service, recipient);
    EXPECT_NE(keys.payload_key, keys.manifest_key);
    EXPECT_TRUE(check_key_commitment(keys, keys.key_commitment.view()));
    ArtifactKeys swapped = derive_artifact_keys(suite, artifact_id, recipient, service);
    EXPECT_EQ(check_key_commitment(swapped, keys.key_commitment.view()).error(),
              CryptoError::key_commitment_mismatch());
    // Same shares, different artifact id: the commitment has to depend on the id as well.
    ArtifactKeys other_file = derive_artifact_keys(suite, Bytes(16, 8), service, recipient);
    EXPECT_FALSE(check_key_commitment(other_file, keys.key_commitment.view()));
  }
  ArtifactKeys tuq1 = derive_artifact_keys(Suite::Tuq1, artifact_id, service, recipient);
  ArtifactKeys tuq1h = derive_artifact_keys(Suite::Tuq1H, artifact_id, service, recipient);
  EXPECT_NE(tuq1.payload_key, tuq1h.payload_key) << "the artifact label names the suite";
}

TEST(ArtifactSignature, SchemesKindsAndLengths) {
  HeaderDigest digest1 = hash_header(Suite::Tuq1, header_bytes);
  HeaderDigest digest2 = hash_header(Suite::Tuq2, header_bytes);
  const Bytes commitment32(32, 3), commitment64(64, 3);
  DeterministicRandom random(1);
  SigningSecretKey ed = make_key(KeyKind::Ed25519, 1);
  SigningSecretKey hybrid = make_key(KeyKind::Ed25519MlDsa65, 2);

  auto classical = sign_artifact(Suite::Tuq1, ed, digest1, 1, commitment32, random);
  ASSERT_TRUE(classical);
  EXPECT_EQ(classical->signature_scheme, 1);
  EXPECT_EQ(classical->signature.size(), 64u);
  // digest1 was made under Tuq1 but fits here too, because both suites use 32-byte digests.
  auto hybrid_signature = sign_artifact(Suite::Tuq1H, hybrid, digest1, 1, commitment32, random);
  ASSERT_TRUE(hybrid_signature);
  EXPECT_EQ(hybrid_signature->signature_scheme, 2);
  // 3373 = 64 + 3309, the sizes of an Ed25519 and an ML-DSA-65 signature.
  EXPECT_EQ(hybrid_signature->signature.size(), 3373u);
  EXPECT_TRUE(verify_artifact_signature(Suite::Tuq1H, hybrid.public_key(), digest1, 1, commitment32, 2,
                                        hybrid_signature->signature));

  struct Refusal {
    const char* name;
    CryptoResult<void> result;
    CryptoError error;
  };
  // The verifications run while this array is being built. The first case passes a one-byte
  // signature and still expects the algorithm error, so an unknown scheme number takes precedence
  // over a malformed signature.
  const Refusal refusals[] = {
      {"scheme 3 on TUQ-1H",
       verify_artifact_signature(Suite::Tuq1H, hybrid.public_key(), digest1, 1, commitment32, 3, Bytes(1, 0)),
       CryptoError::unsupported_signature_algorithm(3)},
      {"ed25519 sender on TUQ-1H",
       verify_artifact_signature(Suite::Tuq1H, ed.public_key(), digest1, 1, commitment32, 2, classical->signature),
       CryptoError::bad_signature()},
      {"other chunk count",
       verify_artifact_signature(Suite::Tuq1H, hybrid.public_key(), digest1, 2, commitment32, 2,
                                 hybrid_signature->signature),
       CryptoError::bad_signature()},
      {"other suite's digest length",
       verify_artifact_signature(Suite::Tuq1, ed.public_key(), digest2, 1, commitment32, 1, classical->signature),
       CryptoError::bad_signature()},
  };
  for (const Refusal& r : refusals) {
    ASSERT_FALSE(r.result) << r.name;
    EXPECT_EQ(r.result.error(), r.error) << r.name;
  }
  // Two different mismatches share one error: first a key whose kind does not belong to the suite,
  // then a fitting key with a 64-byte digest where the suite uses 32.
  EXPECT_EQ(sign_artifact(Suite::Tuq2, hybrid, digest2, 1, commitment64, random).error(), CryptoError::invalid_key());
  EXPECT_EQ(sign_artifact(Suite::Tuq1, ed, digest2, 1, commitment32, random).error(), CryptoError::invalid_key());
}

TEST(ArtifactSignature, Tuq2AcceptsOnlyTheFullForm) {
  SigningSecretKey max = make_key(KeyKind::Ed25519MlDsa87SlhDsa, 3);
  HeaderDigest digest = hash_header(Suite::Tuq2, header_bytes);
  const Bytes commitment(64, 4);
  DeterministicRandom random(2);
  HeaderDigest short_digest = hash_header(Suite::Tuq1, header_bytes);
  // The key and the commitment fit the suite; only the digest, 32 bytes instead of 64, is wrong.
  EXPECT_EQ(sign_artifact(Suite::Tuq2, max, short_digest, 1, commitment, random).error(), CryptoError::invalid_key());
  auto signature = sign_artifact(Suite::Tuq2, max, digest, 1, commitment, random);
  ASSERT_TRUE(signature);
  EXPECT_EQ(signature->signature_scheme, 3);
  ASSERT_EQ(signature->signature.size(), 34483u);
  EXPECT_TRUE(verify_artifact_signature(Suite::Tuq2, max.public_key(), digest, 1, commitment, 3, signature->signature));
  // 4691 = 64 + 4627, the sizes of an Ed25519 and an ML-DSA-87 signature. The 29792 bytes cut off
  // are the size of the SLH-DSA part, without which verification must fail.
  Bytes short_form(signature->signature.begin(), signature->signature.begin() + 4691);
  EXPECT_EQ(verify_artifact_signature(Suite::Tuq2, max.public_key(), digest, 1, commitment, 3, short_form).error(),
            CryptoError::bad_signature());
}

}  // namespace
}  // namespace tuq::crypto
