/*
 * Exercises the password-sealed backup blob: which cost values key derivation accepts, that only
 * the right password opens a blob, and which error each kind of altered blob gives. The tests seal
 * with a cheap cost and a seeded random source, then change copies of the result at fixed offsets
 * and open them again. Those offsets follow the blob's layout: a 48-byte header, the ciphertext,
 * and 16 bytes more at the end.
 */
#include <gtest/gtest.h>

#include "tuq/core/backup.hpp"

namespace tuq::core {
namespace {

using crypto::Bytes;

const Bytes password = {'c', 'o', 'r', 'r', 'e', 'c', 't'};
constexpr BackupCost cheap{8, 1, 1};

Bytes with_u32(Bytes blob, std::size_t at, std::uint32_t value) {
  // Least significant byte first, so 16 at offset 8 becomes 10 00 00 00 in hex; bytes past the
  // blob's end are left out.
  for (std::size_t i = 0; i < 4 && at + i < blob.size(); ++i)
    blob.at(at + i) = static_cast<std::uint8_t>(value >> (8 * i));
  return blob;
}

Bytes with_flip(Bytes blob, std::size_t at) {
  if (at < blob.size()) blob.at(at) ^= 1;
  return blob;
}

TEST(BackupKey, CostRanges) {
  const Bytes salt(16, 1);
  struct Case {
    std::uint32_t m, t, p;
    bool accepted;
  };
  // Memory needs at least 8 units per lane: 15 with two lanes is refused and 16 accepted. The case
  // {40, 1, 5} meets that rule, so it is the lane count that refuses it.
  const Case cases[] = {
      {8, 1, 1, true},  {15, 1, 2, false}, {16, 1, 2, true},  {1048577, 1, 1, false}, {7, 1, 1, false},
      {8, 0, 1, false}, {8, 11, 1, false}, {32, 10, 4, true}, {40, 1, 5, false},      {8, 1, 0, false},
  };
  for (const Case& c : cases) {
    auto key = derive_backup_key(password, salt, c.m, c.t, c.p);
    EXPECT_EQ(key.has_value(), c.accepted) << c.m << "/" << c.t << "/" << c.p;
    if (!c.accepted) {
      EXPECT_EQ(key.error(), crypto::CryptoError::invalid_key());
    }
  }
}

TEST(BackupBlob, OpensWithThePasswordOnly) {
  crypto::DeterministicRandom random(1);
  const Bytes body = {'{', '}'};
  Bytes blob = *seal_backup_blob(password, body, random, cheap);
  ASSERT_EQ(blob.size(), 48u + body.size() + 16u);
  auto opened = open_backup_blob(password, blob);
  ASSERT_TRUE(opened);
  EXPECT_EQ(Bytes(opened->view().begin(), opened->view().end()), body);
  EXPECT_EQ(open_backup_blob(Bytes{'w', 'r', 'o', 'n', 'g'}, blob).error(), crypto::CryptoError::decryption());
  EXPECT_NE(*seal_backup_blob(password, body, random, cheap), blob) << "fresh salt and nonce";

  Bytes empty = *seal_backup_blob(password, {}, random, cheap);
  ASSERT_EQ(empty.size(), 64u);
  EXPECT_TRUE(open_backup_blob(password, empty)->empty());
}

TEST(BackupBlob, EveryHeaderByteIsBound) {
  crypto::DeterministicRandom random(2);
  auto sealed = seal_backup_blob(password, Bytes{1, 2, 3}, random, cheap);
  ASSERT_TRUE(sealed);
  const Bytes blob = std::move(sealed).value();
  struct Case {
    const char* name;
    Bytes blob;
    crypto::CryptoError error;
  };
  // One byte less than the smallest blob, 48 + 16 = 64, which an empty body gives.
  Bytes short_blob(blob.begin(), blob.begin() + 63);
  Bytes magic = blob;
  magic.at(7) = 'X';
  // Costs of 16 and 2 are still in range, so a key is derived, but not the sealing one, and
  // decryption fails. Five lanes are out of range and give invalid_key instead.
  Bytes memory = with_u32(blob, 8, 16);
  Bytes passes = with_u32(blob, 12, 2);
  Bytes lanes = with_u32(blob, 16, 5);
  Bytes salt = with_flip(blob, 25);
  Bytes nonce = with_flip(blob, 40);
  // The body has three bytes at offsets 48 to 50, so this flips its last ciphertext byte.
  Bytes body = with_flip(blob, 50);
  const Case cases[] = {
      {"63 bytes", short_blob, crypto::CryptoError::invalid_key()},
      {"magic without NUL", magic, crypto::CryptoError::invalid_key()},
      {"memory cost", memory, crypto::CryptoError::decryption()},
      {"passes", passes, crypto::CryptoError::decryption()},
      {"lanes out of range", lanes, crypto::CryptoError::invalid_key()},
      {"salt", salt, crypto::CryptoError::decryption()},
      {"nonce", nonce, crypto::CryptoError::decryption()},
      {"ciphertext", body, crypto::CryptoError::decryption()},
  };
  for (const Case& c : cases) {
    auto opened = open_backup_blob(password, c.blob);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace tuq::core
