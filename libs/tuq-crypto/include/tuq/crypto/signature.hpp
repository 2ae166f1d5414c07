#pragma once

#include <cstdint>

#include "tuq/crypto/bytes.hpp"
#include "tuq/crypto/error.hpp"
#include "tuq/crypto/keys.hpp"
#include "tuq/crypto/random.hpp"

namespace tuq::crypto {

// Composite signature sizes by key kind; the short form of the max kind leaves out SLH-DSA.
inline constexpr std::size_t ed25519_signature_size = 64;
inline constexpr std::size_t hybrid_signature_size = 64 + 3309;
inline constexpr std::size_t max_signature_size = 64 + 4627 + 29792;
inline constexpr std::size_t max_short_signature_size = 64 + 4627;

// The length a verifier accepts for this kind and form.
std::size_t composite_signature_size(KeyKind kind, bool short_form) noexcept;

// One signature per component of the key over the same message: Ed25519, then
// ML-DSA (hedged), then SLH-DSA (hedged) unless the short form is asked for.
CryptoResult<Bytes> sign_hybrid(const SigningSecretKey& key, ByteView message, bool short_form, RandomSource& random);
// Success only if every component verifies; any failure is BadSignature.
CryptoResult<void> verify_hybrid(const SigningPublicKey& key, ByteView message, ByteView signature, bool short_form);

// What a detached signature is for; the order is the purpose's number.
enum class SignaturePurpose : std::uint8_t { Grant, Registry, Service, AccountRequest, ReleaseManifest };

// Grant and AccountRequest use the short form with the max kind.
bool purpose_uses_short_form(SignaturePurpose purpose) noexcept;
Bytes build_purpose_message(SignaturePurpose purpose, KeyKind kind, ByteView payload);
// Refuses an "ed25519" key with WrongKeyKind. Draws from the system random source.
CryptoResult<Bytes> sign_purpose(const SigningSecretKey& key, SignaturePurpose purpose, ByteView payload);
CryptoResult<Bytes> sign_purpose(const SigningSecretKey& key, SignaturePurpose purpose, ByteView payload,
                                 RandomSource& random);
// An "ed25519" key never verifies a purpose signature.
CryptoResult<void> verify_purpose_signature(const SigningPublicKey& key, SignaturePurpose purpose, ByteView payload,
                                            ByteView signature);

}  // namespace tuq::crypto
