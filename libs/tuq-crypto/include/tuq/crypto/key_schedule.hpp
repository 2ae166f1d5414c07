#pragma once

#include "tuq/crypto/bytes.hpp"
#include "tuq/crypto/error.hpp"
#include "tuq/crypto/secret.hpp"
#include "tuq/crypto/suite.hpp"

namespace tuq::crypto {

inline constexpr std::size_t share_size = 32;
using KeyShare = SecretArray<share_size>;

// The three per-file keys; wiped when dropped.
struct ArtifactKeys {
  SecretArray<32> payload_key;
  SecretArray<32> manifest_key;
  SecretArray<32> key_commitment;
};

// HKDF over the service share then the recipient share, salted with the
// suite's artifact label and the artifact id.
ArtifactKeys derive_artifact_keys(Suite suite, ByteView artifact_id, ByteView service_share, ByteView recipient_share);
// Constant-time comparison with the header's 32-byte commitment.
CryptoResult<void> check_key_commitment(const ArtifactKeys& keys, ByteView header_key_commitment);

}  // namespace tuq::crypto
