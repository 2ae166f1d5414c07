/*
 * Seals a secret under a password and opens it again, as one self-describing blob: magic, three
 * Argon2id costs, salt and nonce, then the ChaCha20-Poly1305 output. Sealing writes the header
 * fields at the offsets opening reads them from, so the two must change together. The whole header
 * is associated data, which ties the costs, salt and nonce to the sealed body.
 */
#include "tuq/core/backup.hpp"

#include <algorithm>

#include "tuq/crypto/aead.hpp"
#include "tuq/crypto/argon2.hpp"

namespace tuq::core {
namespace {

constexpr std::uint32_t min_memory_kib = 8;
constexpr std::uint32_t max_memory_kib = 1048576;
constexpr std::uint32_t max_passes = 10;
constexpr std::uint32_t max_lanes = 4;

// Opening takes the costs from the blob before anything in it is authenticated, so these bounds
// keep a damaged header from demanding more than 1 GiB or endless passes. Argon2 also needs 8 KiB
// for each lane: 16 KiB with 4 lanes is refused, as 32 are required.
bool cost_accepted(std::uint32_t m_cost, std::uint32_t t_cost, std::uint32_t p_cost) {
  return m_cost >= min_memory_kib && m_cost <= max_memory_kib && t_cost >= 1 && t_cost <= max_passes && p_cost >= 1 &&
         p_cost <= max_lanes && std::uint64_t{m_cost} >= std::uint64_t{8} * p_cost;
}

// Little-endian, whatever the machine's own order; the caller makes sure that four bytes exist at
// the offset.
std::uint32_t read_u32(crypto::ByteView bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

void put_u32(crypto::Bytes& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The nonce follows 8 bytes of magic, 12 of costs and 16 of salt, hence offset 36.
crypto::chacha20poly1305::Nonce nonce_at(crypto::ByteView header) {
  crypto::chacha20poly1305::Nonce nonce{};
  std::copy_n(header.begin() + 36, nonce.size(), nonce.begin());
  return nonce;
}

}  // namespace

crypto::CryptoResult<crypto::SecretArray<32>> derive_backup_key(crypto::ByteView password, crypto::ByteView salt,
                                                                std::uint32_t m_cost, std::uint32_t t_cost,
                                                                std::uint32_t p_cost) {
  if (!cost_accepted(m_cost, t_cost, p_cost)) return std::unexpected(crypto::CryptoError::invalid_key());
  auto key = crypto::argon2id::derive_key(password, salt, {.memory_kib = m_cost, .passes = t_cost, .lanes = p_cost});
  if (!key) return std::unexpected(crypto::CryptoError::invalid_key());
  return *key;
}

crypto::CryptoResult<crypto::SecretBytes> open_backup_blob(crypto::ByteView password, crypto::ByteView blob) {
  // The length is checked first, so the magic comparison and the fixed offsets below stay inside
  // the blob.
  if (blob.size() < backup_header_size + crypto::chacha20poly1305::tag_size ||
      !std::equal(backup_magic.begin(), backup_magic.end(), blob.begin())) {
    return std::unexpected(crypto::CryptoError::invalid_key());
  }
  crypto::ByteView header = blob.first(backup_header_size);
  auto key = derive_backup_key(password, header.subspan(20, backup_salt_size), read_u32(header, 8),
                               read_u32(header, 12), read_u32(header, 16));
  if (!key) return std::unexpected(key.error());
  auto body = crypto::chacha20poly1305::open(*key, nonce_at(header), header, blob.subspan(backup_header_size));
  // A wrong password and an altered blob look alike here, since either makes the tag fail.
  if (!body) return std::unexpected(crypto::CryptoError::decryption());
  return std::move(*body);
}

crypto::CryptoResult<crypto::Bytes> seal_backup_blob(crypto::ByteView password, crypto::ByteView body,
                                                     crypto::RandomSource& random, BackupCost cost) {
  crypto::Bytes salt = random.bytes(backup_salt_size);
  crypto::Bytes nonce = random.bytes(backup_nonce_size);
  auto key = derive_backup_key(password, salt, cost.m_cost, cost.t_cost, cost.p_cost);
  if (!key) return std::unexpected(key.error());
  crypto::Bytes blob(backup_magic.begin(), backup_magic.end());
  put_u32(blob, cost.m_cost);
  put_u32(blob, cost.t_cost);
  put_u32(blob, cost.p_cost);
  blob.insert(blob.end(), salt.begin(), salt.end());
  blob.insert(blob.end(), nonce.begin(), nonce.end());
  // At this point the blob holds exactly the header, which serves as associated data; the sealed
  // body may be appended only afterwards, or opening would authenticate different bytes.
  auto sealed = crypto::chacha20poly1305::seal(*key, nonce_at(blob), blob, body);
  if (!sealed) return std::unexpected(crypto::CryptoError::encryption());
  blob.insert(blob.end(), sealed->begin(), sealed->end());
  return blob;
}

}  // namespace tuq::core
