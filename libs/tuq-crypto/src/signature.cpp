/*
 * Signs and verifies composite signatures: an Ed25519 part, then an ML-DSA part, then for the
 * largest key kind an SLH-DSA part unless the short form is asked for. The purpose functions put a
 * label before the payload, pick the form from the purpose and hand the result to the hybrid
 * functions. Signing and verifying derive message, context and form through the same helpers, so a
 * change to any of these alters both sides together.
 */
#include "tuq/crypto/signature.hpp"

#include <array>

#include "tuq/crypto/ed25519.hpp"
#include "tuq/crypto/labels.hpp"

namespace tuq::crypto {
namespace {

// Goes into the ML-DSA and SLH-DSA parts only; Ed25519-only keys return before it is asked for.
ByteView context_of(KeyKind kind) noexcept {
  return as_bytes(kind == KeyKind::Ed25519MlDsa65 ? labels::hybrid_context : labels::max_context);
}

std::string_view purpose_label(SignaturePurpose purpose) noexcept {
  // Indexed by the enumerator's numeric value, so the entries must stay in the enum's order, and a
  // new purpose needs its label here.
  static constexpr std::array<std::string_view, 5> table = {labels::purpose_grant, labels::purpose_registry,
                                                            labels::purpose_service, labels::purpose_account_request,
                                                            labels::purpose_release_manifest};
  return table[static_cast<std::size_t>(purpose)];
}

CryptoResult<void> bad_signature() { return std::unexpected(CryptoError::bad_signature()); }

Bytes ed25519_sign(const SigningSecretKey& key, ByteView message) {
  const ed25519::Signature signature = key.ed25519_part().sign(message);
  return Bytes(signature.begin(), signature.end());
}

}  // namespace

std::size_t composite_signature_size(KeyKind kind, bool short_form) noexcept {
  switch (kind) {
    case KeyKind::Ed25519: return ed25519_signature_size;
    case KeyKind::Ed25519MlDsa65: return hybrid_signature_size;
    // The one kind whose size depends on short_form; the others ignore the flag.
    case KeyKind::Ed25519MlDsa87SlhDsa: return short_form ? max_short_signature_size : max_signature_size;
    default: return 0;
  }
}

CryptoResult<Bytes> sign_hybrid(const SigningSecretKey& key, ByteView message, bool short_form, RandomSource& random) {
  if (key.kind() == KeyKind::Ed25519) return ed25519_sign(key, message);

  // The post-quantum part first, so that a refusing primitive leaves no half signature behind.
  const mldsa::SecretKey* mldsa_key = key.mldsa_part();
  if (mldsa_key == nullptr) return std::unexpected(CryptoError::invalid_key());
  auto mldsa_signature = mldsa_key->sign(message, context_of(key.kind()), random);
  if (!mldsa_signature) return std::unexpected(CryptoError::encryption());
  Bytes signature = ed25519_sign(key, message);
  // Ed25519 comes first in the bytes although it was made second; verify_hybrid cuts the parts at
  // these offsets.
  signature.insert(signature.end(), mldsa_signature->begin(), mldsa_signature->end());
  if (key.kind() == KeyKind::Ed25519MlDsa65 || short_form) return signature;

  const slhdsa::SecretKey* slhdsa_key = key.slhdsa_part();
  if (slhdsa_key == nullptr) return std::unexpected(CryptoError::invalid_key());
  auto slhdsa_signature = slhdsa_key->sign(message, context_of(key.kind()), random);
  // The two parts already made are dropped with the local buffer, so the caller gets a whole
  // signature or an error.
  if (!slhdsa_signature) return std::unexpected(CryptoError::encryption());
  signature.insert(signature.end(), slhdsa_signature->begin(), slhdsa_signature->end());
  return signature;
}

CryptoResult<void> verify_hybrid(const SigningPublicKey& key, ByteView message, ByteView signature, bool short_form) {
  // The exact length is settled before any slicing, so a short-form signature is refused where the
  // full form is expected, and the reverse.
  if (signature.size() != composite_signature_size(key.kind(), short_form)) return bad_signature();
  if (!ed25519::verify_strict(key.ed25519_part(), message, signature.first(ed25519_signature_size))) {
    return bad_signature();
  }
  if (key.kind() == KeyKind::Ed25519) return {};

  ByteView context = context_of(key.kind());
  const mldsa::PublicKey* mldsa_key = key.mldsa_part();
  if (mldsa_key == nullptr) return bad_signature();
  ByteView mldsa_signature =
      signature.subspan(ed25519_signature_size, mldsa::signature_size(mldsa_key->parameter_set()));
  if (!mldsa_key->verify(message, context, mldsa_signature)) return bad_signature();
  if (key.kind() == KeyKind::Ed25519MlDsa65 || short_form) return {};

  // The full form is the short form with SLH-DSA appended, so this part starts where a short
  // signature would end and takes all the rest.
  ByteView slhdsa_signature = signature.subspan(max_short_signature_size);
  const slhdsa::PublicKey* slhdsa_key = key.slhdsa_part();
  if (slhdsa_key == nullptr || !slhdsa_key->verify(message, context, slhdsa_signature)) return bad_signature();
  return {};
}

// For the largest key kind, a Grant carries two parts and a Registry signature three; for
// Ed25519MlDsa65 the answer changes nothing.
bool purpose_uses_short_form(SignaturePurpose purpose) noexcept {
  return purpose == SignaturePurpose::Grant || purpose == SignaturePurpose::AccountRequest;
}

Bytes build_purpose_message(SignaturePurpose purpose, KeyKind kind, ByteView payload) {
  ByteView prefix = kind == KeyKind::Ed25519MlDsa87SlhDsa ? as_bytes(labels::max_purpose_prefix) : ByteView{};
  // No length or separator is added between the parts here, so telling purposes apart rests on the
  // labels themselves.
  return concat({prefix, as_bytes(purpose_label(purpose)), payload});
}

CryptoResult<Bytes> sign_purpose(const SigningSecretKey& key, SignaturePurpose purpose, ByteView payload,
                                 RandomSource& random) {
  // sign_hybrid would accept such a key; purpose signatures require a post-quantum part.
  if (key.kind() == KeyKind::Ed25519) return std::unexpected(CryptoError::wrong_key_kind());
  Bytes message = build_purpose_message(purpose, key.kind(), payload);
  return sign_hybrid(key, message, purpose_uses_short_form(purpose), random);
}

CryptoResult<Bytes> sign_purpose(const SigningSecretKey& key, SignaturePurpose purpose, ByteView payload) {
  return sign_purpose(key, purpose, payload, system_random());
}

CryptoResult<void> verify_purpose_signature(const SigningPublicKey& key, SignaturePurpose purpose, ByteView payload,
                                            ByteView signature) {
  // Reported as a bad signature, where signing names the wrong key kind.
  if (key.kind() == KeyKind::Ed25519) return bad_signature();
  Bytes message = build_purpose_message(purpose, key.kind(), payload);
  return verify_hybrid(key, message, signature, purpose_uses_short_form(purpose));
}

}  // namespace tuq::crypto
