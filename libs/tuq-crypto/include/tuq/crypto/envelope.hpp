#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "tuq/crypto/bytes.hpp"
#include "tuq/crypto/error.hpp"
#include "tuq/crypto/key_schedule.hpp"
#include "tuq/crypto/keys.hpp"
#include "tuq/crypto/random.hpp"
#include "tuq/crypto/suite.hpp"

namespace tuq::crypto {

// Who holds a key share; the value is the role byte of envelopes and releases.
enum class ShareRole : std::uint8_t { Service = 1, RecipientOrganization = 2 };

// The header values every envelope of one file is bound to. The three texts
// are validated identifiers (1 to 128 bytes).
struct EnvelopeContext {
  std::array<std::uint8_t, 16> artifact_id{};
  std::array<std::uint8_t, 16> sender_key_id{};
  std::string sender_org;
  std::string recipient_org;
  std::string service_id;
};

inline constexpr std::size_t sealed_share_size = share_size + 16;

// The encapsulated key of the suite's KEM: 32, 1120 or 1665 bytes.
std::size_t encapsulated_key_size(Suite suite) noexcept;

struct SealedShare {
  Bytes encapsulated_key;
  Bytes ciphertext;  // always 48 bytes
};

Bytes build_envelope_info(const EnvelopeContext& context, Suite suite, ShareRole role, const KeyId& key_id);
// InvalidKey for a key of another suite's kind; Encryption when HPKE refuses.
CryptoResult<SealedShare> seal_envelope(Suite suite, ShareRole role, const KemPublicKey& recipient_key,
                                        const EnvelopeContext& context, ByteView share, RandomSource& random);
// Every failure is EnvelopeOpen.
CryptoResult<KeyShare> open_envelope_hpke(Suite suite, ShareRole role, const KemSecretKey& key,
                                          const EnvelopeContext& context, ByteView encapsulated_key,
                                          ByteView ciphertext);
// HPKE base-mode single-shot open with the configuration of the key's kind.
CryptoResult<SecretBytes> open_hpke(const KemSecretKey& key, ByteView encapsulated_key, ByteView info,
                                    ByteView ciphertext);

// Release label of the release key's suite, role, artifact id, txn, release key id.
Bytes build_release_info(ShareRole role, ByteView artifact_id, ByteView txn, const KemPublicKey& release_key);
CryptoResult<KeyShare> open_released_share(ShareRole role, const KemSecretKey& release_key, ByteView artifact_id,
                                           ByteView txn, ByteView encapsulated_key, ByteView ciphertext);
// The releasing side (the service and the key agent, and their test doubles).
CryptoResult<SealedShare> seal_released_share(ShareRole role, const KemPublicKey& release_key, ByteView artifact_id,
                                              ByteView txn, ByteView share, RandomSource& random);

// 64 lower-case hex digits binding a release key and its transaction to a sign-in.
std::string derive_oidc_binding(const KemPublicKey& release_key, ByteView txn);

}  // namespace tuq::crypto
