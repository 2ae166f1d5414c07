/*
 * Holds suite ids, key kinds, error texts and key encodings to fixed values. Keys made from seeded
 * randomness serve as valid encodings: they must survive parsing and encoding unchanged, while
 * copies damaged in one chosen spot must be refused with the invalid-key error. Secret keys are
 * checked the other way round, from seed bytes to a key and back to the same bytes. Key ids must
 * depend on the kind as well as on the bytes.
 */
#include <gtest/gtest.h>

#include "tuq/crypto/keys.hpp"
#include "tuq/crypto/labels.hpp"
#include "tuq/crypto/random.hpp"
#include "tuq/crypto/suite.hpp"

namespace tuq::crypto {
namespace {

// The same kind and seed give the same key, so a test can name a key by a number. The kind decides
// which of the two families of generate and encode functions is used.
Bytes public_of(KeyKind kind, std::uint64_t seed) {
  DeterministicRandom random(seed);
  if (is_signing_kind(kind)) return encode_signing_public_key(generate_signing_secret_key(kind, random)->public_key());
  return encode_kem_public_key(generate_kem_secret_key(kind, random)->public_key());
}

// Works on its own copy, so the caller's key stays intact, and keeps the length. The prefix must
// not be longer than the bytes it overwrites.
Bytes with_prefix(Bytes bytes, ByteView prefix) {
  std::copy(prefix.begin(), prefix.end(), bytes.begin());
  return bytes;
}

// The neutral element of the Ed25519 group, x = 0 and y = 1, with y stored lowest byte first.
const Bytes identity_point = [] {
  Bytes point(32, 0);
  point[0] = 1;
  return point;
}();

TEST(Suite, WireIdsNamesAndRefusals) {
  struct Case {
    std::uint16_t id;
    const char* name;
    std::size_t digest;
  };
  for (Case c : {Case{0x0001, "TUQ-1", 32}, Case{0x0003, "TUQ-1H", 32}, Case{0x0004, "TUQ-2", 64}}) {
    auto suite = suite_from_id(c.id);
    ASSERT_TRUE(suite) << c.name;
    EXPECT_EQ(suite_name(*suite), c.name);
    EXPECT_EQ(suite_id(*suite), c.id);
    EXPECT_EQ(suite_digest_length(*suite), c.digest);
    // The index counts from 0 without gaps while the ids skip 2, so ids 1, 3 and 4 have schemes 1,
    // 2 and 3.
    EXPECT_EQ(suite_signature_scheme(*suite), suite_index(*suite) + 1);
  }
  struct Refused {
    std::uint16_t id;
    const char* text;
  };
  // 0x0002 lies between two accepted ids, so a plain range check would let it through. The text
  // shows the id as four lower-case hex digits.
  for (Refused c :
       {Refused{0x0000, "unsupported cipher suite 0x0000"}, Refused{0x0002, "unsupported cipher suite 0x0002"},
        Refused{0x0005, "unsupported cipher suite 0x0005"}, Refused{0x12ab, "unsupported cipher suite 0x12ab"}}) {
    auto suite = suite_from_id(c.id);
    ASSERT_FALSE(suite);
    EXPECT_EQ(suite.error().message(), c.text);
  }
}

TEST(Suite, LabelsCarryTheSuiteNameABlankTheWordAndNul) {
  // 15 = 5 for "TUQ-1", 1 for the blank, 8 for "artifact" and 1 for the closing NUL; the suite
  // name with H is one longer.
  EXPECT_EQ(build_suite_label(Suite::Tuq1, "artifact").size(), 15u);
  EXPECT_EQ(build_suite_label(Suite::Tuq1H, "artifact").size(), 16u);
  Bytes label = build_suite_label(Suite::Tuq2, "oidc");
  EXPECT_EQ(label, (Bytes{'T', 'U', 'Q', '-', '2', ' ', 'o', 'i', 'd', 'c', 0}));
}

// Where a factory takes an argument, it shows in the text: the algorithm number as four hex
// digits, the stream state behind a fixed prefix.
TEST(CryptoError, DisplayTexts) {
  struct Case {
    CryptoError error;
    const char* text;
  };
  const Case cases[] = {
      {CryptoError::unsupported_signature_algorithm(3), "unsupported signature algorithm 0x0003"},
      {CryptoError::bad_signature(), "signature verification failed"},
      {CryptoError::decryption(), "authenticated decryption failed"},
      {CryptoError::envelope_open(), "key share could not be unwrapped"},
      {CryptoError::key_commitment_mismatch(), "key commitment does not match"},
      {CryptoError::invalid_key(), "invalid key encoding"},
      {CryptoError::wrong_key_kind(), "wrong key kind for this operation"},
      {CryptoError::encryption(), "encryption failed"},
      {CryptoError::stream_state("chunk after final chunk"), "stream misuse: chunk after final chunk"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

TEST(KeyKinds, NamesBytesAndSizes) {
  struct Case {
    KeyKind kind;
    const char* name;
    std::uint8_t byte;
    std::size_t public_size;
    std::size_t secret_size;
  };
  // The public sizes are sums of their parts: 1216 = 1184 + 32, 1984 = 32 + 1952, 1665 = 1568 + 97
  // and 2688 = 32 + 2592 + 64. The secret sizes are those of seeds: 64 = 32 + 32, and 160 = 32 +
  // 32 + 96.
  const Case cases[] = {
      {KeyKind::Ed25519, "ed25519", 1, 32, 32},
      {KeyKind::X25519, "x25519", 2, 32, 32},
      {KeyKind::XWing, "xwing", 3, 1216, 32},
      {KeyKind::Ed25519MlDsa65, "ed25519-mldsa65", 4, 1984, 64},
      {KeyKind::MlKem1024P384, "mlkem1024-p384", 5, 1665, 32},
      {KeyKind::Ed25519MlDsa87SlhDsa, "ed25519-mldsa87-slhdsa", 6, 2688, 160},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(key_kind_name(c.kind), c.name);
    EXPECT_EQ(key_kind_byte(c.kind), c.byte);
    EXPECT_EQ(key_kind_of_byte(c.byte), c.kind);
    EXPECT_EQ(public_key_size(c.kind), c.public_size);
    EXPECT_EQ(secret_key_size(c.kind), c.secret_size);
    EXPECT_EQ(public_of(c.kind, 7).size(), c.public_size) << c.name;
  }
}

TEST(KeyKinds, BytesNoKindHasAreNoKind) {
  // The loop runs over int so that a failure prints a number; a uint8_t would be printed as a
  // character. 0 and 7 lie just outside the assigned bytes 1 to 6.
  for (const int byte : {0, 7, 255}) EXPECT_EQ(key_kind_of_byte(static_cast<std::uint8_t>(byte)), std::nullopt) << byte;
}

TEST(KeyParsing, RefusedEncodings) {
  const Bytes hybrid = public_of(KeyKind::Ed25519MlDsa65, 1);
  const Bytes max = public_of(KeyKind::Ed25519MlDsa87SlhDsa, 2);
  const Bytes xwing = public_of(KeyKind::XWing, 3);
  const Bytes maxkem = public_of(KeyKind::MlKem1024P384, 4);
  // Read lowest byte first, ed ff ... ff 7f is 2^255 - 19, the field prime itself: an unreduced
  // way to write y = 0.
  Bytes non_canonical_y(32, 0xff);
  non_canonical_y[0] = 0xed;
  non_canonical_y[31] = 0x7f;
  Bytes order8 = {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
                  0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05};
  Bytes compressed = maxkem;
  // The P-384 point begins at 1568, behind the ML-KEM-1024 key. Only its leading tag byte changes,
  // so the total length stays right and the refusal must come from the point format.
  compressed[1568] = 0x02;
  Bytes compressed3 = maxkem;
  compressed3[1568] = 0x03;
  Bytes off_curve = maxkem;
  // The last byte of the encoding is the lowest byte of y, so this moves y by one while x stays.
  off_curve[1664] ^= 1;
  // A 12-bit coefficient of 4095, above the modulus 3329.
  Bytes xwing_big = xwing;
  // The first coefficient is made of byte 0 and the low half of byte 1, so these two lines set it
  // to 0xfff and leave the second coefficient alone.
  xwing_big[0] = 0xff;
  xwing_big[1] |= 0x0f;
  Bytes maxkem_big = maxkem;
  maxkem_big[0] = 0xff;
  maxkem_big[1] |= 0x0f;

  struct Case {
    const char* name;
    KeyKind kind;
    Bytes bytes;
  };
  // In the two prefix cases the rest of the key stays valid, so they pass only if the Ed25519 part
  // is checked inside the composite kinds too.
  const Case signing[] = {
      {"ed25519 identity", KeyKind::Ed25519, identity_point},
      {"ed25519 all zero (order 4)", KeyKind::Ed25519, Bytes(32, 0)},
      {"ed25519 order 8", KeyKind::Ed25519, order8},
      {"ed25519 non-canonical y", KeyKind::Ed25519, non_canonical_y},
      {"ed25519 short", KeyKind::Ed25519, Bytes(31, 9)},
      {"hybrid with small-order ed25519", KeyKind::Ed25519MlDsa65, with_prefix(hybrid, identity_point)},
      {"max with small-order ed25519", KeyKind::Ed25519MlDsa87SlhDsa, with_prefix(max, identity_point)},
      {"hybrid bytes given as max", KeyKind::Ed25519MlDsa87SlhDsa, hybrid},
      {"x25519 kind for signing", KeyKind::X25519, Bytes(32, 9)},
  };
  for (const Case& c : signing) {
    auto key = parse_signing_public_key(c.kind, c.bytes);
    ASSERT_FALSE(key) << c.name;
    EXPECT_EQ(key.error(), CryptoError::invalid_key()) << c.name;
  }
  const Case kem[] = {
      {"ed25519 kind for kem", KeyKind::Ed25519, Bytes(32, 9)},
      {"x25519 short", KeyKind::X25519, Bytes(31, 9)},
      {"xwing short", KeyKind::XWing, Bytes(xwing.begin(), xwing.end() - 1)},
      {"xwing coefficient above modulus", KeyKind::XWing, xwing_big},
      {"mlkem1024-p384 compressed point 02", KeyKind::MlKem1024P384, compressed},
      {"mlkem1024-p384 compressed point 03", KeyKind::MlKem1024P384, compressed3},
      {"mlkem1024-p384 point off the curve", KeyKind::MlKem1024P384, off_curve},
      {"mlkem1024-p384 coefficient above modulus", KeyKind::MlKem1024P384, maxkem_big},
  };
  for (const Case& c : kem) {
    auto key = parse_kem_public_key(c.kind, c.bytes);
    ASSERT_FALSE(key) << c.name;
    EXPECT_EQ(key.error(), CryptoError::invalid_key()) << c.name;
  }
  // Unlike the all-zero Ed25519 key above, an all-zero X25519 key is accepted at parsing.
  EXPECT_TRUE(parse_kem_public_key(KeyKind::X25519, Bytes(32, 0)));
  // Here the kind is right but 32 bytes are half of what it needs; the next two lines have the
  // length right and a kind from the other family.
  EXPECT_FALSE(parse_signing_secret_key(KeyKind::Ed25519MlDsa65, Bytes(32, 1)));
  EXPECT_FALSE(parse_signing_secret_key(KeyKind::XWing, Bytes(32, 1)));
  EXPECT_FALSE(make_kem_secret_key(KeyKind::Ed25519, Bytes(32, 1)));
}

TEST(KeyParsing, ValidPublicKeysRoundTrip) {
  for (KeyKind kind : all_key_kinds) {
    Bytes encoded = public_of(kind, 11);
    if (is_signing_kind(kind)) {
      auto key = parse_signing_public_key(kind, encoded);
      ASSERT_TRUE(key) << key_kind_name(kind);
      EXPECT_EQ(encode_signing_public_key(*key), encoded);
    } else {
      auto key = parse_kem_public_key(kind, encoded);
      ASSERT_TRUE(key) << key_kind_name(kind);
      EXPECT_EQ(encode_kem_public_key(*key), encoded);
    }
  }
}

TEST(SecretKeys, ExportIsTheExactInverseOfParsing) {
  // One generator runs through both loops, so each kind gets different seed bytes.
  DeterministicRandom random(5);
  for (KeyKind kind : {KeyKind::Ed25519, KeyKind::Ed25519MlDsa65, KeyKind::Ed25519MlDsa87SlhDsa}) {
    Bytes seeds = random.bytes(secret_key_size(kind));
    auto key = parse_signing_secret_key(kind, seeds);
    ASSERT_TRUE(key);
    SecretBytes exported = export_signing_secret(*key);
    EXPECT_EQ(Bytes(exported.view().begin(), exported.view().end()), seeds);
    SigningPublicKey derived = derive_signing_public_key(*key);
    EXPECT_EQ(derived.encoded().size(), public_key_size(kind));
    EXPECT_TRUE(parse_signing_public_key(kind, derived.encoded()));
    // The last 32 of the 160 secret bytes start at 128. In the public encoding the SLH-DSA part
    // starts at 2624 = 32 + 2592, behind the Ed25519 and ML-DSA-87 keys.
    if (kind == KeyKind::Ed25519MlDsa87SlhDsa) {
      // PK.seed sits at the start of the SLH-DSA public part.
      EXPECT_TRUE(std::equal(seeds.begin() + 128, seeds.end(), derived.encoded().begin() + 2624));
    }
  }
  for (KeyKind kind : {KeyKind::X25519, KeyKind::XWing, KeyKind::MlKem1024P384}) {
    Bytes seed = random.bytes(32);
    // Clamping would turn these two bytes into 0xf8 and 0x7f, so a seed stored in clamped form
    // would fail the comparison below.
    seed[0] = 0xff;  // an X25519 seed is kept unclamped
    seed[31] = 0xff;
    auto key = make_kem_secret_key(kind, seed);
    ASSERT_TRUE(key) << key_kind_name(kind);
    SecretArray<32> exported = export_kem_secret_seed(*key);
    EXPECT_EQ(Bytes(exported.view().begin(), exported.view().end()), seed);
    EXPECT_EQ(key->public_key().encoded().size(), public_key_size(kind));
  }
}

TEST(KeyIds, BindTheKindAndAreLowerCaseHex) {
  Bytes bytes(32, 0x42);
  KeyId as_x25519 = compute_key_id(KeyKind::X25519, bytes);
  KeyId as_ed25519 = compute_key_id(KeyKind::Ed25519, bytes);
  EXPECT_NE(as_x25519, as_ed25519);
  KeyFingerprint fingerprint = compute_key_fingerprint(KeyKind::X25519, bytes);
  // The id is 16 bytes and the fingerprint 32; the id must not simply be the front of the
  // fingerprint.
  EXPECT_FALSE(std::equal(as_x25519.bytes.begin(), as_x25519.bytes.end(), fingerprint.bytes.begin()));
  std::string hex = as_x25519.hex();
  EXPECT_EQ(hex.size(), 32u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string upper = hex;
  // toupper is undefined for negative values other than EOF, hence the step through unsigned char.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Parsing takes upper case as well, although hex() writes only lower case. The next line drops
  // one digit, and the remaining 31 must be refused.
  EXPECT_EQ(KeyId::from_hex(upper), as_x25519);
  EXPECT_FALSE(KeyId::from_hex(hex.substr(1)));
  EXPECT_EQ(compute_key_fingerprint(KeyKind::Ed25519, bytes).hex().size(), 64u);
}

}  // namespace
}  // namespace tuq::crypto
