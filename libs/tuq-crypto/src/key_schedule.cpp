/*
 * Derives an artifact's three 32-byte keys from two secret shares by HKDF, and checks the
 * commitment among them against the one in a header. Extraction runs once, and each key is then
 * expanded from that result under its own info string.
 */
#include "tuq/crypto/key_schedule.hpp"

#include <cstdio>
#include <cstdlib>

#include "tuq/crypto/hkdf.hpp"
#include "tuq/crypto/labels.hpp"

namespace tuq::crypto {
namespace {

void expand_into(HashAlgorithm algorithm, const SecretBytes& prk, std::string_view info, SecretArray<32>& out) {
  // A 32-byte output is always within HKDF's range: a refusal is a broken primitive.
  if (!hkdf_expand(algorithm, prk.view(), as_bytes(info), out.mutable_view())) {
    std::fputs("fatal: HKDF refused a 32-byte expansion\n", stderr);
    std::abort();
  }
}

}  // namespace

ArtifactKeys derive_artifact_keys(Suite suite, ByteView artifact_id, ByteView service_share, ByteView recipient_share) {
  HashAlgorithm algorithm = suite_hash(suite);
  Bytes salt = build_suite_label(suite, labels::word_artifact);
  // Appending the id to the suite label gives different artifacts different keys even from the
  // same shares.
  salt.insert(salt.end(), artifact_id.begin(), artifact_id.end());
  SecretBytes input_key_material(service_share);
  // The order is fixed, service share then recipient share; swapping them gives other keys.
  input_key_material.append(recipient_share);
  SecretBytes prk = hkdf_extract(algorithm, salt, input_key_material.view());

  ArtifactKeys keys;
  expand_into(algorithm, prk, labels::info_payload_key, keys.payload_key);
  expand_into(algorithm, prk, labels::info_manifest_key, keys.manifest_key);
  expand_into(algorithm, prk, labels::info_key_commitment, keys.key_commitment);
  return keys;
}

// A mismatch means the shares, suite or artifact id differ from those behind the header's
// commitment.
CryptoResult<void> check_key_commitment(const ArtifactKeys& keys, ByteView header_key_commitment) {
  if (!compare_bytes_ct(keys.key_commitment.view(), header_key_commitment)) {
    return std::unexpected(CryptoError::key_commitment_mismatch());
  }
  return {};
}

}  // namespace tuq::crypto
