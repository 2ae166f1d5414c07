/*
 * Tests how a release manifest is read, checked and verified against a pinned key. The helpers
 * build one valid manifest, and the cases change a copy of it and compare the result or the exact
 * error text. verify_release_manifest is tested as a chain: the key must match the pin, the
 * payload must be within its limit, the signature must hold, and then the JSON must decode and
 * pass the same rules as check_release_manifest. The texts matter because they show which step
 * refused the input.
 */
#include <gtest/gtest.h>

#include "protocol/test_service.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/protocol/release_manifest.hpp"

namespace tuq::protocol {
namespace {

// Meets every rule for a package entry. The signature is just the text "sig", which passes because
// the manifest check wants it non-empty and doesn't verify it.
PlatformRelease package() { return {"https://dl.example/tuq-1.2.3.msi", 1000, std::string(128, 'a'), "sig"}; }

// Must itself pass all the checks, as each case below starts from it and expects its own change to
// be the cause of a failure. The notes stay empty, which a later test relies on when it edits the
// encoded text.
ReleaseManifest manifest() {
  ReleaseManifest m;
  m.v = 1;
  m.product = "tuq-desktop";
  m.version = "1.2.3";
  m.released_at = 1'700'000'000;
  m.platforms.emplace("windows-x86_64", package());
  return m;
}

TEST(ReleaseManifestChecks, EachRuleHasItsText) {
  struct Case {
    const char* name;
    std::function<void(ReleaseManifest&)> change;
    // No value means that the manifest is accepted; otherwise this is the full text of the
    // refusal.
    std::optional<std::string> failure;
  };
  // A key needs a known system and architecture in exact spelling, so "windows-x86-64" with a
  // second hyphen fails. Hash digits may be of either case, but there must be 128. A relative URL
  // makes the entry invalid, while a complete URL with a scheme other than https is called
  // insecure; plain http passes for 127.0.0.1.
  const Case cases[] = {
      {"valid", [](ReleaseManifest&) {}, std::nullopt},
      {"no platforms", [](ReleaseManifest& m) { m.platforms.clear(); }, std::nullopt},
      {"version 2", [](ReleaseManifest& m) { m.v = 2; }, "unknown manifest version"},
      {"product in other case", [](ReleaseManifest& m) { m.product = "TUQ-desktop"; }, "not a release of this app"},
      {"version with suffix", [](ReleaseManifest& m) { m.version = "1.2.3-beta"; }, "invalid version"},
      {"linux-aarch64 and darwin-universal",
       [](ReleaseManifest& m) {
         // Added beside the Windows package that manifest() already holds, so three platforms are
         // accepted together.
         m.platforms.emplace("linux-aarch64", package());
         m.platforms.emplace("darwin-universal", package());
       },
       std::nullopt},
      {"Windows-x86_64", [](ReleaseManifest& m) { m.platforms.emplace("Windows-x86_64", package()); },
       "unknown platform"},
      {"windows", [](ReleaseManifest& m) { m.platforms.emplace("windows", package()); }, "unknown platform"},
      {"windows-x86-64", [](ReleaseManifest& m) { m.platforms.emplace("windows-x86-64", package()); },
       "unknown platform"},
      {"windows-x86_64-", [](ReleaseManifest& m) { m.platforms.emplace("windows-x86_64-", package()); },
       "unknown platform"},
      {"hash of 127 digits", [](ReleaseManifest& m) { m.platforms["windows-x86_64"].sha512.pop_back(); },
       "invalid package hash"},
      {"hash with a non-hex digit", [](ReleaseManifest& m) { m.platforms["windows-x86_64"].sha512[5] = 'g'; },
       "invalid package hash"},
      {"upper-case hash", [](ReleaseManifest& m) { m.platforms["windows-x86_64"].sha512 = std::string(128, 'F'); },
       std::nullopt},
      {"size 0", [](ReleaseManifest& m) { m.platforms["windows-x86_64"].size = 0; }, "invalid package entry"},
      {"empty signature", [](ReleaseManifest& m) { m.platforms["windows-x86_64"].signature.clear(); },
       "invalid package entry"},
      {"relative URL", [](ReleaseManifest& m) { m.platforms["windows-x86_64"].url = "/dl/tuq.msi"; },
       "invalid package entry"},
      {"ftp URL", [](ReleaseManifest& m) { m.platforms["windows-x86_64"].url = "ftp://dl.example/tuq.msi"; },
       "insecure package URL"},
      {"file URL", [](ReleaseManifest& m) { m.platforms["windows-x86_64"].url = "file:///tmp/tuq.msi"; },
       "insecure package URL"},
      {"plain http", [](ReleaseManifest& m) { m.platforms["windows-x86_64"].url = "http://dl.example/tuq.msi"; },
       "insecure package URL"},
      {"plain http to this machine",
       [](ReleaseManifest& m) { m.platforms["windows-x86_64"].url = "http://127.0.0.1:8080/tuq.msi"; }, std::nullopt},
      {"https with a port",
       [](ReleaseManifest& m) { m.platforms["windows-x86_64"].url = "https://dl.example:8443/tuq.msi"; }, std::nullopt},
      {"first faulty key decides",
       [](ReleaseManifest& m) {
         // Both entries are faulty, the Windows one by its size and the Linux one by its hash.
         // "linux-x86_64" sorts before "windows-x86_64", so the hash is reported although that
         // entry was added last.
         m.platforms["windows-x86_64"].size = 0;
         m.platforms.emplace("linux-x86_64", package());
         m.platforms["linux-x86_64"].sha512 = "x";
       },
       "invalid package hash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh for each case, so that no change carries over to the next.
    ReleaseManifest m = manifest();
    c.change(m);
    EXPECT_EQ(check_release_manifest(m), c.failure);
  }
}

TEST(ReleaseVersions, ThreeNumbersOfAtMostNineDigits) {
  EXPECT_EQ(parse_release_version("0.1.8"), (ReleaseVersion{0, 1, 8}));
  // Leading zeros are dropped rather than refused or read as octal: "002" gives 2.
  EXPECT_EQ(parse_release_version("01.002.000"), (ReleaseVersion{1, 2, 0}));
  EXPECT_EQ(parse_release_version("999999999.0.0"), (ReleaseVersion{999999999, 0, 0}));
  // The limit is on digits, not on value: 1234567890 would fit in 32 bits but has ten digits and
  // is refused. Signs, suffixes and empty parts fail too.
  for (const char* text : {"1.2", "1.2.3.4", "1.2.3-beta", "+1.2.3", "1..3", "1234567890.0.0", ".1.2", "1.2.", ""})
    EXPECT_FALSE(parse_release_version(text)) << text;
  // Parts compare as numbers, so 2 is below 10; as plain text "1.10.0" would come before "1.2.3".
  EXPECT_LT(*parse_release_version("1.2.3"), *parse_release_version("1.10.0"));
}

class SignedManifestTest : public ::testing::Test {
 protected:
  const std::string pin = test::test_release_fingerprint();
};

TEST_F(SignedManifestTest, AManifestUnderThePinnedKeyIsReturnedAsRead) {
  const auto signed_manifest = test::sign_release_manifest(manifest());
  // The pin may have white space around it and may be in upper case; the same manifest must come
  // back each time.
  for (const std::string& given : {pin, "  " + pin + "\n", [&] {
                                     std::string upper = pin;
                                     for (char& c : upper)
                                       c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                                     return upper;
                                   }()}) {
    const auto verified = verify_release_manifest(signed_manifest, given);
    ASSERT_TRUE(verified) << verified.error().message();
    EXPECT_EQ(*verified, manifest());
  }
}

// Shows the order of the steps by inputs that break more than one. With another key the signature
// can't hold either, yet the key is reported; an oversized payload no longer matches its
// signature, yet the size is reported.
TEST_F(SignedManifestTest, RefusalsInTheirOrder) {
  const auto good = test::sign_release_manifest(manifest());
  struct Case {
    const char* name;
    wire::SignedReleaseManifest signed_manifest;
    std::string pin;
    std::string message;
  };
  auto other_key = good;
  other_key.public_key = crypto::encode_signing_public_key(test::test_service_keys().registry_key.public_key());
  // Shortened and resized keys keep the leading bytes of the right one, so matching the front of
  // the key must not be enough.
  auto short_key = good;
  short_key.public_key.pop_back();
  auto hybrid_key = good;
  hybrid_key.public_key.resize(1984);
  auto oversized = good;
  oversized.payload.resize(max_release_payload + 1, ' ');
  // Padded with spaces to exactly the limit. It passes the size check and then fails on the
  // signature, since the padding was never signed; one byte more gives "too large".
  auto at_limit = good;
  at_limit.payload.resize(max_release_payload, ' ');
  auto tampered = good;
  tampered.payload[2] ^= 1;

  const std::string untrusted = "the release is signed by a key this app doesn't trust";
  const Case cases[] = {
      {"another key", other_key, pin, untrusted},
      {"a key of wrong length", short_key, pin, untrusted},
      {"a key of another kind", hybrid_key, pin, untrusted},
      {"a pin of 63 digits", good, pin.substr(0, 63), untrusted},
      {"a pin of 65 digits", good, pin + "0", untrusted},
      {"a payload over the limit", oversized, pin, "the release manifest is malformed: too large"},
      {"a payload at the limit", at_limit, pin, "the release signature is invalid"},
      {"a changed payload", tampered, pin, "the release signature is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = verify_release_manifest(c.signed_manifest, c.pin);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
  }
}

// Here the signature is good in every case, so each refusal must come from decoding or from the
// manifest rules.
TEST_F(SignedManifestTest, SignedButUnreadableOrFailingItsChecks) {
  const std::string good = json::encode(manifest()).value();
  // White space after the JSON is accepted, while the single "x" below counts as trailing
  // characters.
  EXPECT_TRUE(verify_release_manifest(test::sign_release_manifest_bytes(good + " \r\n"), pin));

  const auto trailing = verify_release_manifest(test::sign_release_manifest_bytes(good + "x"), pin);
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().kind(), ReleaseError::Kind::Malformed);
  EXPECT_TRUE(trailing.error().message().starts_with("the release manifest is malformed: trailing characters"));

  std::string null_notes = good;
  // Replaces the 10 characters "notes":"" and so relies on the encoder writing empty notes without
  // spaces. If the text weren't found, find would return npos and replace would throw.
  null_notes.replace(null_notes.find("\"notes\":\"\""), 10, "\"notes\":null");
  const auto unreadable = verify_release_manifest(test::sign_release_manifest_bytes(null_notes), pin);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind(), ReleaseError::Kind::Malformed);

  // Decodes well but breaks a rule, so the text of the failed check follows the general
  // "malformed" prefix.
  ReleaseManifest v2 = manifest();
  v2.v = 2;
  const auto unknown = verify_release_manifest(test::sign_release_manifest(v2), pin);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "the release manifest is malformed: unknown manifest version");
}

// Decoding alone applies none of the manifest rules: platform "a" and URL "u" pass here. Left-out
// notes become an empty string, and of two entries with the same key the later one wins, hence URL
// "v".
TEST(ReleaseManifestReading, NotesMayBeLeftOutButNotNull) {
  const auto read = decode_release_manifest(crypto::as_bytes(
      R"({"v":1,"product":"tuq-desktop","version":"1.0.0","released_at":0,"platforms":{"a":{"url":"u","size":1,"sha512":"s","signature":"g"},"a":{"url":"v","size":2,"sha512":"s","signature":"g"}}})"));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->notes, "");
  EXPECT_EQ(read->platforms.at("a").url, "v");
  // Valid JSON of the wrong type; the error has to name the struct that was expected.
  const auto wrong_type = decode_release_manifest(crypto::as_bytes(R"("text")"));
  ASSERT_FALSE(wrong_type);
  EXPECT_NE(wrong_type.error().message().find("struct ReleaseManifest"), std::string::npos);
}

}  // namespace
}  // namespace tuq::protocol
