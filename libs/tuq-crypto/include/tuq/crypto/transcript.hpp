#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "tuq/crypto/bytes.hpp"
#include "tuq/crypto/error.hpp"
#include "tuq/crypto/hash.hpp"
#include "tuq/crypto/keys.hpp"
#include "tuq/crypto/random.hpp"
#include "tuq/crypto/suite.hpp"

namespace tuq::crypto {

// The hash of a file's exact header bytes (preamble and body) under its suite.
struct HeaderDigest {
  std::array<std::uint8_t, 64> bytes{};  // zero past `length`
  std::size_t length = 0;                // 32 or 64

  [[nodiscard]] ByteView view() const noexcept { return ByteView(bytes).first(length); }
  friend bool operator==(const HeaderDigest&, const HeaderDigest&) = default;
};

HeaderDigest hash_header(Suite suite, ByteView header_bytes);

struct PayloadCommitment {
  std::uint64_t chunk_count = 0;
  Bytes commitment;  // 32 bytes, 64 for "TUQ-2"
};

// The running hash over the header digest and every chunk as framed in the file.
class PayloadTranscript {
 public:
  [[nodiscard]] std::uint64_t chunk_count() const noexcept { return chunk_count_; }

 private:
  friend PayloadTranscript begin_payload_transcript(Suite suite, const HeaderDigest& header_digest);
  friend void hash_chunk(PayloadTranscript& transcript, bool final, ByteView ciphertext);
  friend PayloadCommitment finish_payload_transcript(PayloadTranscript&& transcript);
  explicit PayloadTranscript(HashAlgorithm algorithm) : hasher_(algorithm) {}

  Hasher hasher_;
  std::uint64_t chunk_count_ = 0;
};

PayloadTranscript begin_payload_transcript(Suite suite, const HeaderDigest& header_digest);
// Feeds the chunk's 5-byte frame (flag, then the ciphertext length as u32
// little-endian) and the ciphertext with its tag, exactly as in the file.
void hash_chunk(PayloadTranscript& transcript, bool final, ByteView ciphertext);
PayloadCommitment finish_payload_transcript(PayloadTranscript&& transcript);

// Signature label, header digest, chunk count (u64 little-endian), payload commitment.
Bytes build_signature_message(Suite suite, const HeaderDigest& header_digest, std::uint64_t chunk_count,
                              ByteView payload_commitment);

struct ArtifactSignature {
  std::uint16_t signature_scheme = 0;  // the suite index plus 1
  Bytes signature;                     // the full composite form
};

// InvalidKey when the key is not the suite's signing kind or a length does not fit the suite.
CryptoResult<ArtifactSignature> sign_artifact(Suite suite, const SigningSecretKey& key,
                                              const HeaderDigest& header_digest, std::uint64_t chunk_count,
                                              ByteView payload_commitment, RandomSource& random);
CryptoResult<void> verify_artifact_signature(Suite suite, const SigningPublicKey& sender_key,
                                             const HeaderDigest& header_digest, std::uint64_t chunk_count,
                                             ByteView payload_commitment, std::uint16_t signature_scheme,
                                             ByteView signature);

}  // namespace tuq::crypto
