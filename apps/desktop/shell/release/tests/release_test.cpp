// The release tool's library: a key pair made here signs a manifest that the
// program's own check accepts, over packages signed by the minisign program;
// the update description read back from it verifies under the updater's
// minisign key; each earlier version is answered with what its own updater
// can do, read as that updater reads it; every refusal names its cause;
// files are written whole. scripts/release itself is run over a package
// made here, and what it writes is read by the updater of every earlier
// layout.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../../updater/tests/update_fixture.hpp"
#include "tuq/crypto/hash.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/json/value.hpp"
#include "tuq/protocol/release_manifest.hpp"
#include "tuq/protocol/wire/decode.hpp"
#include "tuq/release/release.hpp"
#include "tuq/shell/updater/linux_updater.hpp"
#include "tuq/shell/updater/minisign.hpp"
#include "updater_0_1_0.hpp"

namespace tuq::release {
namespace {

namespace fs = std::filesystem;
using shell::updater::testing::MinisignKey;
using shell::updater::testing::TempFolder;

// SHA-512 as coreutils computes it, so that the manifest's digest is not checked against itself.
std::string sha512sum(const fs::path& file) {
  // The quotes keep spaces in the path together; the path itself must hold no single quote.
  std::string command = "sha512sum '" + file.string() + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  char line[256] = {};
  // One line is enough: sha512sum prints the digest first and the file name after it, so a long
  // path cut off by the buffer does no harm.
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  ::pclose(pipe);
  // 512 bits are 128 hex digits. A failed run gives an empty string, which matches no digest.
  return read ? std::string(line).substr(0, 128) : std::string();
}

// Every test starts with a fresh release key, a minisign key and a package of 4096 bytes. The
// package needn't be a real archive, since signing looks only at its bytes and their signature.
struct Release : ::testing::Test {
  void SetUp() override {
    // A skip during set-up also keeps the test's body from running, so no test meets an empty key.
    if (!shell::updater::testing::run({"minisign", "-v"})) GTEST_SKIP() << "the minisign program is missing";
    auto pair = make_key_pair(random);
    ASSERT_TRUE(pair) << pair.error().text;
    keys = *pair;
    // The key the tests sign with has gone through its file text and back, so each of them also
    // depends on that round trip.
    auto read = read_secret_key(keys.secret_file);
    ASSERT_TRUE(read) << read.error().text;
    key.emplace(std::move(*read));
    package.assign(4096, 0x5a);
    package[0] = 0x1f;
  }
  // Signs the package as it is at the moment of the call. The comment is what states the version,
  // so a test that wants a mismatch changes only that argument.
  [[nodiscard]] PackageInput input(
      const std::string& comment = "timestamp:1 version:0.2.0", const std::string& platform = "linux-x86_64",
      const std::string& url = "https://service.example:8443/pkg/quillora-0.2.0.tar.gz") const {
    return {platform, url, package, minisign.sign(package, comment)};
  }
  // Gives the minisign public key, so package signatures are verified, and leaves the earlier
  // versions empty, so the notes come out as written here.
  [[nodiscard]] ReleaseInput release(std::vector<PackageInput> packages) const {
    return {"0.2.0", "Faster opening.", 1'760'000'000, std::move(packages), minisign.public_key(), {}};
  }

  // A fixed seed, so a failure in key making can be repeated.
  crypto::DeterministicRandom random{std::uint64_t{7}};
  KeyPair keys;
  // Optional because it can be filled only once SetUp has made and read the key.
  std::optional<crypto::SigningSecretKey> key;
  MinisignKey minisign;
  crypto::Bytes package;
};

// Follows one manifest from signing to both of its readers: the program's check of the manifest,
// and the updater's check of the package through the description.
TEST_F(Release, ASignedManifestPassesTheProgramsCheckAndDescribesThePackage) {
  TempFolder folder;
  shell::updater::testing::write_bytes(folder / "package.tar.gz", package);
  const PackageInput x86 = input();
  // The second comment has no timestamp, so the version must be found wherever it stands in the
  // comment.
  auto signed_text = sign_release(*key, release({x86, input("version:0.2.0", "linux-aarch64")}));
  ASSERT_TRUE(signed_text) << signed_text.error().text;
  // 64 hex digits are 256 bits.
  EXPECT_EQ(keys.fingerprint.size(), 64U);
  EXPECT_EQ(fingerprint_of(*key), keys.fingerprint);

  // As the update check reads it: decoded from the wire, verified under the pin.
  auto decoded = protocol::wire::decode_signed_release_manifest(*signed_text);
  ASSERT_TRUE(decoded);
  // The pin is given in capitals to show that its comparison ignores the case of the hex digits.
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
  // A digest from another program catches a mistake that hashing twice with the same code would
  // hide.
  EXPECT_EQ(entry.sha512, sha512sum(folder / "package.tar.gz"));
  EXPECT_EQ(entry.url, x86.url);

  // The description the server answers, as the updater reads it.
  auto description = describe_update(*signed_text, keys.fingerprint, "linux-x86_64", "0.1.8");
  ASSERT_TRUE(description) << description.error().text;
  auto value = json::parse_value(*description);
  ASSERT_TRUE(value);
  EXPECT_EQ(*value->find("version")->as_string(), "0.2.0");
  EXPECT_EQ(*value->find("url")->as_string(), x86.url);
  const std::string signature_text = *value->find("signature")->as_string();
  // The description must carry the manifest's signature text unchanged, since the lines below
  // verify the package with the copy from the description.
  EXPECT_EQ(signature_text, entry.signature);
  auto minisign_key = shell::updater::parse_minisign_public_key(minisign.public_key());
  auto signature = shell::updater::parse_minisign_signature(signature_text);
  ASSERT_TRUE(minisign_key);
  ASSERT_TRUE(signature);
  EXPECT_TRUE(shell::updater::verify_minisign(*minisign_key, *signature, package));
  EXPECT_EQ(shell::updater::signed_version(*signature), "0.2.0");
}

// Each case breaks one thing and expects the exact message, which also fixes the order of the
// checks: a release with several faults is named by the first.
TEST_F(Release, EveryReleaseTheProgramWouldRefuseIsRefusedBeforeSigning) {
  const MinisignKey stranger;
  PackageInput foreign = input();
  // The stranger signs the right bytes and states the right version, so only the check against the
  // updater's key can refuse this package.
  foreign.minisign_signature = stranger.sign(package, "version:0.2.0");
  struct Case {
    const char* name;
    ReleaseInput release;
    std::string expected;
  };
  // The package still states 0.2.0, so "0.2" already fails at the comparison with the package
  // signature and never reaches the check of the whole manifest.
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

// Nothing is described from a manifest under another pin, with altered bytes or that can't be
// decoded, nor for a platform it lacks.
TEST_F(Release, TheDescriptionIsReadOnlyFromAManifestThatVerifies) {
  auto signed_text = sign_release(*key, release({input()}));
  ASSERT_TRUE(signed_text);
  auto other = make_key_pair(random);
  ASSERT_TRUE(other);
  std::string tampered = *signed_text;
  // The text searched for is 11 characters long, so this is the second character of the payload's
  // value. Flipping its lowest bit changes that one character and leaves the length alone.
  tampered[tampered.find("\"payload\":\"") + 12] ^= 1;
  struct Case {
    const char* name;
    std::string manifest;
    std::string fingerprint;
    std::string platform;
    // Left empty where only the refusal matters and not its wording.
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
    auto description = describe_update(c.manifest, c.fingerprint, c.platform, "0.1.8");
    ASSERT_FALSE(description);
    if (!c.expected.empty()) {
      EXPECT_EQ(description.error().text, c.expected);
    }
  }
}

// The layouts of the earlier releases, each with its own updater: 0.1.0's
// tree lay directly in the folder it was unpacked into, and its updater wanted
// the program at the package's root; from 0.1.8 on the tree is the package's
// one folder.
enum class Layout : std::uint8_t { flat, one_folder };

// States the boundary as a literal and not through the library's constant, so moving that constant
// by mistake makes these tests fail. A version that doesn't parse counts as one_folder, in line
// with updates_itself.
Layout layout_of(const std::string& version) {
  const auto running = protocol::parse_release_version(version);
  return running && *running < *protocol::parse_release_version("0.1.8") ? Layout::flat : Layout::one_folder;
}

// The answer as the updater of that layout reads it.
shell::updater::UpdaterResult<std::optional<shell::updater::UpdateDescription>> read_as(const std::string& version,
                                                                                        const std::string& answer) {
  // The old updater takes the status and the text of the answer directly; the present one wants a
  // whole HTTP reply, built below.
  if (layout_of(version) == Layout::flat) return updater_0_1_0::check(200, answer);
  protocol::HttpReply reply;
  reply.status = 200;
  reply.body.assign(answer.begin(), answer.end());
  return shell::updater::read_update_answer(reply, version, false);
}

// Lists the archive through the tar program, independent of the code that packed it. An empty list
// means that tar couldn't be started or listed nothing.
std::vector<std::string> tar_listing(const fs::path& package) {
  std::vector<std::string> entries;
  // In a UTF-8 locale tar prints names outside ASCII as they are, where the plain C locale would
  // have them escaped.
  const std::string command = "LC_ALL=C.UTF-8 tar -tzf '" + package.string() + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return entries;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    // fgets keeps the line's end, which has to go before an entry can be compared with a path.
    std::string entry(line);
    while (!entry.empty() && (entry.back() == '\n' || entry.back() == '\r')) entry.pop_back();
    entries.push_back(entry);
  }
  ::pclose(pipe);
  return entries;
}

// Gives an empty string for text that isn't JSON, for missing notes and for notes that aren't a
// string, so a comparison with the expected notes fails without a crash.
std::string notes_of(const std::string& answer) {
  auto value = json::parse_value(answer);
  const json::Value* notes = value ? value->find("notes") : nullptr;
  return notes != nullptr && notes->as_string() != nullptr ? *notes->as_string() : std::string();
}

// Signs one release and asks for its description as several versions, reading each answer with the
// updater that version has.
TEST_F(Release, EachEarlierVersionIsAnsweredWithWhatItsOwnUpdaterCanDo) {
  ReleaseInput next = release({input()});
  // Out of order on purpose: only 0.1.0 may end up in the notes, wherever it stands in the list.
  next.earlier_versions = {"0.1.8", "0.1.0", "0.1.9"};
  auto signed_text = sign_release(*key, next);
  ASSERT_TRUE(signed_text) << signed_text.error().text;
  auto manifest = protocol::verify_release_manifest(*protocol::wire::decode_signed_release_manifest(*signed_text),
                                                    keys.fingerprint);
  ASSERT_TRUE(manifest);
  const protocol::PlatformRelease& entry = manifest->platforms.at("linux-x86_64");
  // Built by the same function that sign_release uses, so on its own it would prove little; the
  // literal text compared below pins the wording.
  const std::string unpack_anew = unpack_anew_text({"0.1.0"}, "0.2.0", {entry.url});
  // What a 0.1.0 banner shows under "Version 0.2.0 is available".
  EXPECT_EQ(manifest->notes, "Faster opening. " + unpack_anew);
  EXPECT_EQ(unpack_anew,
            "Quillora 0.1.0 can't install this version itself: download "
            "https://service.example:8443/pkg/quillora-0.2.0.tar.gz and unpack it once into a folder of its own "
            "(mkdir -p ~/.local/opt/quillora-0.2.0 && tar -xzf quillora-0.2.0.tar.gz -C ~/.local/opt/quillora-0.2.0 && "
            "~/.local/opt/quillora-0.2.0/quillora/bin/tuq-register), "
            "then quit this copy and start Quillora from the menu. The new copy updates itself from then on; this "
            "copy's files stay where they were unpacked until you remove them.");

  struct Case {
    const char* name;
    std::string running;
    bool offered;
  };
  // 0.1.0 and 0.2.0 are both offered nothing, but for different reasons: the first gets an answer
  // that names its own version, the second gets the ordinary description and finds nothing newer
  // in it.
  const std::vector<Case> cases = {
      {"0.1.0, whose updater refuses a package of one folder", "0.1.0", false},
      {"0.1.8, the first to update itself from one folder", "0.1.8", true},
      {"0.1.9", "0.1.9", true},
      {"this release itself", "0.2.0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = describe_update(*signed_text, keys.fingerprint, "linux-x86_64", c.running);
    ASSERT_TRUE(answer) << answer.error().text;
    auto read = read_as(c.running, *answer);
    ASSERT_TRUE(read) << read.error().text;
    if (!c.offered) {
      // The streamed text is evaluated only if the expectation fails, which is just when there is
      // an offer to read the address from.
      EXPECT_FALSE(*read) << "offered " << (*read)->download_url;
      // Only the answer for the flat layout has notes; the ordinary description has no such
      // member.
      if (layout_of(c.running) == Layout::flat) {
        EXPECT_EQ(notes_of(*answer), unpack_anew);
      }
      continue;
    }
    // What the install compares with the signed offer, all three.
    ASSERT_TRUE(*read);
    EXPECT_EQ((*read)->version, manifest->version);
    EXPECT_EQ((*read)->download_url, entry.url);
    EXPECT_EQ((*read)->signature, entry.signature);
  }

  // Why 0.1.0 is answered on its own: given the answer the others get, its
  // updater downloads the package whole and then refuses it.
  auto shared = describe_update(*signed_text, keys.fingerprint, "linux-x86_64", "0.1.8");
  ASSERT_TRUE(shared);
  // The old updater sees a newer version and makes an offer: it can't tell from the description
  // how the package is laid out.
  auto offered = updater_0_1_0::check(200, *shared);
  ASSERT_TRUE(offered && *offered);
  TempFolder folder;
  shell::updater::testing::write_bytes(folder / "package.tar.gz",
                                       shell::updater::testing::ProgramTree("0.2.0").package());
  // Every entry of this package lies below its one folder, so the old updater finds no program at
  // the root.
  EXPECT_EQ(updater_0_1_0::install_refusal(tar_listing(folder / "package.tar.gz")),
            "the package holds no program to run");
}

// Both versions count as able to update themselves, so the notes must stay as written, without
// even a space added.
TEST_F(Release, NoEarlierVersionThatUpdatesItselfAddsToTheNotes) {
  ReleaseInput next = release({input()});
  next.earlier_versions = {"0.1.8", "0.1.9"};
  auto signed_text = sign_release(*key, next);
  ASSERT_TRUE(signed_text) << signed_text.error().text;
  auto manifest = protocol::verify_release_manifest(*protocol::wire::decode_signed_release_manifest(*signed_text),
                                                    keys.fingerprint);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->notes, "Faster opening.");
}

// The versions packaging/changelog names, newest first.
std::vector<std::string> changelog_versions() {
  std::vector<std::string> versions;
  std::string text = shell::updater::testing::read_text(fs::path(TUQ_SOURCE_DIR) / "packaging" / "changelog");
  for (std::size_t at = 0; at < text.size();) {
    // A last line without a newline ends at the end of the text. The position then moves one past
    // the size, which ends the loop.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line(text.data() + at, end - at);
    if (line.starts_with("quillora (")) {
      // The prefix is 10 characters long, so in "quillora (0.1.8)" the version starts at 10, the
      // bracket closes at 15, and the 5 characters between are "0.1.8".
      const std::size_t close = line.find(')');
      if (close != std::string_view::npos) versions.emplace_back(line.substr(10, close - 10));
    }
    at = end + 1;
  }
  return versions;
}

// Runs the script as a release would, with fresh keys and a package built here, then reads its
// output folder once for each version in the changelog.
TEST(ReleaseScript, WhatItWritesIsReadByTheUpdaterOfEveryEarlierLayout) {
  namespace testing = shell::updater::testing;
  if (!testing::run({"minisign", "-v"})) GTEST_SKIP() << "the minisign program is missing";
  TempFolder work;
  const fs::path keys = work / "keys";
  const fs::path packages = work / "packages";
  const fs::path out = work / "release-out";
  // The folder must exist before either key is made, as write_file doesn't create one and minisign
  // writes its files here too.
  fs::create_directories(keys);
  ASSERT_TRUE(testing::run({TUQ_RELEASE_TOOL, "keygen", (keys / "release.key").string()}));
  // -W makes a key without a password, so that neither this command nor the script's signing stops
  // to ask for one.
  ASSERT_TRUE(testing::run(
      {"minisign", "-G", "-W", "-f", "-p", (keys / "updater.pub").string(), "-s", (keys / "updater.key").string()}));
  const std::string version = TUQ_PROJECT_VERSION;
  // The script is run without a build, so it has to find the package under this name in the folder
  // it is given.
  const std::string tarball = "quillora-" + version + "-Linux.tar.gz";
  testing::write_bytes(packages / tarball, testing::ProgramTree(version).package());

  ::setenv("TUQ_RELEASE_TOOL", TUQ_RELEASE_TOOL, 1);
  ::setenv("TUQ_PACKAGE_DIR", packages.c_str(), 1);
  const bool released = testing::run({std::string(TUQ_SOURCE_DIR) + "/scripts/release", keys.string(), out.string(),
                                      "https://downloads.example/quillora", "--notes", "Faster opening.", "--no-build"},
                                     work / "release.log");
  ::unsetenv("TUQ_RELEASE_TOOL");
  ::unsetenv("TUQ_PACKAGE_DIR");
  // Checked after the variables are cleared: a failure here leaves the test at once and would
  // otherwise leave them set for later tests in the same process.
  ASSERT_TRUE(released) << testing::read_text(work / "release.log");

  // The pin is worked out from the key file itself, so the manifest must have been signed by that
  // key and no other.
  auto secret = read_secret_key(testing::read_text(keys / "release.key"));
  ASSERT_TRUE(secret);
  auto decoded = protocol::wire::decode_signed_release_manifest(testing::read_text(out / "manifest"));
  ASSERT_TRUE(decoded);
  auto manifest = protocol::verify_release_manifest(*decoded, fingerprint_of(*secret));
  ASSERT_TRUE(manifest);
  // The package is named for the machine that runs the test, so the expected platform follows the
  // build's architecture.
  const std::string platform = "linux-" + std::string(shell::updater::build_arch());
  ASSERT_TRUE(manifest->platforms.contains(platform));
  const protocol::PlatformRelease& entry = manifest->platforms.at(platform);
  EXPECT_EQ(entry.url, "https://downloads.example/quillora/" + tarball);
  // Hashes the copy in the output folder, not the one packed above: that copy is the one the
  // manifest has to describe.
  EXPECT_EQ(entry.sha512, crypto::to_hex(crypto::sha512(testing::read_bytes(out / "packages" / tarball))));

  const std::vector<std::string> versions = changelog_versions();
  ASSERT_FALSE(versions.empty());
  // The changelog must already name the version being built. This also catches a parse that misses
  // the first entry.
  EXPECT_EQ(versions.front(), version);
  for (const std::string& running : versions) {
    SCOPED_TRACE("a copy of " + running);
    // The answers are plain files, one for each running version, at
    // download/linux/<arch>/<version>. A version without its file would get no answer.
    const fs::path answer_file = out / "download" / "linux" / std::string(shell::updater::build_arch()) / running;
    ASSERT_TRUE(fs::is_regular_file(answer_file));
    auto read = read_as(running, testing::read_text(answer_file));
    ASSERT_TRUE(read) << read.error().text;
    // The release itself has a file too, and reading it as that version must offer nothing.
    if (running == version) {
      EXPECT_FALSE(*read);
    } else if (layout_of(running) == Layout::flat) {
      // Offered nothing it would download; its banner's notes say what to do.
      EXPECT_FALSE(*read);
      EXPECT_TRUE(manifest->notes.starts_with("Faster opening. Quillora "));
      // The space in front keeps the version from matching inside a longer word, such as the
      // folder name that ends in "quillora-" and a version.
      EXPECT_NE(manifest->notes.find(" " + running), std::string::npos);
      EXPECT_NE(manifest->notes.find("download " + entry.url + " and unpack it once into a folder of its own"),
                std::string::npos);
      EXPECT_NE(manifest->notes.find("tar -xzf " + tarball + " -C ~/.local/opt/quillora-" + version + " && "),
                std::string::npos);
    } else {
      // The same three values that an install compares, now read from the file the script wrote.
      ASSERT_TRUE(*read);
      EXPECT_EQ((*read)->version, version);
      EXPECT_EQ((*read)->download_url, entry.url);
      EXPECT_EQ((*read)->signature, entry.signature);
    }
  }
  // The package of one folder, which every updater from 0.1.8 on installs.
  const std::vector<std::string> listing = tar_listing(out / "packages" / tarball);
  EXPECT_NE(std::ranges::find(listing, "quillora/bin/tuq-desktop"), listing.end());
}

// The script must look into the package before it signs: this one would get a valid signature, yet
// its program lies at the root.
TEST(ReleaseScript, APackageWithoutItsOneFolderIsNeverReleased) {
  namespace testing = shell::updater::testing;
  if (!testing::run({"minisign", "-v"})) GTEST_SKIP() << "the minisign program is missing";
  TempFolder work;
  const fs::path keys = work / "keys";
  fs::create_directories(keys);
  ASSERT_TRUE(testing::run({TUQ_RELEASE_TOOL, "keygen", (keys / "release.key").string()}));
  ASSERT_TRUE(testing::run(
      {"minisign", "-G", "-W", "-f", "-p", (keys / "updater.pub").string(), "-s", (keys / "updater.key").string()}));
  // The layout of 0.1.0, whose updater replaced the folder it was unpacked into.
  const std::string version = TUQ_PROJECT_VERSION;
  testing::write_bytes(work / "packages" / ("quillora-" + version + "-Linux.tar.gz"),
                       testing::TarBuilder()
                           .file("bin/tuq-desktop", "#!/bin/sh\n", 0755)
                           .file("share/tuq-desktop/self-update", "")
                           .tar_gz());
  ::setenv("TUQ_RELEASE_TOOL", TUQ_RELEASE_TOOL, 1);
  ::setenv("TUQ_PACKAGE_DIR", (work / "packages").c_str(), 1);
  const bool released = testing::run({std::string(TUQ_SOURCE_DIR) + "/scripts/release", keys.string(),
                                      (work / "out").string(), "https://downloads.example/quillora", "--no-build"},
                                     work / "release.log");
  ::unsetenv("TUQ_RELEASE_TOOL");
  ::unsetenv("TUQ_PACKAGE_DIR");
  // The log is searched as well, since a script that failed for some other reason would also count
  // as not released.
  EXPECT_FALSE(released);
  EXPECT_NE(testing::read_text(work / "release.log").find("holds no quillora/bin/tuq-desktop"), std::string::npos);
  // No manifest may be left behind, as its presence would make the output look like a finished
  // release.
  EXPECT_FALSE(fs::exists(work / "out" / "manifest"));
}

// Takes one good key file and damages it in a different way in each case, after showing that the
// undamaged text gives back the same key.
TEST(ReleaseKey, OnlyAWholeKeyFileOfTheReleaseKindIsRead) {
  crypto::DeterministicRandom random(std::uint64_t{11});
  auto pair = make_key_pair(random);
  ASSERT_TRUE(pair);
  auto again = read_secret_key(pair->secret_file);
  ASSERT_TRUE(again);
  EXPECT_EQ(fingerprint_of(*again), pair->fingerprint);
  auto value = json::parse_value(pair->secret_file);
  ASSERT_TRUE(value);
  // The real secret is used again below, so that the case of another kind is refused for its kind
  // alone.
  const std::string secret = *value->find("secret")->as_string();
  // The short seeds are the first 40 characters, which is whole base64 for 30 bytes: decoding
  // succeeds and the length has to be refused after it. "@@@@" has the right length but no
  // character of the base64 alphabet.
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

// Covers both sorts of file: a published one may be overwritten, a secret one is written once and
// then left alone.
TEST(ReleaseFiles, AFileIsWrittenWholeOrNotAtAllAndASecretIsNeverReplaced) {
  TempFolder folder;
  const fs::path manifest = folder / "manifest";
  ASSERT_TRUE(write_file(manifest, "one\n"));
  // The second write over the same path must succeed and leave none of the first text behind.
  ASSERT_TRUE(write_file(manifest, "two\n"));
  EXPECT_EQ(shell::updater::testing::read_text(manifest), "two\n");

  const fs::path secret = folder / "release.key";
  ASSERT_TRUE(write_file(secret, "first", true));
  struct stat status{};
  ASSERT_EQ(::stat(secret.c_str(), &status), 0);
  // The mask drops the file type bits that st_mode also holds, leaving only the permissions.
  EXPECT_EQ(status.st_mode & 0777, 0600U);
  auto replaced = write_file(secret, "second", true);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().text, secret.string() + " exists: it is never replaced");
  // The refusal alone isn't enough: the first secret must still be there, whole.
  EXPECT_EQ(shell::updater::testing::read_text(secret), "first");

  // A write that fails leaves nothing behind: no folder to write in, or a
  // folder where the file should be.
  auto missing = write_file(folder / "no-such-folder" / "manifest", "text");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text.starts_with("cannot write "));
  // The folder has something in it, so it can't be mistaken for an empty one that may be cleared
  // away.
  fs::create_directories(folder / "taken" / "inside");
  auto taken = write_file(folder / "taken", "text");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().text.starts_with("cannot write "));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder.path())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  // A folder is listed in no fixed order, hence the sort. Any temporary file left by the two
  // failed writes would appear here as an extra name.
  EXPECT_EQ(names, (std::vector<std::string>{"manifest", "release.key", "taken"}));
}

}  // namespace
}  // namespace tuq::release
