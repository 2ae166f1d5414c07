/*
 * Hashes an artifact's header and chunks and signs or verifies the result. The header digest comes
 * first, because it seeds the payload transcript; each chunk is then added in order, and finishing
 * yields the commitment and the chunk count. Signing and verifying both rebuild one message from
 * the suite, header digest, count and commitment, so a difference in any of them changes what the
 * signature covers.
 */
#include "tuq/crypto/transcript.hpp"

#include "tuq/crypto/labels.hpp"
#include "tuq/crypto/signature.hpp"

namespace tuq::crypto {
namespace {

// Least significant byte first, whatever the machine's byte order: 258 becomes 02 01 followed by
// six zero bytes.
std::array<std::uint8_t, 8> u64_le(std::uint64_t value) noexcept {
  std::array<std::uint8_t, 8> out{};
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return out;
}

// The signed message carries no length fields, so both digests must have exactly the suite's
// length for its parts to have fixed boundaries.
bool lengths_fit(Suite suite, const HeaderDigest& header_digest, ByteView payload_commitment) noexcept {
  std::size_t expected = suite_digest_length(suite);
  return header_digest.length == expected && payload_commitment.size() == expected;
}

}  // namespace

HeaderDigest hash_header(Suite suite, ByteView header_bytes) {
  Hasher hasher(suite_hash(suite));
  hasher.update(as_bytes(labels::header_transcript));
  hasher.update(header_bytes);
  HeaderDigest digest;
  // Set before finishing, since it decides how much of the fixed buffer the hasher fills.
  digest.length = hasher.digest_size();
  hasher.finish(MutableByteView(digest.bytes).first(digest.length));
  return digest;
}

PayloadTranscript begin_payload_transcript(Suite suite, const HeaderDigest& header_digest) {
  PayloadTranscript transcript(suite_hash(suite));
  transcript.hasher_.update(as_bytes(labels::payload_transcript));
  transcript.hasher_.update(header_digest.view());
  return transcript;
}

// Each chunk is preceded by five bytes, the final flag and the length in little-endian order, so
// moving bytes between neighbouring chunks changes the hash. A final chunk of 65536 bytes gets the
// frame 01 00 00 01 00.
void hash_chunk(PayloadTranscript& transcript, bool final, ByteView ciphertext) {
  auto length = static_cast<std::uint32_t>(ciphertext.size());
  const std::array<std::uint8_t, 5> frame = {static_cast<std::uint8_t>(final ? 1 : 0),
                                             static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                                             static_cast<std::uint8_t>(length >> 16),
                                             static_cast<std::uint8_t>(length >> 24)};
  transcript.hasher_.update(frame);
  transcript.hasher_.update(ciphertext);
  ++transcript.chunk_count_;
}

// Takes the transcript as an rvalue because finishing uses up its hasher; no chunk may be added
// afterwards.
PayloadCommitment finish_payload_transcript(PayloadTranscript&& transcript) {
  PayloadCommitment result;
  result.chunk_count = transcript.chunk_count_;
  result.commitment = transcript.hasher_.finish();
  return result;
}

// Signer and verifier must build identical bytes, so changing the order or width of a part
// invalidates existing signatures.
Bytes build_signature_message(Suite suite, const HeaderDigest& header_digest, std::uint64_t chunk_count,
                              ByteView payload_commitment) {
  Bytes label = build_suite_label(suite, labels::word_signature);
  auto count = u64_le(chunk_count);
  return concat({label, header_digest.view(), count, payload_commitment});
}

CryptoResult<ArtifactSignature> sign_artifact(Suite suite, const SigningSecretKey& key,
                                              const HeaderDigest& header_digest, std::uint64_t chunk_count,
                                              ByteView payload_commitment, RandomSource& random) {
  // Checked before any signing, so a key of another suite's kind or a digest of the wrong length
  // never reaches sign_hybrid.
  if (key.kind() != suite_signing_kind(suite) || !lengths_fit(suite, header_digest, payload_commitment)) {
    return std::unexpected(CryptoError::invalid_key());
  }
  Bytes message = build_signature_message(suite, header_digest, chunk_count, payload_commitment);
  auto signature = sign_hybrid(key, message, false, random);
  if (!signature) return std::unexpected(signature.error());
  return ArtifactSignature{.signature_scheme = suite_signature_scheme(suite), .signature = std::move(*signature)};
}

CryptoResult<void> verify_artifact_signature(Suite suite, const SigningPublicKey& sender_key,
                                             const HeaderDigest& header_digest, std::uint64_t chunk_count,
                                             ByteView payload_commitment, std::uint16_t signature_scheme,
                                             ByteView signature) {
  // The scheme is compared first so that a foreign one is reported by its number; a wrong key kind
  // or digest length is reported as a bad signature instead.
  if (signature_scheme != suite_signature_scheme(suite)) {
    return std::unexpected(CryptoError::unsupported_signature_algorithm(signature_scheme));
  }
  if (sender_key.kind() != suite_signing_kind(suite) || !lengths_fit(suite, header_digest, payload_commitment)) {
    return std::unexpected(CryptoError::bad_signature());
  }
  Bytes message = build_signature_message(suite, header_digest, chunk_count, payload_commitment);
  return verify_hybrid(sender_key, message, signature, false);
}

}  // namespace tuq::crypto
