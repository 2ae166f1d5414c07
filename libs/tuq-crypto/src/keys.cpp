/*
 * Turns raw bytes, seeds and fresh randomness into typed signing and KEM keys, and hashes public
 * keys into ids and fingerprints. A signing kind is Ed25519 alone, or Ed25519 followed by ML-DSA
 * and, for one kind, SLH-DSA; public encodings and secret seeds keep that order. Secret keys are
 * stored as seeds next to their expanded form, and generating a key means drawing a seed and
 * passing it through the same function that loads one. Kind and length are checked before any
 * bytes are sliced.
 */
#include "tuq/crypto/keys.hpp"

#include "tuq/crypto/ed25519.hpp"
#include "tuq/crypto/hash.hpp"
#include "tuq/crypto/hpke.hpp"
#include "tuq/crypto/hybrid_kem.hpp"
#include "tuq/crypto/labels.hpp"

namespace tuq::crypto {
namespace {

constexpr std::size_t ed25519_size = 32;

// Every kind other than Ed25519MlDsa65 maps to ML-DSA-87, plain Ed25519 included, so callers must
// rule that one out first.
mldsa::ParameterSet mldsa_set_of(KeyKind kind) noexcept {
  return kind == KeyKind::Ed25519MlDsa65 ? mldsa::ParameterSet::MlDsa65 : mldsa::ParameterSet::MlDsa87;
}

// The default covers X25519 but would also catch signing kinds, so the kind must have passed
// is_kem_kind before this is called.
const hpke::Kem& kem_of(KeyKind kind) noexcept {
  switch (kind) {
    case KeyKind::XWing: return hpke::xwing_kem();
    case KeyKind::MlKem1024P384: return hpke::mlkem1024_p384_kem();
    default: return hpke::dhkem_x25519_kem();
  }
}

}  // namespace

std::optional<KeyId> KeyId::from_bytes(ByteView bytes) noexcept {
  if (bytes.size() != 16) return std::nullopt;
  KeyId id;
  for (std::size_t i = 0; i < 16; ++i) id.bytes[i] = bytes[i];
  return id;
}

std::optional<KeyId> KeyId::from_hex(std::string_view hex) noexcept {
  if (hex.size() != 32) return std::nullopt;
  KeyId id;
  for (std::size_t i = 0; i < 16; ++i) {
    const int high = hex_digit_value(hex[2 * i]);
    const int low = hex_digit_value(hex[2 * i + 1]);
    // A negative value marks a character that is not a hex digit. Otherwise two digits make one
    // byte: "a3" gives (10 << 4) | 3 = 163.
    if (high < 0 || low < 0) return std::nullopt;
    id.bytes[i] = static_cast<std::uint8_t>((high << 4) | low);
  }
  return id;
}

std::string KeyId::hex() const { return to_hex(bytes); }
std::string KeyFingerprint::hex() const { return to_hex(bytes); }

CryptoResult<SigningPublicKey> parse_signing_public_key(KeyKind kind, ByteView bytes) {
  // The exact total length for the kind is what makes the fixed offsets below valid.
  if (!is_signing_kind(kind) || bytes.size() != public_key_size(kind))
    return std::unexpected(CryptoError::invalid_key());
  if (!ed25519::check_public_key(bytes.first(ed25519_size))) return std::unexpected(CryptoError::invalid_key());
  SigningPublicKey key;
  key.kind_ = kind;
  if (kind != KeyKind::Ed25519) {
    mldsa::ParameterSet set = mldsa_set_of(kind);
    auto mldsa_key = mldsa::PublicKey::decode(set, bytes.subspan(ed25519_size, mldsa::public_key_size(set)));
    if (!mldsa_key) return std::unexpected(CryptoError::invalid_key());
    key.mldsa_ = std::move(*mldsa_key);
    if (kind == KeyKind::Ed25519MlDsa87SlhDsa) {
      // Takes all that remains after the first two keys; given the length check above, that is
      // exactly the SLH-DSA key.
      auto slhdsa_key = slhdsa::PublicKey::from_bytes(bytes.subspan(ed25519_size + mldsa::public_key_size(set)));
      if (!slhdsa_key) return std::unexpected(CryptoError::invalid_key());
      key.slhdsa_ = std::move(*slhdsa_key);
    }
  }
  key.encoded_.assign(bytes.begin(), bytes.end());
  return key;
}

Bytes encode_signing_public_key(const SigningPublicKey& key) {
  ByteView encoded = key.encoded();
  return Bytes(encoded.begin(), encoded.end());
}

CryptoResult<SigningSecretKey> parse_signing_secret_key(KeyKind kind, ByteView bytes) {
  if (!is_signing_kind(kind) || bytes.size() != secret_key_size(kind))
    return std::unexpected(CryptoError::invalid_key());
  SigningSecretKey key;
  key.kind_ = kind;
  key.seeds_ = SecretBytes(bytes);
  // emplace returns a reference to the key now stored in the optional, so ed25519_public refers
  // into key and not to a temporary.
  const ed25519::PublicKey& ed25519_public =
      key.ed25519_.emplace(ed25519::Seed(bytes.first(ed25519_size))).public_key();
  Bytes public_encoding(ed25519_public.begin(), ed25519_public.end());
  if (kind != KeyKind::Ed25519) {
    // The seeds lie back to back: Ed25519 at 0, ML-DSA at 32, and three 32-byte SLH-DSA values at
    // 64, 96 and 128, which makes 160 bytes for the largest kind.
    auto mldsa_key = mldsa::SecretKey::from_seed(mldsa_set_of(kind), bytes.subspan(32, 32));
    if (!mldsa_key) return std::unexpected(CryptoError::invalid_key());
    ByteView mldsa_public = mldsa_key->public_key().encoded();
    public_encoding.insert(public_encoding.end(), mldsa_public.begin(), mldsa_public.end());
    // Must precede the move on the next line, as must the insert above, whose view points into
    // mldsa_key.
    key.public_key_.mldsa_ = mldsa_key->public_key();
    key.mldsa_ = std::move(*mldsa_key);
  }
  if (kind == KeyKind::Ed25519MlDsa87SlhDsa) {
    auto slhdsa_key =
        slhdsa::SecretKey::keygen_internal(bytes.subspan(64, 32), bytes.subspan(96, 32), bytes.subspan(128, 32));
    if (!slhdsa_key) return std::unexpected(CryptoError::invalid_key());
    ByteView slhdsa_public = slhdsa_key->public_key().bytes();
    public_encoding.insert(public_encoding.end(), slhdsa_public.begin(), slhdsa_public.end());
    key.public_key_.slhdsa_ = slhdsa_key->public_key();
    key.slhdsa_ = std::move(*slhdsa_key);
  }
  key.public_key_.kind_ = kind;
  // Holds the component keys in the order parse_signing_public_key reads them, so an exported
  // public key parses back under the same kind.
  key.public_key_.encoded_ = std::move(public_encoding);
  return key;
}

// Rebuilds every component from the seeds, so a clone costs a full key expansion rather than a
// copy.
SigningSecretKey SigningSecretKey::clone() const {
  // Re-expanding from the seeds cannot fail: they were accepted once already.
  return std::move(*parse_signing_secret_key(kind_, seeds_.view()));
}

SecretBytes export_signing_secret(const SigningSecretKey& key) { return key.seeds_.clone(); }

SigningPublicKey derive_signing_public_key(const SigningSecretKey& key) { return key.public_key(); }

CryptoResult<KemSecretKey> make_kem_secret_key(KeyKind kind, ByteView seed) {
  if (!is_kem_kind(kind) || seed.size() != 32) return std::unexpected(CryptoError::invalid_key());
  // The expansion is done once here and kept in decapsulation_, so later use of the key need not
  // start from the seed again.
  std::shared_ptr<const hpke::DecapsulationKey> derived = kem_of(kind).derive_key(seed);
  if (!derived) return std::unexpected(CryptoError::invalid_key());
  KemSecretKey key;
  key.kind_ = kind;
  key.seed_ = SecretArray<32>(seed);
  key.public_key_.kind_ = kind;
  // The public key is copied before derived is moved away on the next line, which leaves it null.
  key.public_key_.encoded_.assign(derived->public_key().begin(), derived->public_key().end());
  key.decapsulation_ = std::move(derived);
  return key;
}

SecretArray<32> export_kem_secret_seed(const KemSecretKey& key) { return SecretArray<32>(key.seed()); }

CryptoResult<KemPublicKey> parse_kem_public_key(KeyKind kind, ByteView bytes) {
  bool valid = false;
  switch (kind) {
    // For X25519 only the length can be wrong, while the hybrids also check the content of their
    // parts.
    case KeyKind::X25519: valid = bytes.size() == 32; break;
    case KeyKind::XWing: valid = xwing::check_public_key(bytes); break;
    case KeyKind::MlKem1024P384: valid = mlkem1024_p384::check_public_key(bytes); break;
    default: valid = false; break;
  }
  if (!valid) return std::unexpected(CryptoError::invalid_key());
  KemPublicKey key;
  key.kind_ = kind;
  key.encoded_.assign(bytes.begin(), bytes.end());
  return key;
}

Bytes encode_kem_public_key(const KemPublicKey& key) {
  ByteView encoded = key.encoded();
  return Bytes(encoded.begin(), encoded.end());
}

CryptoResult<SigningSecretKey> generate_signing_secret_key(KeyKind kind, RandomSource& random) {
  // Tested before any randomness is drawn, since the kind sets how many bytes are needed. It also
  // gives a caller's mistake its own error, where the parser would answer invalid_key.
  if (!is_signing_kind(kind)) return std::unexpected(CryptoError::wrong_key_kind());
  SecretBytes seeds = random.secret_bytes(secret_key_size(kind));
  return parse_signing_secret_key(kind, seeds.view());
}

CryptoResult<KemSecretKey> generate_kem_secret_key(KeyKind kind, RandomSource& random) {
  if (!is_kem_kind(kind)) return std::unexpected(CryptoError::wrong_key_kind());
  SecretArray<32> seed = random.secret_array<32>();
  return make_kem_secret_key(kind, seed.view());
}

namespace {

// The label keeps ids and fingerprints of one key unrelated, and the kind byte keeps equal bytes
// under two kinds apart. Changing the label, the order or the kind byte changes every id computed
// so far.
Bytes labelled_key_hash(std::string_view label, KeyKind kind, ByteView encoded_public_key) {
  const std::uint8_t kind_byte = key_kind_byte(kind);
  Hasher hasher(HashAlgorithm::Sha256);
  hasher.update(as_bytes(label));
  hasher.update(ByteView(&kind_byte, 1));
  hasher.update(encoded_public_key);
  return hasher.finish();
}

}  // namespace

KeyId compute_key_id(KeyKind kind, ByteView encoded_public_key) {
  Bytes digest = labelled_key_hash(labels::key_id, kind, encoded_public_key);
  // The dereference cannot fail: from_bytes refuses only lengths other than 16, and first(16) of a
  // 32-byte SHA-256 digest is exactly that.
  return *KeyId::from_bytes(ByteView(digest).first(16));
}

KeyId compute_signing_key_id(const SigningPublicKey& key) { return compute_key_id(key.kind(), key.encoded()); }
KeyId compute_kem_key_id(const KemPublicKey& key) { return compute_key_id(key.kind(), key.encoded()); }

KeyFingerprint compute_key_fingerprint(KeyKind kind, ByteView encoded_public_key) {
  Bytes digest = labelled_key_hash(labels::key_fingerprint, kind, encoded_public_key);
  KeyFingerprint fingerprint;
  // Keeps all 32 bytes of the digest, where a key id keeps 16.
  for (std::size_t i = 0; i < 32; ++i) fingerprint.bytes[i] = digest[i];
  return fingerprint;
}

KeyFingerprint fingerprint_signing_key(const SigningPublicKey& key) {
  return compute_key_fingerprint(key.kind(), key.encoded());
}

}  // namespace tuq::crypto
