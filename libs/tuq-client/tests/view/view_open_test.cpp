/*
 * Seals view-only files, opens them again and checks what the viewer gets or why it is refused.
 * seal packs a payload, writes it to disk, verifies the file and opens the two key shares;
 * open_view_at then reopens the path and decrypts with those shares. assemble_opened_view turns
 * the contents into the view from which the watermark lines are made. The remaining tests cover
 * the size limit, the fixed-size buffer and the time text without a file.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../../../tuq-core/tests/fixture.hpp"
#include "client/artifact_files.hpp"
#include "tuq/client/view/view_open.hpp"

namespace tuq::client {
namespace {

namespace fs = std::filesystem;
using namespace core::testing;

crypto::WipingBytes wiping(std::string_view text) { return {text.begin(), text.end()}; }

// What a test needs to open the file again. The shares sit beside the verified artifact so that a
// test can pass them in the right order or exchanged.
struct SealedView {
  fs::path path;
  core::VerifiedArtifact verified;
  Shares shares;
};

// A view-only file whose single content file is `payload` under `content_type`.
SealedView seal(const Bytes& payload, std::optional<std::string> content_type, const fs::path& path) {
  // The same suite keys are used for packing, for trust and for opening the shares; other keys in
  // one of these places would break the round trip.
  const SuiteKeys& keys = shared_keys(crypto::Suite::Tuq2);
  core::PackRequest request = make_request(keys, payload.size(), PackOptions{.view_only = true});
  request.manifest.files[0].name = "Budget.xlsx";
  request.manifest.files[0].content_type = std::move(content_type);
  request.manifest.classification = "internal";
  Packed packed = pack_request(request, payload);
  EXPECT_TRUE(packed.outcome) << (packed.outcome ? "" : packed.outcome.error().message());
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the file is read back for verification. An existing file at the path is replaced.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(packed.file.data()), static_cast<std::streamsize>(packed.file.size()));
  auto verified = tuq::test::verify_artifact_file(path, trust_for(keys));
  EXPECT_TRUE(verified);
  // The shares are opened while `verified` still holds the header, because the return below moves
  // it out.
  Shares shares = open_shares(verified->header, keys);
  return {path, std::move(*verified), std::move(shares)};
}

// The file at `path` opened and decrypted with the shares in that order.
std::expected<ViewOnlyContents, ClientError> open_view_at(const fs::path& path, const core::VerifiedArtifact& verified,
                                                          crypto::ByteView service_share,
                                                          crypto::ByteView recipient_share) {
  auto file = ReceivedFile::open(path);
  // A failure to open is handed on as it came, which is how the missing file below ends as an Io
  // error and not as a decryption failure.
  if (!file) return std::unexpected(std::move(file.error()));
  return open_view_only_file(*file, verified, service_share, recipient_share);
}

Bytes package_bytes() {
  ViewPackage package{"display.pdf", wiping("%PDF-1.7 display"), ViewOriginal{"Budget.xlsx", wiping("original")}};
  auto written = write_view_package(package);
  // Copies the archive into an ordinary byte vector, the type seal takes as payload.
  return Bytes(written->begin(), written->end());
}

// The process id in the directory name keeps test processes running at the same time apart. Within
// one process the tests take turns, since TearDown removes the directory.
class ViewOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tuq-view-open-test-" + std::to_string(::getpid()));
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path file(const char* name) const { return root_ / name; }

 private:
  fs::path root_;
};

TEST_F(ViewOpen, DecryptsIntoMemoryAndReadsThePackage) {
  SealedView sealed = seal(package_bytes(), std::string(core::view_content_type), file("a.tuq"));
  auto contents =
      open_view_at(sealed.path, sealed.verified, sealed.shares.service.view(), sealed.shares.recipient.view());
  ASSERT_TRUE(contents) << contents.error().message();
  EXPECT_EQ(contents->manifest.files.front().name, "Budget.xlsx");
  EXPECT_EQ(contents->package.display_entry, "display.pdf");
  ASSERT_TRUE(contents->package.original);

  // The package is moved into the view, so its bytes are checked through `view` from here on. The
  // time is passed in, which keeps the watermark text fixed.
  OpenedView view = assemble_opened_view(sealed.verified, "Ann <ann@example.com>", contents->manifest.files,
                                         std::move(contents->package), "bob@example.com", 1'700'000'000);
  EXPECT_EQ(view.file_name, "Budget.xlsx");
  EXPECT_EQ(view.artifact_id.size(), 32u);
  EXPECT_EQ(view.sender, "Ann <ann@example.com>");
  EXPECT_EQ(view.display_entry, "display.pdf");
  EXPECT_EQ(std::string(view.display_bytes.begin(), view.display_bytes.end()), "%PDF-1.7 display");
  // The lines give the viewer, the time cut to the minute and the first 8 of the 32 characters of
  // the artifact id. The time passed in is 22:13:20, shown as 22:13.
  auto lines = watermark_lines(view);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "bob@example.com");
  EXPECT_EQ(lines[1], "2023-11-14 22:13 UTC");
  EXPECT_EQ(lines[2], "file " + view.artifact_id.substr(0, 8));
}

TEST_F(ViewOpen, RefusesWhatIsNotAViewOnlyPackage) {
  const std::string not_view = "artifact rejected: this file is marked view-only but holds no view-only content";
  struct Case {
    const char* what;
    std::optional<std::string> content_type;
    Bytes payload;
    std::string error;
  };
  // The first three rows carry a good package, so the content type alone causes the refusal; the
  // row in capitals shows that it is compared exactly. The last row has the right type over 100
  // bytes that are no archive, so it gets as far as the Zip reader.
  const Case cases[] = {
      {"no content type", std::nullopt, package_bytes(), not_view},
      {"a folder archive", std::string(core::folder_content_type), package_bytes(), not_view},
      {"the type in capitals", "APPLICATION/VND.TUQ.VIEW+ZIP", package_bytes(), not_view},
      {"not an archive", std::string(core::view_content_type), pattern(100),
       "artifact rejected: the view-only file is malformed: invalid Zip archive: no end of central directory record"},
  };
  for (const Case& c : cases) {
    SealedView sealed = seal(c.payload, c.content_type, file("b.tuq"));
    auto contents =
        open_view_at(sealed.path, sealed.verified, sealed.shares.service.view(), sealed.shares.recipient.view());
    ASSERT_FALSE(contents) << c.what;
    EXPECT_EQ(contents.error().message(), c.error) << c.what;
  }
  // A wrong share is a decryption failure, shown as the core's refusal.
  SealedView sealed = seal(package_bytes(), std::string(core::view_content_type), file("c.tuq"));
  // Both shares belong to this file but stand in each other's place.
  auto swapped =
      open_view_at(sealed.path, sealed.verified, sealed.shares.recipient.view(), sealed.shares.service.view());
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().kind(), ClientErrorKind::Artifact);
  auto missing =
      open_view_at(file("missing.tuq"), sealed.verified, sealed.shares.service.view(), sealed.shares.recipient.view());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ClientErrorKind::Io);
}

// The size is the product of the two arguments, and the values here fit a limit of the first
// argument plus view_payload_allowance: with 1, a count of 1 + allowance passes and 2 + allowance
// is refused. The fourth call guards against overflow: 0xFFFFFFFF times 0x100000002 is 2^64 + 2^32
// - 2, which would wrap in 64 bits to 4,294,967,294 and pass as small. A zero first argument gives
// 0.
TEST(ViewOpenLimits, DeclaredSizeAtItsEdges) {
  const std::string over = "artifact rejected: this view-only file is larger than the limit";
  EXPECT_EQ(declared_view_size(65536, (65536 + view_payload_allowance) / 65536), 65536 + view_payload_allowance);
  EXPECT_EQ(declared_view_size(1, 1 + view_payload_allowance), 1 + view_payload_allowance);
  EXPECT_EQ(declared_view_size(1, 2 + view_payload_allowance).error().message(), over);
  EXPECT_EQ(declared_view_size(0xFFFFFFFF, 0x100000002ULL).error().message(), over);
  EXPECT_EQ(declared_view_size(0, 1'000'000'000'000ULL), 0u);
}

TEST(ViewOpenLimits, BufferNeverGrowsPastItsDeclaredSize) {
  DeclaredSizeBuffer buffer(5);
  ASSERT_TRUE(buffer.write_all(crypto::as_bytes("abc")));
  const std::uint8_t* before = buffer.bytes().data();
  // Three bytes are held and three more would make 6 of 5, so the write is refused whole. That
  // "de" still fits afterwards shows that no part of "def" was kept.
  auto refused = buffer.write_all(crypto::as_bytes("def"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "larger than the file says");
  ASSERT_TRUE(buffer.write_all(crypto::as_bytes("de")));
  // The same address before and after means the buffer was not reallocated as it filled.
  EXPECT_EQ(buffer.bytes().data(), before);
  EXPECT_EQ(std::string(buffer.bytes().begin(), buffer.bytes().end()), "abcde");
}

TEST(ViewOpenLimits, WatermarkTimes) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  };
  // Times are rounded down to the minute, also before 1970: -1 falls in the last minute of 1969,
  // not in the first of 1970. The other rows cover the last second of a day, the leap day of 2000
  // and a year that needs leading zeros.
  const Case cases[] = {
      {0, "1970-01-01 00:00 UTC"},  {86'399, "1970-01-01 23:59 UTC"},      {1'700'000'000, "2023-11-14 22:13 UTC"},
      {-1, "1969-12-31 23:59 UTC"}, {951'782'400, "2000-02-29 00:00 UTC"}, {-62'135'596'800, "0001-01-01 00:00 UTC"}};
  for (const Case& c : cases) EXPECT_EQ(utc_minute_text(c.seconds), c.text) << c.seconds;
}

}  // namespace
}  // namespace tuq::client
