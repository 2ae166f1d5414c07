/*
 * Checks that key files written by write_key_file and export_kem_key_files come back through their
 * loaders, and that malformed files, existing targets and failed writes are refused. The fixture
 * gives a running test its own folder, where files come either from the library or from
 * key_file_text, which builds the layout by hand so that a mistake shared by writer and reader
 * still shows. Refusals are told apart by error kind and message. The failure tests lower the
 * process's file-size limit while a write runs, then lift it again and look at what is left in the
 * folder.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "common/file_size_limit.hpp"
#include "fixture.hpp"
#include "tuq/core/key_file.hpp"
#include "tuq/json/codec.hpp"

namespace tuq::core {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Owns a scratch folder for one test: SetUp makes it empty and TearDown deletes it with its
// contents, so a test may leave its files lying.
class KeyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side apart, and the test's name does the
    // same for tests within one program. GoogleTest has a current test while SetUp runs; outside a
    // test the pointer is null.
    folder_ = fs::temp_directory_path() / ("tuq-key-files-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed did not reach TearDown, and a later process can get the same id, so
    // leftovers go first; write_key_file would refuse a file that already exists.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  fs::path write_text(const std::string& name, const std::string& text) {
    fs::path path = folder_ / name;
    // The stream is a temporary, flushed and closed at the end of this statement, so the file is
    // complete when the path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  fs::path folder_;
};

// Builds a key file by hand, in the byte layout the first test expects of the writer. Nothing is
// escaped: extra goes in raw after the key and so has to begin with its own comma, and version
// goes in unquoted, which lets a case put -1 or 4294967296 there.
std::string key_file_text(std::string_view type, std::string_view owner, std::string_view key_id, std::string_view key,
                          std::string_view extra = "", std::string_view version = "1") {
  return "{\n  \"tuq_key\": " + std::string(version) + ",\n  \"type\": \"" + std::string(type) +
         "\",\n  \"owner\": \"" + std::string(owner) + "\",\n  \"key_id\": \"" + std::string(key_id) +
         "\",\n  \"key\": \"" + std::string(key) + "\"" + std::string(extra) + "\n}\n";
}

std::string upper(std::string text) {
  // The cast to unsigned char is needed because std::toupper is undefined for a negative char
  // value.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST_F(KeyFiles, WrittenFilesReadBackWithTheirLoaders) {
  const SuiteKeys& keys = shared_keys(crypto::Suite::Tuq1H);
  const crypto::SigningPublicKey& public_key = keys.signing.public_key();
  // One id serves both files: it is computed from the public key, also for the file that holds the
  // secret.
  crypto::KeyId signing_id = crypto::compute_signing_key_id(public_key);
  fs::path secret_path = folder_ / "signing.key";
  crypto::SecretBytes seeds = crypto::export_signing_secret(keys.signing);
  ASSERT_TRUE(write_key_file(secret_path, KeyFileType::HybridSigningSecret, id("acme"), signing_id, seeds.view()));
  fs::path public_path = folder_ / "signing.pub";
  ASSERT_TRUE(
      write_key_file(public_path, KeyFileType::HybridSigningPublic, id("acme"), signing_id, public_key.encoded()));

  // Mode 0600 exactly: the comparison also catches an extra bit for the group or for others.
  EXPECT_EQ(fs::status(secret_path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::string text(fs::file_size(public_path), '\0');
  std::ifstream(public_path, std::ios::binary).read(text.data(), static_cast<std::streamsize>(text.size()));
  // Comparing the whole text pins member order, indentation, hex case and the last line feed,
  // which a round trip through the loader would not show.
  EXPECT_EQ(text,
            key_file_text("ed25519-mldsa65-public", "acme", signing_id.hex(), crypto::to_hex(public_key.encoded())));

  auto secret = load_signing_secret_file(secret_path);
  ASSERT_TRUE(secret) << secret.error().message();
  EXPECT_EQ(secret->owner.text(), "acme");
  // The secret file carries seeds, not the public key, so equality here shows that the loader
  // rebuilt the same pair.
  EXPECT_EQ(secret->key.public_key(), public_key);
  auto loaded = load_signing_public_file(public_path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->key, public_key);

  EXPECT_EQ(write_key_file(public_path, KeyFileType::HybridSigningPublic, id("acme"), signing_id, public_key.encoded())
                .error()
                .kind(),
            CoreError::Kind::Io)
      << "never over an existing file";
}

// export_kem_key_files appends .kem.key and .kem.pub to the base path. A second export to the same
// base has to fail and leave the public file as it was.
TEST_F(KeyFiles, ExportWritesBothFilesOnceAndNeverOverwrites) {
  const SuiteKeys& keys = shared_keys(crypto::Suite::Tuq2);
  fs::path base = folder_ / "agent";
  ASSERT_TRUE(export_kem_key_files(base, id("acme"), keys.recipient));
  ASSERT_TRUE(fs::exists(folder_ / "agent.kem.key"));
  auto loaded = load_kem_public_file(folder_ / "agent.kem.pub");
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->key, keys.recipient.public_key());
  // The caller lists the types it accepts, and the result says which one the file held; for the
  // Tuq2 suite that is MaxKemSecret.
  auto secret = read_key_file(folder_ / "agent.kem.key",
                              {KeyFileType::X25519Secret, KeyFileType::XWingSecret, KeyFileType::MaxKemSecret});
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->type, KeyFileType::MaxKemSecret);
  EXPECT_EQ(crypto::ByteView(secret->key.view()).size(), 32u);
  // The three-iterator std::equal compares as many bytes as its first range holds, so a short key
  // would match as a prefix; the size check above rules that out.
  EXPECT_TRUE(std::equal(secret->key.view().begin(), secret->key.view().end(), keys.recipient.seed().begin()));

  auto before = fs::last_write_time(folder_ / "agent.kem.pub");
  EXPECT_FALSE(export_kem_key_files(base, id("acme"), keys.recipient));
  // An unchanged time shows that the file was not rewritten even with the same contents, which
  // comparing bytes would miss.
  EXPECT_EQ(fs::last_write_time(folder_ / "agent.kem.pub"), before);
}

TEST_F(KeyFiles, ReaderRefusals) {
  const SuiteKeys& keys = shared_keys(crypto::Suite::Tuq1);
  const crypto::SigningPublicKey& public_key = keys.signing.public_key();
  const std::string key_id = crypto::compute_signing_key_id(public_key).hex();
  const std::string key_hex = crypto::to_hex(public_key.encoded());
  const std::string seed_hex = crypto::to_hex(crypto::export_signing_secret(keys.signing).view());
  std::string big = key_file_text("ed25519-public", "acme", key_id, key_hex);
  // The padding goes before the closing brace, where JSON allows blanks. Cutting the last 2 bytes,
  // adding 8192 - big.size() blanks and putting the 2 bytes back gives exactly 8192, the largest
  // size accepted; one blank more gives 8193.
  std::string exactly_8192 = big.substr(0, big.size() - 2) + std::string(8192 - big.size(), ' ') + "}\n";
  std::string one_more = big.substr(0, big.size() - 2) + std::string(8193 - big.size(), ' ') + "}\n";
  ASSERT_EQ(exactly_8192.size(), 8192u);
  ASSERT_EQ(one_more.size(), 8193u);

  enum class Loader { SigningSecret, SigningPublic };
  struct Case {
    const char* name;
    Loader loader;
    std::string text;
    const char* message;  // null: loads
    // When false, message is just the beginning of the expected text.
    bool whole_text = true;
  };
  // The small-order row computes its id from the same 32 bytes it writes, so the id check cannot
  // be what refuses it. The wrong-length row puts a seed that loads as ed25519-secret under the
  // hybrid type. Upper-case digits pass in key but not in key_id. Version 4294967296 is 2^32, one
  // more than an unsigned 32-bit number holds, and would turn into 0 if cut to that width.
  const Case cases[] = {
      {"valid", Loader::SigningPublic, key_file_text("ed25519-public", "acme", key_id, key_hex), nullptr},
      {"exactly 8192 bytes", Loader::SigningPublic, exactly_8192, nullptr},
      {"upper-case key digits", Loader::SigningPublic, key_file_text("ed25519-public", "acme", key_id, upper(key_hex)),
       nullptr},
      {"8193 bytes", Loader::SigningPublic, one_more, "invalid key file: file too large"},
      {"sixth member", Loader::SigningPublic,
       key_file_text("ed25519-public", "acme", key_id, key_hex, ",\n  \"x\": \"\""),
       "invalid key file: unknown field `x`", false},
      {"no owner", Loader::SigningPublic,
       "{\"tuq_key\": 1, \"type\": \"ed25519-public\", \"key_id\": \"" + key_id + "\", \"key\": \"" + key_hex + "\"}",
       "invalid key file: missing field `owner`", false},
      {"version 2", Loader::SigningPublic, key_file_text("ed25519-public", "acme", key_id, key_hex, "", "2"),
       "invalid key file: unsupported key file version 2"},
      {"version -1", Loader::SigningPublic, key_file_text("ed25519-public", "acme", key_id, key_hex, "", "-1"),
       "invalid key file: ", false},
      {"version 2^32", Loader::SigningPublic,
       key_file_text("ed25519-public", "acme", key_id, key_hex, "", "4294967296"), "invalid key file: ", false},
      {"unknown type", Loader::SigningPublic, key_file_text("rsa-public", "acme", key_id, key_hex),
       "invalid key file: unknown variant `rsa-public`", false},
      {"public file for the secret loader", Loader::SigningSecret,
       key_file_text("ed25519-public", "acme", key_id, key_hex),
       "invalid key file: expected one of [Ed25519Secret, HybridSigningSecret, MaxSigningSecret], found Ed25519Public"},
      {"upper-case owner", Loader::SigningPublic, key_file_text("ed25519-public", "Acme", key_id, key_hex),
       "invalid key file: invalid owner"},
      {"odd hex", Loader::SigningPublic, key_file_text("ed25519-public", "acme", key_id, key_hex + "0"),
       "invalid key file: invalid key encoding"},
      {"upper-case key id", Loader::SigningPublic, key_file_text("ed25519-public", "acme", upper(key_id), key_hex),
       "invalid key file: key_id does not match key"},
      {"small-order public key", Loader::SigningPublic,
       key_file_text("ed25519-public", "acme", crypto::compute_key_id(crypto::KeyKind::Ed25519, Bytes(32, 0)).hex(),
                     std::string(64, '0')),
       "invalid key encoding"},
      {"secret of the wrong length", Loader::SigningSecret,
       key_file_text("ed25519-mldsa65-secret", "acme", key_id, seed_hex), "invalid key file: invalid key"},
      {"valid secret", Loader::SigningSecret, key_file_text("ed25519-secret", "acme", key_id, seed_hex), nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    fs::path path = write_text("case" + std::to_string(n++), c.text);
    // Starts as a success. The two loaders return different types, so just the error is carried
    // over and the checks below serve both.
    CoreResult<void> result;
    if (c.loader == Loader::SigningSecret) {
      auto loaded = load_signing_secret_file(path);
      if (!loaded) result = std::unexpected(loaded.error());
    } else {
      auto loaded = load_signing_public_file(path);
      if (!loaded) result = std::unexpected(loaded.error());
    }
    if (c.message == nullptr) {
      // GoogleTest evaluates the streamed text only when the check fails, so error() is not called
      // on a success.
      EXPECT_TRUE(result) << c.name << ": " << result.error().message();
    } else if (c.whole_text) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message(), c.message) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_TRUE(result.error().message().starts_with(c.message)) << c.name << ": " << result.error().message();
    }
  }
  EXPECT_EQ(load_signing_public_file(folder_ / "absent").error().kind(), CoreError::Kind::Io);
}

// The id is computed from the same 32 bytes that the text spells as 64 hex digits, so the key's
// value is the one thing left to object to. The loader has to take it, where a small-order Ed25519
// key is refused.
TEST_F(KeyFiles, KemPublicFilesTakeAnyX25519Value) {
  Bytes any(32, 0);
  const std::string key_id = crypto::compute_key_id(crypto::KeyKind::X25519, any).hex();
  fs::path path = write_text("x.pub", key_file_text("x25519-public", "acme", key_id, std::string(64, '0')));
  EXPECT_TRUE(load_kem_public_file(path));
}

TEST_F(KeyFiles, PartlyWrittenSecretFileIsRemoved) {
  // A file-size limit below the key file's length makes the write fail midway.
  struct rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Writing past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. With the signal
  // ignored the write fails with an error instead, which is what the test needs.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = saved;
  // Just the soft limit is lowered, because an unprivileged process may raise it again up to the
  // hard limit. In the layout of key_file_text 29 bytes come before the value of type, so a limit
  // of 40 cuts inside that value.
  tiny.rlim_cur = 40;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  fs::path path = folder_ / "secret.key";
  auto written = write_key_file(path, KeyFileType::Ed25519Secret, id("acme"),
                                crypto::compute_key_id(crypto::KeyKind::Ed25519, Bytes(32, 1)), Bytes(32, 7));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // Limit and signal are put back before the result is checked, because a failing ASSERT returns
  // at once and would leave both changed for later tests.
  std::signal(SIGXFSZ, previous);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), CoreError::Kind::Io);
  EXPECT_FALSE(fs::exists(path));
}

// Sorted, since directory_iterator promises no order. Listing the whole folder also finds a
// leftover under another name than the target's.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A write that fails leaves nothing behind, public files included, so that the
// next try does not stop at "File exists".
TEST_F(KeyFiles, AFailedWriteLeavesNothingAndTheRetrySucceeds) {
  const SuiteKeys& keys = shared_keys(crypto::Suite::Tuq1H);
  const crypto::SigningPublicKey& public_key = keys.signing.public_key();
  const crypto::KeyId key_id = crypto::compute_signing_key_id(public_key);
  // Kept in a variable because the table below holds just a view of these bytes.
  const crypto::SecretBytes seeds = crypto::export_signing_secret(keys.signing);
  struct Case {
    const char* name;
    KeyFileType type;
    crypto::ByteView key;
  };
  const Case cases[] = {
      {"secret", KeyFileType::HybridSigningSecret, seeds.view()},
      {"public", KeyFileType::HybridSigningPublic, public_key.encoded()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = folder_ / c.name;
    {
      // The limit lasts to the end of this block; the retry has to run after it.
      const tuq::testing::FileSizeLimit limit(40);
      const auto written = write_key_file(path, c.type, id("acme"), key_id, c.key);
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().kind(), CoreError::Kind::Io);
    }
    EXPECT_EQ(entries(folder_), std::vector<std::string>{});
    const auto retried = write_key_file(path, c.type, id("acme"), key_id, c.key);
    ASSERT_TRUE(retried) << retried.error().message();
    // The next case expects an empty folder, so the retried file has to go.
    fs::remove(path);
  }
}

TEST_F(KeyFiles, AnExportWhosePublicFileFailsLeavesNeitherFile) {
  const SuiteKeys& keys = shared_keys(crypto::Suite::Tuq2);
  const fs::path base = folder_ / "agent";
  {
    // Room for the secret file (a 32-byte seed), not for the public key.
    const tuq::testing::FileSizeLimit limit(1000);
    // The secret file fits under the limit and the public one does not, so a secret file already
    // written in full has to be deleted too. Left there, it would make the export below fail, as
    // existing files are not overwritten.
    ASSERT_FALSE(export_kem_key_files(base, id("acme"), keys.recipient));
  }
  EXPECT_EQ(entries(folder_), std::vector<std::string>{});
  ASSERT_TRUE(export_kem_key_files(base, id("acme"), keys.recipient));
  EXPECT_EQ(entries(folder_), (std::vector<std::string>{"agent.kem.key", "agent.kem.pub"}));
}

}  // namespace
}  // namespace tuq::core
