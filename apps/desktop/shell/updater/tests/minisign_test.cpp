// Signatures made by the minisign program verify; every change to the file,
// the trusted comment or the key is refused, and so is the legacy form.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tuq/json/codec.hpp"
#include "tuq/shell/updater/minisign.hpp"
#include "update_fixture.hpp"

namespace tuq::shell::updater {
namespace {

using testing::MinisignKey;

using testing::base64_of;

// The signature file with one of its four lines replaced.
std::string with_line(const std::string& file, std::size_t index, const std::string& line) {
  // Splits at each newline and puts the newline back when joining, so only the chosen line
  // differs. Text after the last newline would be dropped; the signature files used here end with
  // one.
  std::vector<std::string> lines;
  std::string rest = file;
  for (auto end = rest.find('\n'); end != std::string::npos; end = rest.find('\n')) {
    lines.push_back(rest.substr(0, end));
    rest.erase(0, end + 1);
  }
  // `at` throws when the file has too few lines, for example because signing failed and gave empty
  // text, so a case can't go on with an unaltered file.
  lines.at(index) = line;
  std::string joined;
  for (const std::string& l : lines) joined += l + "\n";
  return joined;
}

TEST(Minisign, VerifiesWhatTheMinisignProgramSignedAndNothingElse) {
  const MinisignKey key;
  // A second, unrelated key pair. Only its public half is used, to check a good signature against
  // the wrong key.
  const MinisignKey other;
  const crypto::Bytes file = {'p', 'a', 'c', 'k', 'a', 'g', 'e', 0, 1, 2};
  crypto::Bytes changed = file;
  // Flips the lowest bit of the last byte, 2 to 3, so the length stays the same and only the
  // content can give the change away.
  changed.back() ^= 1;
  const std::string signature = key.sign(file, "timestamp:1700000000 version:0.2.0");

  struct Case {
    const char* name;
    std::string public_key;
    std::string signature;
    crypto::Bytes file;
    std::string expected;  // "" when it verifies
  };
  // Indexes passed to `with_line` count from 0: 2 is the trusted comment, 3 the signature that
  // covers it. "three lines" blanks that last line rather than removing its line break.
  const std::vector<Case> cases = {
      {"good", key.public_key(), signature, file, ""},
      {"key and signature in base64", base64_of(key.public_key()), base64_of(signature), file, ""},
      {"CRLF line ends and a trailing line break", key.public_key(),
       [&] {
         std::string crlf;
         for (char c : signature) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return crlf + "\n";
       }(),
       file, ""},
      {"one byte changed", key.public_key(), signature, changed, "the package signature is invalid"},
      {"truncated file", key.public_key(), signature, crypto::Bytes(file.begin(), file.end() - 1),
       "the package signature is invalid"},
      {"trusted comment changed", key.public_key(),
       with_line(signature, 2, "trusted comment: timestamp:1700000000 version:9.9.9"), file,
       "the package signature's trusted comment is invalid"},
      {"another key", other.public_key(), signature, file, "the package is signed by a key this app doesn't trust"},
      {"legacy form", key.public_key(), key.sign(file, "version:0.2.0", true), file,
       "the package signature is not of the prehashed kind"},
      {"not a signature", key.public_key(), "hello", file, "the package signature is not minisign text or its base64"},
      {"three lines", key.public_key(), with_line(signature, 3, ""), file, "the package signature is malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto public_key = parse_minisign_public_key(c.public_key);
    // The key has to parse in every case, so an expected error can only come from the signature or
    // its verification.
    ASSERT_TRUE(public_key) << public_key.error().text;
    auto parsed = parse_minisign_signature(c.signature);
    // Stays empty when both steps succeed, which is what "" in `expected` stands for; otherwise it
    // takes the text of the first step that failed.
    std::string got;
    if (!parsed) {
      got = parsed.error().text;
    } else if (auto verified = verify_minisign(*public_key, *parsed, c.file); !verified) {
      got = verified.error().text;
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(Minisign, TheVersionIsOneWordOfTheTrustedComment) {
  struct Case {
    std::string comment;
    std::string version;
  };
  // Words may be parted by a tab or a space. Two version words give no version rather than the
  // first or last, and "myversion:" must not match by its ending.
  const std::vector<Case> cases = {
      {"timestamp:1700000000\tfile:tuq.tar.gz version:0.2.0", "0.2.0"},
      {"version:v1.0.0", "v1.0.0"},
      {"timestamp:1700000000 file:tuq.tar.gz", ""},
      {"version:0.2.0 version:0.3.0", ""},
      {"myversion:0.2.0", ""},
  };
  for (const Case& c : cases) {
    MinisignSignature signature;
    // Only the trusted comment is filled in: reading the version needs no key and verifies nothing
    // by itself.
    signature.trusted_comment = c.comment;
    EXPECT_EQ(signed_version(signature), c.version) << c.comment;
  }
}

TEST(Minisign, ThePublicKeyOfTheBuildIsAMinisignKey) {
  const MinisignKey key;
  EXPECT_TRUE(parse_minisign_public_key(key.public_key()));
  // The second text has the right two-line shape, but its AAAA decodes to just three bytes, too
  // short for a key.
  for (const char* bad : {"", "untrusted comment: x\nAAAA\n", "dW50cnVzdGVkIGNvbW1lbnQ6IHgK"})
    EXPECT_FALSE(parse_minisign_public_key(bad)) << bad;
}

}  // namespace
}  // namespace tuq::shell::updater
