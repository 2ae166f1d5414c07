#pragma once

#include <array>
#include <cstdint>

#include "tuq/crypto/bytes.hpp"
#include "tuq/crypto/error.hpp"
#include "tuq/crypto/random.hpp"
#include "tuq/crypto/secret.hpp"

namespace tuq::core {

inline constexpr std::array<std::uint8_t, 8> backup_magic = {'T', 'U', 'Q', 'B', 'A', 'K', '1', 0};
inline constexpr std::size_t backup_header_size = 48;
inline constexpr std::size_t backup_salt_size = 16;
inline constexpr std::size_t backup_nonce_size = 12;

// Argon2id costs: memory in KiB, passes, lanes.
struct BackupCost {
  std::uint32_t m_cost = 0;
  std::uint32_t t_cost = 0;
  std::uint32_t p_cost = 0;
};

// What every new backup is written with: 256 MiB, four passes, one lane.
inline constexpr BackupCost backup_write_cost{.m_cost = 262144, .t_cost = 4, .p_cost = 1};

// InvalidKey for costs outside the accepted ranges or a failing Argon2.
crypto::CryptoResult<crypto::SecretArray<32>> derive_backup_key(crypto::ByteView password, crypto::ByteView salt,
                                                                std::uint32_t m_cost, std::uint32_t t_cost,
                                                                std::uint32_t p_cost);
// InvalidKey for a blob that is not a backup or names refused costs;
// Decryption for a wrong password or any changed byte.
crypto::CryptoResult<crypto::SecretBytes> open_backup_blob(crypto::ByteView password, crypto::ByteView blob);
// A new blob with a fresh salt and nonce; the costs are only lowered by tests.
crypto::CryptoResult<crypto::Bytes> seal_backup_blob(crypto::ByteView password, crypto::ByteView body,
                                                     crypto::RandomSource& random, BackupCost cost = backup_write_cost);

}  // namespace tuq::core
