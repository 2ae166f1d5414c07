/*
 * Wraps key shares for a recipient's KEM key with HPKE and unwraps them again, both for envelopes
 * and for released shares. Each side rebuilds the same info bytes from the role, the identifiers
 * and the recipient key, and that info feeds the HPKE key schedule, so a share opens only under
 * the context it was sealed for. The suite picks the KEM and KDF; the release functions take it
 * from the key's kind instead of an argument. Opening failures all come back as the one
 * envelope_open error, whichever step refused.
 */
#include "tuq/crypto/envelope.hpp"

#include "tuq/crypto/hash.hpp"
#include "tuq/crypto/hpke.hpp"
#include "tuq/crypto/labels.hpp"

namespace tuq::crypto {
namespace {

struct HpkeConfig {
  const hpke::Kem& kem;
  hpke::KdfId kdf;
};

// Tuq2 leaves the switch and uses the final return, so every path yields a configuration. The KEM
// is held by reference and has to outlive the returned struct.
HpkeConfig hpke_config(Suite suite) noexcept {
  switch (suite) {
    case Suite::Tuq1: return {.kem = hpke::dhkem_x25519_kem(), .kdf = hpke::KdfId::HkdfSha256};
    case Suite::Tuq1H: return {.kem = hpke::xwing_kem(), .kdf = hpke::KdfId::HkdfSha256};
    case Suite::Tuq2: break;
  }
  return {.kem = hpke::mlkem1024_p384_kem(), .kdf = hpke::KdfId::HkdfSha512};
}

void append_text(Bytes& out, const std::string& text) {
  // A length byte goes before the text, so "ab" then "c" becomes 2,a,b,1,c while "a" then "bc"
  // becomes 1,a,2,b,c.
  out.push_back(static_cast<std::uint8_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

// A plaintext that authenticated but is not exactly share_size long gets the same error as a
// failed open, so no KeyShare is built from it.
CryptoResult<KeyShare> take_share(std::optional<SecretBytes> plaintext) {
  if (!plaintext || plaintext->size() != share_size) return std::unexpected(CryptoError::envelope_open());
  return KeyShare(plaintext->view());
}

}  // namespace

// These sizes must match enc_size() of the KEM that hpke_config picks for the same suite, because
// open_base compares the encapsulated key with that size again. For Tuq1, 32 is the length of an
// X25519 public key.
std::size_t encapsulated_key_size(Suite suite) noexcept {
  switch (suite) {
    case Suite::Tuq1: return 32;
    case Suite::Tuq1H: return 1120;
    case Suite::Tuq2: break;
  }
  return 1665;
}

// Sealer and opener must produce these bytes identically. Reordering or dropping a field changes
// the derived key and nonce, and envelopes sealed before the change no longer open.
Bytes build_envelope_info(const EnvelopeContext& context, Suite suite, ShareRole role, const KeyId& key_id) {
  Bytes info = build_suite_label(suite, labels::word_envelope);
  info.push_back(static_cast<std::uint8_t>(role));
  info.insert(info.end(), context.artifact_id.begin(), context.artifact_id.end());
  info.insert(info.end(), context.sender_key_id.begin(), context.sender_key_id.end());
  info.insert(info.end(), key_id.bytes.begin(), key_id.bytes.end());
  append_text(info, context.sender_org);
  append_text(info, context.recipient_org);
  append_text(info, context.service_id);
  return info;
}

CryptoResult<SealedShare> seal_envelope(Suite suite, ShareRole role, const KemPublicKey& recipient_key,
                                        const EnvelopeContext& context, ByteView share, RandomSource& random) {
  // hpke_config goes by the suite, not the key, so a key of another kind would reach a KEM that
  // cannot use it.
  if (recipient_key.kind() != suite_kem_kind(suite)) return std::unexpected(CryptoError::invalid_key());
  Bytes info = build_envelope_info(context, suite, role, compute_kem_key_id(recipient_key));
  HpkeConfig config = hpke_config(suite);
  // The empty argument is the AEAD's associated data; the context is bound through info alone.
  auto sealed = hpke::seal_base(config.kem, config.kdf, recipient_key.encoded(), info, {}, share, random);
  if (!sealed) return std::unexpected(CryptoError::encryption());
  return SealedShare{.encapsulated_key = std::move(sealed->enc), .ciphertext = std::move(sealed->ciphertext)};
}

CryptoResult<SecretBytes> open_hpke(const KemSecretKey& key, ByteView encapsulated_key, ByteView info,
                                    ByteView ciphertext) {
  // The suite comes from the key's own kind. open_envelope_hpke has already matched that kind to
  // the requested suite, while open_released_share relies on this lookup.
  auto suite = suite_of_kem_kind(key.kind());
  if (!suite) return std::unexpected(CryptoError::envelope_open());
  HpkeConfig config = hpke_config(*suite);
  auto plaintext =
      hpke::open_base(config.kem, config.kdf, encapsulated_key, key.decapsulation_key(), info, {}, ciphertext);
  if (!plaintext) return std::unexpected(CryptoError::envelope_open());
  return std::move(*plaintext);
}

CryptoResult<KeyShare> open_envelope_hpke(Suite suite, ShareRole role, const KemSecretKey& key,
                                          const EnvelopeContext& context, ByteView encapsulated_key,
                                          ByteView ciphertext) {
  // Kind and lengths are compared before any key operation runs. A wrong kind is envelope_open
  // here, whereas seal_envelope reports invalid_key.
  if (key.kind() != suite_kem_kind(suite) || encapsulated_key.size() != encapsulated_key_size(suite) ||
      ciphertext.size() != sealed_share_size) {
    return std::unexpected(CryptoError::envelope_open());
  }
  Bytes info = build_envelope_info(context, suite, role, compute_kem_key_id(key.public_key()));
  auto plaintext = open_hpke(key, encapsulated_key, info, ciphertext);
  if (!plaintext) return std::unexpected(plaintext.error());
  return take_share(std::move(*plaintext));
}

Bytes build_release_info(ShareRole role, ByteView artifact_id, ByteView txn, const KemPublicKey& release_key) {
  // Only KEM kinds reach here; a signing kind would have no suite and no release.
  Suite suite = suite_of_kem_kind(release_key.kind()).value_or(Suite::Tuq1);
  Bytes info = build_suite_label(suite, labels::word_release);
  info.push_back(static_cast<std::uint8_t>(role));
  info.insert(info.end(), artifact_id.begin(), artifact_id.end());
  info.insert(info.end(), txn.begin(), txn.end());
  KeyId key_id = compute_kem_key_id(release_key);
  info.insert(info.end(), key_id.bytes.begin(), key_id.bytes.end());
  return info;
}

CryptoResult<KeyShare> open_released_share(ShareRole role, const KemSecretKey& release_key, ByteView artifact_id,
                                           ByteView txn, ByteView encapsulated_key, ByteView ciphertext) {
  // Only the ciphertext length is checked here; open_base compares the encapsulated key with the
  // KEM's enc_size().
  if (ciphertext.size() != sealed_share_size) return std::unexpected(CryptoError::envelope_open());
  Bytes info = build_release_info(role, artifact_id, txn, release_key.public_key());
  auto plaintext = open_hpke(release_key, encapsulated_key, info, ciphertext);
  if (!plaintext) return std::unexpected(plaintext.error());
  return take_share(std::move(*plaintext));
}

CryptoResult<SealedShare> seal_released_share(ShareRole role, const KemPublicKey& release_key, ByteView artifact_id,
                                              ByteView txn, ByteView share, RandomSource& random) {
  auto suite = suite_of_kem_kind(release_key.kind());
  // Returning before build_release_info keeps that function's fallback suite out of the info of a
  // sealed share.
  if (!suite) return std::unexpected(CryptoError::invalid_key());
  Bytes info = build_release_info(role, artifact_id, txn, release_key);
  HpkeConfig config = hpke_config(*suite);
  auto sealed = hpke::seal_base(config.kem, config.kdf, release_key.encoded(), info, {}, share, random);
  if (!sealed) return std::unexpected(CryptoError::encryption());
  return SealedShare{.encapsulated_key = std::move(sealed->enc), .ciphertext = std::move(sealed->ciphertext)};
}

std::string derive_oidc_binding(const KemPublicKey& release_key, ByteView txn) {
  Suite suite = suite_of_kem_kind(release_key.kind()).value_or(Suite::Tuq1);
  Hasher hasher(HashAlgorithm::Sha256);
  // Label, encoded key and txn are hashed in this order, giving 32 bytes before hex encoding. Both
  // parties to the binding must feed them the same way to get equal strings.
  hasher.update(build_suite_label(suite, labels::word_oidc));
  hasher.update(release_key.encoded());
  hasher.update(txn);
  return to_hex(hasher.finish());
}

}  // namespace tuq::crypto
