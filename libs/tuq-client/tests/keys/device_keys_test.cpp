/*
 * Checks the helpers around a device's keys: reading hex IDs, making account keys, choosing an
 * organisation's encryption keys and labelling a sender. Most tests run a table of inputs against
 * exact results. The key tests compare exported secrets, seeds and public keys, since two keys of
 * the same kind differ only there.
 */
#include <gtest/gtest.h>

#include "tuq/client/keys/device_keys.hpp"

namespace tuq::client {
namespace {

// Copies the viewed bytes into a container of their own, so that EXPECT_EQ compares contents and
// can print them.
crypto::Bytes bytes_of(crypto::ByteView view) { return crypto::Bytes(view.begin(), view.end()); }

TEST(ParseHexId, AcceptsThirtyTwoDigitsWithSpaceAround) {
  const std::array<std::uint8_t, 16> expected{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                              0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  // Both letter cases give the same ID, and space is trimmed at the ends only. The last literal is
  // split because a \x escape takes in every hex digit after it: joined up, \xA0 would swallow the
  // ID's own digits.
  const char* accepted[] = {
      "00112233445566778899aabbccddeeff",
      "00112233445566778899AABBCCDDEEFF",
      "  00112233445566778899AABBCCDDEEFF\n",
      "\t00112233445566778899aabbccddeeff\r\n",
      "\xC2\xA0"
      "00112233445566778899aabbccddeeff"
      "\xE3\x80\x80",  // no-break and ideographic spaces
  };
  for (const char* text : accepted) {
    auto id = parse_hex_id(text);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(*id, expected) << text;
  }
  // These hold 31 digits, 33 digits, 32 digits with a space inside, a final "g", and an "0x" that
  // makes up 32 characters but is not all hex. Then come the empty and blank texts, and 32 good
  // digits followed by a two-byte letter. All get the same message.
  const char* refused[] = {
      "0112233445566778899aabbccddeeff",
      "000112233445566778899aabbccddeeff",
      "00112233445566778 899aabbccddeeff",
      "00112233445566778899aabbccddeefg",
      "0x112233445566778899aabbccddeeff",
      "",
      "   ",
      "00112233445566778899aabbccddeeff\xC3\xA9",
  };
  for (const char* text : refused) {
    auto id = parse_hex_id(text);
    ASSERT_FALSE(id) << text;
    EXPECT_EQ(id.error().message(), "configuration error: IDs are 32 hex characters");
  }
}

TEST(AccountKeys, NewKeysAreOfTheAccountKindsAndCarryNoBackupIdentity) {
  AccountKeys keys = generate_account_keys();
  EXPECT_EQ(keys.signing.kind(), crypto::KeyKind::Ed25519MlDsa87SlhDsa);
  EXPECT_EQ(keys.kem.kind(), crypto::KeyKind::MlKem1024P384);
  // 1665 bytes are the 1568 of an ML-KEM-1024 public key and the 97 of an uncompressed P-384
  // point.
  EXPECT_EQ(encode_kem_public_key(keys.kem.public_key()).size(), 1665u);
  EXPECT_FALSE(keys.account.has_value());
  EXPECT_FALSE(keys.email.has_value());

  // A second call must give fresh secrets for both keys, so signing secret and KEM seed are
  // compared separately.
  AccountKeys other = generate_account_keys();
  EXPECT_NE(bytes_of(crypto::export_signing_secret(keys.signing).view()),
            bytes_of(crypto::export_signing_secret(other.signing).view()));
  EXPECT_NE(bytes_of(keys.kem.seed()), bytes_of(other.kem.seed()));
}

TEST(AccountKeys, ExportedSecretsRebuildTheSameKeys) {
  // The fixed seed makes both keys the same on every run, so a failure here can be repeated.
  crypto::DeterministicRandom random(11);
  const crypto::SigningSecretKey signing = new_signing_key(random);
  const crypto::KemSecretKey kem = new_kem_key(random);
  const crypto::SecretBytes seeds = crypto::export_signing_secret(signing);
  ASSERT_EQ(seeds.size(), 160u);
  auto rebuilt = crypto::parse_signing_secret_key(signing.kind(), seeds.view());
  ASSERT_TRUE(rebuilt);
  EXPECT_TRUE(rebuilt->public_key() == signing.public_key());
  // The kind travels apart from the seed, so a caller that keeps only the exported bytes cannot
  // rebuild the key.
  auto rebuilt_kem = crypto::make_kem_secret_key(kem.kind(), crypto::export_kem_secret_seed(kem).view());
  ASSERT_TRUE(rebuilt_kem);
  EXPECT_TRUE(rebuilt_kem->public_key() == kem.public_key());
}

TEST(OrgEncryptionKeys, OnlyActiveEncryptionKeysInOverviewOrder) {
  using crypto::KeyKind;
  using protocol::wire::KeyDetail;
  using protocol::wire::KeyStatus;
  // Fills the key ID and a four-byte public key with one number, so a single byte tells which
  // entry a result came from.
  const auto entry = [](std::uint8_t id, KeyKind kind, KeyStatus status) {
    KeyDetail e;
    e.key_id.fill(id);
    e.kind = kind;
    e.public_key = crypto::Bytes(4, id);
    e.status = status;
    return e;
  };
  // Keys 1 and 6 drop out as signing kinds, 2 as retired and 4 as revoked. That leaves 3, 5 and 7,
  // in the order given.
  const std::vector<KeyDetail> keys = {
      entry(1, KeyKind::Ed25519MlDsa87SlhDsa, KeyStatus::active),
      entry(2, KeyKind::MlKem1024P384, KeyStatus::retired),
      entry(3, KeyKind::MlKem1024P384, KeyStatus::active),
      entry(4, KeyKind::X25519, KeyStatus::revoked),
      entry(5, KeyKind::XWing, KeyStatus::active),
      entry(6, KeyKind::Ed25519, KeyStatus::active),
      entry(7, KeyKind::X25519, KeyStatus::active),
  };
  const auto listed = org_encryption_keys(keys);
  ASSERT_EQ(listed.size(), 3u);
  const std::pair<std::uint8_t, KeyKind> expected[] = {
      {3, KeyKind::MlKem1024P384}, {5, KeyKind::XWing}, {7, KeyKind::X25519}};
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i].kind, expected[i].second);
    EXPECT_EQ(listed[i].key_id.bytes[0], expected[i].first);
    EXPECT_EQ(listed[i].public_key, crypto::Bytes(4, expected[i].first));
  }

  // One key fails on status and the other on kind, so neither condition alone is enough to be
  // listed.
  EXPECT_TRUE(org_encryption_keys(std::vector<KeyDetail>{entry(2, KeyKind::MlKem1024P384, KeyStatus::retired),
                                                         entry(1, KeyKind::Ed25519MlDsa87SlhDsa, KeyStatus::active)})
                  .empty());
}

TEST(SenderLabel, NamesTheAddressOnlyWhenItAddsSomething) {
  struct Case {
    const char* display_name;
    std::optional<std::string> email;
    const char* label;
  };
  const Case cases[] = {
      {"Acme Corp", std::nullopt, "Acme Corp"},
      {"Ann Lee", "ann@example.org", "Ann Lee <ann@example.org>"},
      {"ann@example.org", "ann@example.org", "ann@example.org"},
      {"ann@example.org", "Ann@example.org", "ann@example.org <Ann@example.org>"},
      // What the sender chose can neither reverse nor hide part of the line.
      {"Ann \u202e"
       "fdp.exe",
       "ann@example.org", "Ann fdp.exe <ann@example.org>"},
      {"Ann\u200b Lee\ufeff", "a\u2066nn@example.org\u2069", "Ann Lee <ann@example.org>"},
      // The address with a hidden character in it is the address, named once.
      {"ann@\u200bexample.org", "ann@example.org", "ann@example.org"},
  };
  for (const Case& c : cases) EXPECT_EQ(sender_label(c.display_name, c.email), c.label);
}

}  // namespace
}  // namespace tuq::client
