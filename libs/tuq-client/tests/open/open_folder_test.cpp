#include <gtest/gtest.h>

#include <cerrno>

#include <fcntl.h>

#include "client/fault_shim.hpp"
#include "client/artifact_files.hpp"
#include "client/raw_zip.hpp"
#include "protocol/test_service.hpp"
#include "scratch_folder.hpp"
#include "tuq/client/open/open_folder.hpp"
#include "tuq/client/send/send_input.hpp"
#include "tuq/core/envelope.hpp"
#include "tuq/core/pack.hpp"

namespace tuq::client {
namespace {

using testing::names_in;
using testing::read_text;
using testing::ScratchFolder;
using testing::tree_of;
using testing::write_text;

// A protected file made here, verified, with both of its shares.
class OpenToFolder : public ::testing::Test {
 protected:
  struct Protected {
    std::filesystem::path path;
    core::VerifiedArtifact verified;
    crypto::KeyShare service_share;
    crypto::KeyShare recipient_share;
  };

  Protected protect(const std::string& name, std::string_view content, std::optional<std::string> content_type = {}) {
    const auto& keys = test::test_service_keys();
    core::PackRequest request = test::test_pack_request(sender, recipient, content.size());
    request.manifest = core::make_single_file_manifest(name, content.size());
    request.manifest.files.front().content_type = std::move(content_type);
    const auto path = scratch / ("file-" + std::to_string(++made) + ".tuq");
    test::write_test_file(request, content, path);
    core::TrustStore trust;
    trust.insert(*format::Identifier::parse("sender-co"), sender.signing_key->public_key());
    auto verified = tuq::test::verify_artifact_file(path, trust);
    EXPECT_TRUE(verified);
    auto service_share = core::open_envelope(verified->header, format::EnvelopeRole::Service, keys.service_kem_key);
    auto recipient_share =
        core::open_envelope(verified->header, format::EnvelopeRole::RecipientOrganization, *recipient.kem_key);
    EXPECT_TRUE(service_share && recipient_share);
    return {path, std::move(*verified), std::move(*service_share), std::move(*recipient_share)};
  }

  std::expected<OpenedFile, ClientError> open(const Protected& file) {
    auto received = ReceivedFile::open(file.path);
    if (!received) return std::unexpected(std::move(received.error()));
    return open_to_folder(*received, file.verified, file.service_share.view(), file.recipient_share.view(),
                          OpenTarget{output()});
  }

  [[nodiscard]] std::filesystem::path output() const { return scratch / "deep" / "output"; }

  std::string folder_archive() {
    write_text(scratch / "src" / "a.txt", "alpha");
    write_text(scratch / "src" / "sub" / "b.txt", "beta");
    auto archive = zip_folder_into(scratch / "src", scratch.path());
    EXPECT_TRUE(archive);
    return read_text(archive->path());
  }

  void expect_no_partial_files() {
    if (!std::filesystem::exists(output())) return;
    for (const std::string& name : names_in(output())) EXPECT_FALSE(name.starts_with(".tuq-partial-")) << name;
  }

  ScratchFolder scratch;
  test::TestOrg sender = test::test_org("sender-co");
  test::TestOrg recipient = test::test_org("acme");
  int made = 0;
};

TEST_F(OpenToFolder, AFileGetsItsNameInAFolderMadeForIt) {
  const Protected file = protect("report.pdf", "the report");
  auto opened = open(file);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->path, output() / "report.pdf");
  EXPECT_EQ(read_text(opened->path), "the report");
  EXPECT_EQ(opened->sender, "sender-co");
  EXPECT_EQ(opened->artifact_id, crypto::to_hex(file.verified.header.artifact_id));
  EXPECT_EQ(names_in(output()), std::vector<std::string>{"report.pdf"});
  // The mode any new file gets here, as a copy would have it.
  write_text(scratch / "copied.pdf", "the report");
  EXPECT_EQ(std::filesystem::status(opened->path).permissions(),
            std::filesystem::status(scratch / "copied.pdf").permissions());
}

TEST_F(OpenToFolder, AnExistingFileIsNeverReplaced) {
  write_text(output() / "report.pdf", "mine");
  auto opened = open(protect("report.pdf", "theirs"));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), ClientErrorKind::AlreadyExists);
  EXPECT_EQ(opened.error().message(),
            (output() / "report.pdf").string() + " already exists (use --overwrite or choose another directory)");
  EXPECT_EQ(read_text(output() / "report.pdf"), "mine");
  EXPECT_EQ(names_in(output()), std::vector<std::string>{"report.pdf"});

  // Nor is a link planted under the final name followed.
  std::filesystem::create_symlink(scratch / "target.txt", output() / "planted.txt");
  auto planted = open(protect("planted.txt", "theirs"));
  ASSERT_FALSE(planted);
  EXPECT_EQ(planted.error().kind(), ClientErrorKind::AlreadyExists);
  EXPECT_FALSE(std::filesystem::exists(scratch / "target.txt"));
  expect_no_partial_files();
}

TEST_F(OpenToFolder, FolderArchivesByTheirName) {
  const std::string archive = folder_archive();
  const std::string folder_type(core::folder_content_type);
  struct Case {
    std::string name;
    std::string folder;
  };
  const Case cases[] = {{"photos.zip", "photos"}, {"plain", "plain"}, {"Photos.ZIP", "Photos.ZIP"}};
  for (const Case& c : cases) {
    auto opened = open(protect(c.name, archive, folder_type));
    ASSERT_TRUE(opened) << c.name << ": " << opened.error().message();
    EXPECT_EQ(opened->path, output() / c.folder);
    EXPECT_EQ(tree_of(opened->path), (std::vector<std::string>{"a.txt", "sub/", "sub/b.txt"}));
  }
  auto empty = open(protect(".zip", archive, folder_type));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "artifact rejected: unsafe file name in manifest: \"\"");
  // Upper-case content type is not the folder type: the archive is kept as a file.
  auto file = open(protect("kept.zip", archive, "application/vnd.tuq.folder+ZIP"));
  ASSERT_TRUE(file);
  EXPECT_EQ(read_text(output() / "kept.zip"), archive);
  expect_no_partial_files();
}

TEST_F(OpenToFolder, AnUnsafeArchiveLeavesNothing) {
  const std::string hostile =
      test::build_raw_zip({test::raw_stored("fine.txt", "x"), test::raw_stored("../evil", "x")});
  auto opened = open(protect("hostile.zip", hostile, std::string(core::folder_content_type)));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(),
            "artifact rejected: folder cannot be extracted safely: unsafe entry \"../evil\": relative path component");
  // Not even the output folder the open made for it.
  EXPECT_FALSE(std::filesystem::exists(output()));
  EXPECT_FALSE(std::filesystem::exists(output().parent_path() / "evil"));

  std::filesystem::create_directories(output() / "taken");
  auto taken = open(protect("taken.zip", folder_archive(), std::string(core::folder_content_type)));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind(), ClientErrorKind::AlreadyExists);
  EXPECT_EQ(names_in(output()), std::vector<std::string>{"taken"});
  EXPECT_TRUE(names_in(output() / "taken").empty());
}

TEST_F(OpenToFolder, APayloadAlteredAfterVerificationLeavesNoPartialFile) {
  const Protected file = protect("a.txt", std::string(100000, 'a'));
  std::string bytes = read_text(file.path);
  bytes[bytes.size() / 2] ^= 0x01;
  write_text(file.path, bytes);
  auto opened = open(file);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), ClientErrorKind::Artifact);
  EXPECT_FALSE(std::filesystem::exists(output()));
}

// A failure to write the output is the output's (Io, with the system's
// reason and the user's folder), never a rejected file; nothing is left.
TEST_F(OpenToFolder, OutputFailuresAreIoNeverARejectedFile) {
  const std::string folder_type(core::folder_content_type);
  std::filesystem::create_directories(output());
  struct Case {
    std::string label;
    std::string name;
    std::string content;
    std::optional<std::string> type;
    test::FaultCall call;
    int error;
    std::string text;
  };
  const std::string shown = output().string();
  const std::string big(200000, 'b');
  const std::string archive = folder_archive();
  const std::vector<Case> cases = {
      {"full disk while decrypting",
       "big.bin",
       big,
       {},
       test::FaultCall::write,
       ENOSPC,
       "saving the opened file in " + shown + ": No space left on device"},
      {"quota while decrypting",
       "big.bin",
       big,
       {},
       test::FaultCall::write,
       EDQUOT,
       "saving the opened file in " + shown + ": Disk quota exceeded"},
      {"flush of a file",
       "report.pdf",
       "the report",
       {},
       test::FaultCall::fsync,
       EIO,
       "writing " + shown + "/report.pdf: Input/output error"},
      {"flush of a file in a folder", "photos.zip", archive, folder_type, test::FaultCall::fdatasync, EIO,
       "writing " + shown + "/photos/a.txt: Input/output error"},
      {"flush of a folder", "photos.zip", archive, folder_type, test::FaultCall::fsync, EIO,
       "writing " + shown + "/photos/sub: Input/output error"},
      {"close in a folder", "photos.zip", archive, folder_type, test::FaultCall::close, EIO,
       "writing " + shown + "/photos/a.txt: Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::expected<OpenedFile, ClientError> opened;
    {
      const Protected file = protect(c.name, c.content, c.type);
      const test::FaultShim fault(c.call, output(), c.error);
      opened = open(file);
      EXPECT_GE(fault.failed(), 1u);
    }
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), ClientErrorKind::Io);
    EXPECT_EQ(opened.error().message(), c.text);
    EXPECT_TRUE(names_in(output()).empty());
  }
}

// An open into a folder that did not exist makes it with its parents, and a
// failed one takes away again what it made; a folder that can't be made
// below a read-only one names that one.
TEST_F(OpenToFolder, AFailedOpenLeavesNoFolderItMade) {
  const Protected altered = [&] {
    Protected file = protect("a.txt", std::string(100000, 'a'));
    std::string bytes = read_text(file.path);
    bytes[bytes.size() / 2] ^= 0x01;
    write_text(file.path, bytes);
    return file;
  }();
  ASSERT_FALSE(std::filesystem::exists(scratch / "deep"));
  auto opened = open(altered);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), ClientErrorKind::Artifact);
  EXPECT_FALSE(std::filesystem::exists(scratch / "deep"));

  // A folder that was there stays, and so does what the person put in one made before.
  std::filesystem::create_directories(scratch / "deep");
  write_text(scratch / "deep" / "mine.txt", "mine");
  ASSERT_FALSE(open(altered));
  EXPECT_EQ(names_in(scratch / "deep"), std::vector<std::string>{"mine.txt"});

  {
    const test::FaultShim read_only(test::FaultCall::make_folder, scratch / "deep", EROFS);
    opened = open(protect("b.txt", "bee"));
  }
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), ClientErrorKind::Io);
  EXPECT_EQ(opened.error().message(), "creating " + output().string() + ": Read-only file system");
  EXPECT_EQ(opened.error().get_if<ClientError::Io>()->where, scratch / "deep");
  EXPECT_EQ(names_in(scratch / "deep"), std::vector<std::string>{"mine.txt"});
}

TEST(JoinManifestName, OnePlainComponentOnly) {
  EXPECT_EQ(*join_manifest_name("/out", "report.pdf"), std::filesystem::path("/out/report.pdf"));
  EXPECT_EQ(*join_manifest_name("/out", "ab:c"), std::filesystem::path("/out/ab:c"));
  // Names an earlier version sent with characters that hide text are created mended.
  EXPECT_EQ(*join_manifest_name("/out", "invoice\u202efdp.exe"), std::filesystem::path("/out/invoice_fdp.exe"));
  EXPECT_EQ(*join_manifest_name("/out", "plan\u3000"), std::filesystem::path("/out/plan_"));
  for (const std::string& name :
       std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "/abs", "C:x", std::string("a\0b", 3)}) {
    auto joined = join_manifest_name("/out", name);
    ASSERT_FALSE(joined) << name;
    EXPECT_TRUE(joined.error().message().starts_with("artifact rejected: unsafe file name in manifest: \""));
  }
}

}  // namespace
}  // namespace tuq::client
