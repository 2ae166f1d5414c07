// The release tool's library: a key pair made here signs a manifest that the
// program's own check accepts, over packages signed by the minisign program;
// the update description read back from it verifies under the updater's
// minisign key; every refusal names its cause; files are written whole.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../../updater/tests/update_fixture.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/json/value.hpp"
#include "tuq/protocol/release_manifest.hpp"
#include "tuq/protocol/wire/decode.hpp"
#include "tuq/release/release.hpp"
#include "tuq/shell/updater/minisign.hpp"

namespace tuq::release {
namespace {

namespace fs = std::filesystem;
using shell::updater::testing::MinisignKey;
using shell::updater::testing::TempFolder;

// SHA-512 as coreutils computes it, so that the manifest's digest is not checked against itself.
std::string sha512sum(const fs::path& file) {
  std::string command = "sha512sum '" + file.string() + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  char line[256] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  ::pclose(pipe);
  return read ? std::string(line).substr(0, 128) : std::string();
}

struct Release : ::testing::Test {
  void SetUp() override {
    if (!shell::updater::testing::run({"minisign", "-v"})) GTEST_SKIP() << "the minisign program is missing";
    auto pair = make_key_pair(random);
    ASSERT_TRUE(pair) << pair.error().text;
    keys = *pair;
    auto read = read_secret_key(keys.secret_file);
    ASSERT_TRUE(read) << read.error().text;
    key.emplace(std::move(*read));
    package.assign(4096, 0x5a);
    package[0] = 0x1f;
  }
  [[nodiscard]] PackageInput input(
      const std::string& comment = "timestamp:1 version:0.2.0", const std::string& platform = "linux-x86_64",
      const std::string& url = "https://service.example:8443/pkg/quillora-0.2.0.tar.gz") const {
    return {platform, url, package, minisign.sign(package, comment)};
  }
  [[nodiscard]] ReleaseInput release(std::vector<PackageInput> packages) const {
    return {"0.2.0", "Faster opening.", 1'760'000'000, std::move(packages), minisign.public_key()};
  }

  crypto::DeterministicRandom random{std::uint64_t{7}};
  KeyPair keys;
  std::optional<crypto::SigningSecretKey> key;
  MinisignKey minisign;
  crypto::Bytes package;
};

TEST_F(Release, ASignedManifestPassesTheProgramsCheckAndDescribesThePackage) {
  TempFolder folder;
  shell::updater::testing::write_bytes(folder / "package.tar.gz", package);
  const PackageInput x86 = input();
  auto signed_text = sign_release(*key, release({x86, input("version:0.2.0", "linux-aarch64")}));
  ASSERT_TRUE(signed_text) << signed_text.error().text;
  EXPECT_EQ(keys.fingerprint.size(), 64U);
  EXPECT_EQ(fingerprint_of(*key), keys.fingerprint);

  // As the update check reads it: decoded from the wire, verified under the pin.
  auto decoded = protocol::wire::decode_signed_release_manifest(*signed_text);
  ASSERT_TRUE(decoded);
  std::string upper = keys.fingerprint;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto manifest = protocol::verify_release_manifest(*decoded, upper);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->version, "0.2.0");
  EXPECT_EQ(manifest->notes, "Faster opening.");
  EXPECT_EQ(manifest->released_at, 1'760'000'000);
  ASSERT_EQ(manifest->platforms.size(), 2U);
  const protocol::PlatformRelease& entry = manifest->platforms.at("linux-x86_64");
  EXPECT_EQ(entry.size, package.size());
  EXPECT_EQ(entry.sha512, sha512sum(folder / "package.tar.gz"));
  EXPECT_EQ(entry.url, x86.url);

  // The description the server answers, as the updater reads it.
  auto description = describe_update(*signed_text, keys.fingerprint, "linux-x86_64");
  ASSERT_TRUE(description) << description.error().text;
  auto value = json::parse_value(*description);
  ASSERT_TRUE(value);
  EXPECT_EQ(*value->find("version")->as_string(), "0.2.0");
  EXPECT_EQ(*value->find("url")->as_string(), x86.url);
  const std::string signature_text = *value->find("signature")->as_string();
  EXPECT_EQ(signature_text, entry.signature);
  auto minisign_key = shell::updater::parse_minisign_public_key(minisign.public_key());
  auto signature = shell::updater::parse_minisign_signature(signature_text);
  ASSERT_TRUE(minisign_key);
  ASSERT_TRUE(signature);
  EXPECT_TRUE(shell::updater::verify_minisign(*minisign_key, *signature, package));
  EXPECT_EQ(shell::updater::signed_version(*signature), "0.2.0");
}

TEST_F(Release, EveryReleaseTheProgramWouldRefuseIsRefusedBeforeSigning) {
  const MinisignKey stranger;
  PackageInput foreign = input();
  foreign.minisign_signature = stranger.sign(package, "version:0.2.0");
  struct Case {
    const char* name;
    ReleaseInput release;
    std::string expected;
  };
  ReleaseInput bad_version = release({input()});
  bad_version.version = "0.2";
  const std::vector<Case> cases = {
      {"no package", release({}), "a release names at least one package"},
      {"signature states another version", release({input("version:0.1.9")}),
       "linux-x86_64: the package signature doesn't state the version 0.2.0"},
      {"signed by another minisign key", release({foreign}),
       "linux-x86_64: the package is signed by a key this app doesn't trust"},
      {"platform named twice", release({input(), input()}), "linux-x86_64: named twice"},
      {"unknown platform", release({input("version:0.2.0", "plan9-x86_64")}),
       "the release is refused: unknown platform"},
      {"plain http elsewhere", release({input("version:0.2.0", "linux-x86_64", "http://service.example/p.tar.gz")}),
       "the release is refused: insecure package URL"},
      {"not three numbers", bad_version, "linux-x86_64: the package signature doesn't state the version 0.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto signed_text = sign_release(*key, c.release);
    ASSERT_FALSE(signed_text);
    EXPECT_EQ(signed_text.error().text, c.expected);
  }
}

TEST_F(Release, TheDescriptionIsReadOnlyFromAManifestThatVerifies) {
  auto signed_text = sign_release(*key, release({input()}));
  ASSERT_TRUE(signed_text);
  auto other = make_key_pair(random);
  ASSERT_TRUE(other);
  std::string tampered = *signed_text;
  tampered[tampered.find("\"payload\":\"") + 12] ^= 1;
  struct Case {
    const char* name;
    std::string manifest;
    std::string fingerprint;
    std::string platform;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"another key's pin", *signed_text, other->fingerprint, "linux-x86_64",
       "the signed release manifest is refused: the release is signed by a key this app doesn't trust"},
      {"no such platform", *signed_text, keys.fingerprint, "linux-aarch64",
       "the release has no package for linux-aarch64"},
      {"not JSON", "manifest", keys.fingerprint, "linux-x86_64", ""},
      {"changed payload", tampered, keys.fingerprint, "linux-x86_64", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto description = describe_update(c.manifest, c.fingerprint, c.platform);
    ASSERT_FALSE(description);
    if (!c.expected.empty()) {
      EXPECT_EQ(description.error().text, c.expected);
    }
  }
}

TEST(ReleaseKey, OnlyAWholeKeyFileOfTheReleaseKindIsRead) {
  crypto::DeterministicRandom random(std::uint64_t{11});
  auto pair = make_key_pair(random);
  ASSERT_TRUE(pair);
  auto again = read_secret_key(pair->secret_file);
  ASSERT_TRUE(again);
  EXPECT_EQ(fingerprint_of(*again), pair->fingerprint);
  auto value = json::parse_value(pair->secret_file);
  ASSERT_TRUE(value);
  const std::string secret = *value->find("secret")->as_string();
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"not JSON", "secret"},
      {"no secret", R"({"kind":"ed25519-mldsa87-slhdsa"})"},
      {"another kind", R"({"kind":"ed25519","secret":")" + secret + "\"}"},
      {"not base64", R"({"kind":"ed25519-mldsa87-slhdsa","secret":"@@@@"})"},
      {"short seeds", R"({"kind":"ed25519-mldsa87-slhdsa","secret":")" + secret.substr(0, 40) + "\"}"},
  };
  for (const auto& [name, text] : refused) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(read_secret_key(text));
  }
}

TEST(ReleaseFiles, AFileIsWrittenWholeOrNotAtAllAndASecretIsNeverReplaced) {
  TempFolder folder;
  const fs::path manifest = folder / "manifest";
  ASSERT_TRUE(write_file(manifest, "one\n"));
  ASSERT_TRUE(write_file(manifest, "two\n"));
  EXPECT_EQ(shell::updater::testing::read_text(manifest), "two\n");

  const fs::path secret = folder / "release.key";
  ASSERT_TRUE(write_file(secret, "first", true));
  struct stat status{};
  ASSERT_EQ(::stat(secret.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600U);
  auto replaced = write_file(secret, "second", true);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().text, secret.string() + " exists: it is never replaced");
  EXPECT_EQ(shell::updater::testing::read_text(secret), "first");

  // A write that fails leaves nothing behind: no folder to write in, or a
  // folder where the file should be.
  auto missing = write_file(folder / "no-such-folder" / "manifest", "text");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text.starts_with("cannot write "));
  fs::create_directories(folder / "taken" / "inside");
  auto taken = write_file(folder / "taken", "text");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().text.starts_with("cannot write "));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder.path())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"manifest", "release.key", "taken"}));
}

}  // namespace
}  // namespace tuq::release
