/*
 * Reads stored key files, protected files and a backup blob with the current code and compares the
 * results with constants kept here. A disabled test writes that data, using the same constants and
 * file names as the reading tests, so a change to either side has to be matched in the other. For
 * each suite the reading test goes the whole way: load the keys, trust the signer, verify, open
 * both envelopes, decrypt.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "fixture.hpp"
#include "tuq/core/backup.hpp"
#include "tuq/core/key_file.hpp"

// Files made once with the deterministic random source and kept in the
// repository: a change of the format, a label or a constant that breaks
// reading what earlier versions wrote fails here. Regenerate them (only for
// an intended format change) with
//   tuq-core-tests --gtest_also_run_disabled_tests --gtest_filter='GoldenFiles.DISABLED_Regenerate'

namespace tuq::core {
namespace {

using namespace testing;
namespace fs = std::filesystem;

const fs::path data_dir = TUQ_TEST_DATA_DIR;
// The stored blob was sealed with this password and body, so changing either one means writing the
// blob again.
const std::string golden_password = "golden recovery password";
const std::string golden_body = R"({"account":"golden","keys":[]})";

struct GoldenSuite {
  crypto::Suite suite;
  const char* name;
  // Seeds the suite's keys; packing uses this value plus 100, so for 11 the file is packed with
  // 111 and does not draw the same random bytes as its keys.
  std::uint64_t seed;
};
constexpr GoldenSuite golden_suites[] = {
    {crypto::Suite::Tuq1, "tuq1", 11}, {crypto::Suite::Tuq1H, "tuq1h", 12}, {crypto::Suite::Tuq2, "tuq2", 13}};

// Five lines of 24 bytes make 120 bytes, which the default chunk size of 64 splits into chunks of
// 64 and 56, so the stored files cover more than a single chunk.
Bytes golden_plaintext() {
  std::string text;
  for (int line = 0; line < 5; ++line) text += "golden plaintext line " + std::to_string(line) + "\n";
  return Bytes(text.begin(), text.end());
}

Bytes read_file(const fs::path& path) {
  // The size is asked for first because read fills a buffer of fixed length. A missing file makes
  // file_size throw, so the test fails there and does not go on with empty bytes.
  Bytes bytes(fs::file_size(path));
  std::ifstream(path, std::ios::binary)
      .read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

crypto::KemSecretKey load_kem_secret(const fs::path& path) {
  // One loader serves all suites: it accepts the three kinds of KEM secret, and the type found in
  // the file decides which kind of key is built.
  auto contents = read_key_file(path, {KeyFileType::X25519Secret, KeyFileType::XWingSecret, KeyFileType::MaxKemSecret});
  EXPECT_TRUE(contents) << path << ": " << contents.error().message();
  auto key = crypto::make_kem_secret_key(key_file_type_kind(contents->type), contents->key.view());
  // The id is computed afresh from the public key that belongs to the secret, so a file whose
  // stored id and secret do not match fails the check.
  EXPECT_TRUE(check_key_file_id(contents->key_id, crypto::compute_kem_key_id(key->public_key())));
  return std::move(*key);
}

// The DISABLED_ prefix makes GoogleTest skip this in a normal run, which matters because it
// replaces the very files the other tests read.
TEST(GoldenFiles, DISABLED_Regenerate) {
  for (const GoldenSuite& g : golden_suites) {
    SuiteKeys keys = make_keys(g.suite, g.seed);
    const std::string prefix = (data_dir / g.name).string();
    for (const char* suffix : {"-signing.key", "-signing.pub", "-recipient.kem.key", "-recipient.kem.pub",
                               "-service.kem.key", "-service.kem.pub", ".tuq"}) {
      // Removing a file that does not exist only returns false, so this also works in an empty
      // folder.
      fs::remove(prefix + suffix);
    }
    crypto::KeyId signing_id = crypto::compute_signing_key_id(keys.signing.public_key());
    crypto::KeyKind kind = keys.signing.kind();
    ASSERT_TRUE(write_key_file(prefix + "-signing.key", key_file_type_for(kind, true), id("acme"), signing_id,
                               crypto::export_signing_secret(keys.signing).view()));
    ASSERT_TRUE(write_key_file(prefix + "-signing.pub", key_file_type_for(kind, false), id("acme"), signing_id,
                               keys.signing.public_key().encoded()));
    // Only the prefix is passed; the call adds the .kem.key and .kem.pub endings that the list
    // above removes and the reading test loads.
    ASSERT_TRUE(export_kem_key_files(prefix + "-recipient", id("globex"), keys.recipient));
    ASSERT_TRUE(export_kem_key_files(prefix + "-service", id("tuq.example"), keys.service));

    Bytes file;
    Bytes plaintext = golden_plaintext();
    MemoryInput input(plaintext);
    crypto::DeterministicRandom random(g.seed + 100);
    // The reading test expects this same expiry, as well as the name report.pdf that make_request
    // sets.
    PackRequest request = make_request(keys, plaintext.size(), {.expires_at = 1900000000});
    ASSERT_TRUE(pack_artifact(request, input, sink_into(file), random));
    std::ofstream(prefix + ".tuq", std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  }
  crypto::DeterministicRandom random(14);
  // The cost is given only here: open_backup_blob takes just the password and the blob, and reads
  // the cost from the blob's header.
  Bytes blob = *seal_backup_blob(crypto::as_bytes(golden_password), crypto::as_bytes(golden_body), random, {64, 1, 1});
  std::ofstream(data_dir / "backup.tuqbackup", std::ios::binary)
      .write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
}

TEST(GoldenFiles, ProtectedFilesOfEverySuiteStillVerifyAndDecrypt) {
  for (const GoldenSuite& g : golden_suites) {
    SCOPED_TRACE(g.name);
    const std::string prefix = (data_dir / g.name).string();
    // The keys come from the stored files and not from make_keys, so the key file formats are
    // tested too, and a change in how keys are generated from a seed does not disturb this test.
    auto signing_public = load_signing_public_file(prefix + "-signing.pub");
    ASSERT_TRUE(signing_public) << signing_public.error().message();
    auto signing_secret = load_signing_secret_file(prefix + "-signing.key");
    ASSERT_TRUE(signing_secret) << signing_secret.error().message();
    EXPECT_EQ(signing_secret->key.public_key(), signing_public->key);
    auto recipient_public = load_kem_public_file(prefix + "-recipient.kem.pub");
    ASSERT_TRUE(recipient_public) << recipient_public.error().message();
    crypto::KemSecretKey recipient = load_kem_secret(prefix + "-recipient.kem.key");
    crypto::KemSecretKey service = load_kem_secret(prefix + "-service.kem.key");
    EXPECT_EQ(recipient.public_key(), recipient_public->key);

    TrustStore trust;
    // The trusted name is the owner recorded in the key file, acme, which is also the sender that
    // the packed file names.
    trust.insert(signing_public->owner, signing_public->key);
    Bytes file = read_file(prefix + ".tuq");
    auto verified = verify_artifact(source_of(file), trust);
    ASSERT_TRUE(verified) << verified.error().message();
    EXPECT_EQ(verified->suite, g.suite);
    EXPECT_EQ(verified->header.expires_at, 1900000000);
    auto service_share = open_envelope(verified->header, format::EnvelopeRole::Service, service);
    auto recipient_share = open_envelope(verified->header, format::EnvelopeRole::RecipientOrganization, recipient);
    ASSERT_TRUE(service_share && recipient_share);
    // The sink has room for exactly the expected 120 bytes, so a longer plaintext would be
    // refused, and the comparison below catches a shorter one.
    DeclaredSizeBuffer sink(golden_plaintext().size());
    auto manifest = decrypt_artifact(*verified, source_of(file), service_share->view(), recipient_share->view(), sink);
    ASSERT_TRUE(manifest) << manifest.error().message();
    EXPECT_EQ(manifest->files[0].name, "report.pdf");
    EXPECT_TRUE(std::ranges::equal(sink.bytes(), golden_plaintext()));
  }
}

TEST(GoldenFiles, BackupBlobStillOpens) {
  auto body = open_backup_blob(crypto::as_bytes(golden_password), read_file(data_dir / "backup.tuqbackup"));
  ASSERT_TRUE(body) << body.error().message();
  // Comparing the whole body shows that the stored blob gives back its exact content, beyond
  // merely opening without an error.
  EXPECT_EQ(std::string(body->view().begin(), body->view().end()), golden_body);
}

}  // namespace
}  // namespace tuq::core
