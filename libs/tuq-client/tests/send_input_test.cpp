/*
 * Checks how a chosen path becomes something that can be sent: prepare_send_input passes a file on
 * from where it lies and derives a name and a default output path, while a folder is first packed
 * into a temporary zip. The FolderPacking tests call zip_folder_into directly, with one scratch
 * folder for the input tree and another for the archive, so that a refusal can be checked for
 * leftovers. Finished archives are read back as bytes and taken apart with read_zip_layout, which
 * lets the tests pin order, dates, modes and sizes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client/raw_zip.hpp"
#include "scratch_folder.hpp"
#include "tuq/client/send_input.hpp"
#include "tuq/core/manifest.hpp"

namespace tuq::client {
namespace {

using testing::names_in;
using testing::read_text;
using testing::ScratchFolder;
using testing::write_text;

TEST(PrepareSendInput, AFileIsUsedAsItIs) {
  ScratchFolder scratch;
  struct Case {
    std::string file;
    std::string output;
  };
  // Only the last extension gives way to .tuq, so archive.tar.gz becomes archive.tar.tuq. A
  // leading dot does not start an extension, the same rule as std::filesystem::path::extension, so
  // .profile keeps its whole name.
  const Case cases[] = {
      {"report.pdf", "report.tuq"},
      {"archive.tar.gz", "archive.tar.tuq"},
      {"README", "README.tuq"},
      {".profile", ".profile.tuq"},
  };
  for (const Case& c : cases) {
    write_text(scratch / c.file, "content");
    auto prepared = prepare_send_input(scratch / c.file, std::nullopt);
    ASSERT_TRUE(prepared) << prepared.error().message();
    EXPECT_EQ(prepared->source, scratch / c.file);
    EXPECT_EQ(prepared->name, c.file);
    EXPECT_EQ(prepared->default_output, scratch / c.output);
    // An unset content type and archive mark input that is sent as it is; the folder test at the
    // end expects both to be set.
    EXPECT_FALSE(prepared->content_type);
    EXPECT_FALSE(prepared->temp_archive);
  }
  // An explicit name replaces the one taken from the path. README is still there from the
  // last-but-one round of the loop.
  auto renamed = prepare_send_input(scratch / "README", std::string("notes.txt"));
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->name, "notes.txt");
}

TEST(PrepareSendInput, PathsWithoutAUsableName) {
  ScratchFolder scratch;
  // The root has an empty file name and the second path ends in "..", so neither yields a name.
  // The folder sub is never created, yet the expected error is about the name and not about a
  // missing path.
  for (const std::filesystem::path& path : {std::filesystem::path("/"), scratch / "sub" / ".."}) {
    auto prepared = prepare_send_input(path, std::nullopt);
    ASSERT_FALSE(prepared) << path;
    EXPECT_EQ(prepared.error().message(), "configuration error: input has no usable file name");
  }
  // The byte 0xFF cannot occur in UTF-8. The file is written first, so that its absence cannot be
  // the cause of the refusal.
  const std::filesystem::path bad = scratch / "bad\xFF";
  write_text(bad, "x");
  EXPECT_FALSE(prepare_send_input(bad, std::nullopt));
  // A good name without a file behind it is an Io error, which callers can tell by kind from the
  // configuration errors for names.
  auto missing = prepare_send_input(scratch / "missing.txt", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ClientErrorKind::Io);
}

TEST(PrepareSendInput, ALinkChosenDirectlyIsPassedOnAsAFile) {
  ScratchFolder scratch;
  std::filesystem::create_directories(scratch / "real");
  std::filesystem::create_directory_symlink(scratch / "real", scratch / "alias");
  // The link leads to an existing folder, so a check that followed links would pack it. The absent
  // archive shows that the link itself was examined.
  auto prepared = prepare_send_input(scratch / "alias", std::nullopt);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->source, scratch / "alias");
  EXPECT_FALSE(prepared->temp_archive);
}

class FolderPacking : public ::testing::Test {
 protected:
  // Returns the archive's bytes, read while the result that owns the temporary file is still in
  // scope. ASSERT_TRUE cannot be used in a function that returns a value, so a failure is recorded
  // and an empty string returned.
  std::string pack(const std::filesystem::path& folder) {
    auto archive = zip_folder_into(folder, temp.path());
    EXPECT_TRUE(archive) << archive.error().message();
    if (!archive) return {};
    EXPECT_TRUE(archive->path().filename().string().starts_with(".tuq-folder-"));
    // The prefix takes 12 of the 18 characters, which leaves six for the part that differs between
    // archives.
    EXPECT_EQ(archive->path().filename().string().size(), 18u);
    return read_text(archive->path());
  }

  // Refused with the text; no archive left behind.
  void expect_refused(const std::filesystem::path& folder, const std::string& text) {
    auto archive = zip_folder_into(folder, temp.path());
    // A fatal failure leaves only this helper; the calling test goes on with its next case.
    ASSERT_FALSE(archive);
    EXPECT_EQ(archive.error().message(), text);
    EXPECT_TRUE(names_in(temp.path()).empty());
  }

  // The input tree and the archive live in separate folders, so the archive cannot become part of
  // what is packed and the check for leftovers sees nothing else.
  ScratchFolder scratch;
  ScratchFolder temp;
};

TEST_F(FolderPacking, EntriesDepthFirstInByteOrderWithTheFixedLayout) {
  const auto project = scratch / "project";
  write_text(project / "a.txt", "lower");
  write_text(project / "B.txt", "upper");
  write_text(project / "sub" / "c.txt", std::string(100000, 'c'));
  // An empty file still has to be stored as a deflated entry with the zip64 field, like the
  // others.
  write_text(project / "sub" / "d" / "e.txt", "");
  write_text(project / "\xC3\xA9t\xC3\xA9.txt", "summer");
  const std::string archive = pack(project);
  const test::ZipLayout layout = test::read_zip_layout(archive);
  ASSERT_TRUE(layout.readable);
  EXPECT_TRUE(layout.comment.empty());

  std::vector<std::string> names;
  for (const auto& entry : layout.entries) names.push_back(entry.name);
  // Byte order puts B (0x42) before a (0x61), and the accented name last because it starts with
  // 0xC3. A folder's own entry comes before its contents, and the packed folder itself gets none.
  EXPECT_EQ(names, (std::vector<std::string>{"B.txt", "a.txt", "sub/", "sub/c.txt", "sub/d/", "sub/d/e.txt",
                                             "\xC3\xA9t\xC3\xA9.txt"}));
  // The length is given because the bytes include zeros, at which a plain C string would end. In
  // little-endian order they are the zip64 field id 1 and a data size of 16, which with this
  // 4-byte header makes the 20 bytes expected below.
  const std::string zip64_extra("\x01\x00\x10\x00", 4);
  for (const auto& entry : layout.entries) {
    SCOPED_TRACE(entry.name);
    // A DOS date holds the day in the low five bits, then the month, then the years since 1980:
    // 0x21 is 1 + 32, the first of January 1980. A constant date keeps the archive independent of
    // the files' own times.
    EXPECT_EQ(entry.dos_date, 0x0021);
    EXPECT_EQ(entry.dos_time, 0);
    EXPECT_EQ(entry.local_dos_date, 0x0021);
    EXPECT_EQ(entry.local_dos_time, 0);
    EXPECT_EQ(entry.made_by >> 8, 3);    // Unix: the upper half of the attributes is the mode
    EXPECT_EQ(entry.flags & 0x0001, 0);  // not encrypted
    if (entry.name.ends_with('/')) {
      EXPECT_EQ(entry.method, 0);
      // Octal 040000 marks a directory and 0100000 a regular file; the rest grants access to the
      // owner alone, whatever the mode on disk.
      EXPECT_EQ(entry.external_attributes >> 16, 040700u);
      EXPECT_EQ(entry.compressed_size, 0u);
      EXPECT_TRUE(entry.local_extra.empty());
    } else {
      EXPECT_EQ(entry.method, 8);
      EXPECT_EQ(entry.external_attributes >> 16, 0100600u);
      ASSERT_EQ(entry.local_extra.size(), 20u);
      EXPECT_EQ(entry.local_extra.substr(0, 4), zip64_extra);
      EXPECT_EQ(entry.local_version_needed, 45);
    }
  }
  // Index 3 is sub/c.txt in the order checked above; its 100000 equal bytes must shrink if deflate
  // really ran.
  EXPECT_EQ(layout.entries[3].uncompressed_size, 100000u);
  EXPECT_LT(layout.entries[3].compressed_size, 1000u);
}

TEST_F(FolderPacking, TwoRunsGiveTheSameBytes) {
  const auto tree = scratch / "tree";
  // The remainder spreads 30 files over d0 to d3. Sizes run from 0 bytes for f0 to 29 * 997 =
  // 28913 for f29, so empty and longer contents are both covered.
  for (int i = 0; i < 30; ++i)
    write_text(tree / ("d" + std::to_string(i % 4)) / ("f" + std::to_string(i)),
               std::string(static_cast<std::size_t>(i * 997), static_cast<char>('a' + i)));
  const std::string first = pack(tree);
  // Another modification time and permission bits change nothing.
  ::chmod((tree / "d1" / "f1").c_str(), 0644);
  // Two days is far more than the two-second step of DOS times, so a stored time would change the
  // bytes.
  std::filesystem::last_write_time(tree / "d2" / "f2",
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(48));
  const std::string second = pack(tree);
  // Two failed packs would both return an empty string and compare equal, so an empty result is
  // ruled out first.
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first, second);
}

TEST_F(FolderPacking, AnEmptyFolderGivesAnArchiveWithoutEntries) {
  std::filesystem::create_directories(scratch / "empty");
  const test::ZipLayout layout = test::read_zip_layout(pack(scratch / "empty"));
  EXPECT_TRUE(layout.readable);
  EXPECT_TRUE(layout.entries.empty());
}

TEST_F(FolderPacking, LinksAndSpecialFilesAnywhereAreRefused) {
  const auto base = scratch / "base";
  write_text(base / "keep.txt", "x");
  write_text(scratch / "outside.txt", "secret");
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
  };
  // The links cover a file, a folder and a target that does not exist. Opening a pipe for reading
  // normally blocks until a writer appears, so the packer has to go by the entry's type before it
  // opens anything.
  const Case cases[] = {
      {"deep/link.txt",
       [&](const std::filesystem::path& at) { std::filesystem::create_symlink(scratch / "outside.txt", at); }},
      {"deep/folder",
       [&](const std::filesystem::path& at) { std::filesystem::create_directory_symlink(scratch.path(), at); }},
      {"deep/dangling",
       [&](const std::filesystem::path& at) { std::filesystem::create_symlink(scratch / "nowhere", at); }},
      {"deep/pipe", [&](const std::filesystem::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own folder, numbered by its position in the array, so an entry from an
    // earlier case cannot cause the refusal. The loop variable must stay a reference for that
    // subtraction to work.
    const auto folder = scratch / ("case-" + std::to_string(&c - cases));
    // This also creates deep, which the case's function needs as the parent of its entry.
    write_text(folder / "deep" / "a.txt", "x");
    c.make(folder / c.name);
    expect_refused(folder, "configuration error: cannot send " + (folder / c.name).string() +
                               ": only regular files and folders can be sent (no links)");
  }
}

TEST_F(FolderPacking, NamesTheOtherPlatformsRefuse) {
  // Windows reserves con even with an extension, though Linux accepts the file.
  write_text(scratch / "dev" / "con.txt", "x");
  expect_refused(scratch / "dev", "configuration error: cannot send " + (scratch / "dev" / "con.txt").string() +
                                      ": reserved device name");
  write_text(scratch / "colon" / "a:b", "x");
  expect_refused(scratch / "colon", "configuration error: cannot send " + (scratch / "colon" / "a:b").string() +
                                        ": character not allowed in file names");
  // A lone 0xE9 is not valid UTF-8. The message shows U+FFFD (EF BF BD) in its place, so the
  // expected text is spelled out instead of being taken from the path.
  write_text(scratch / "latin" / "caf\xE9", "x");
  expect_refused(scratch / "latin", "configuration error: " + (scratch / "latin").string() +
                                        "/caf\xEF\xBF\xBD has a name that is not UTF-8");
}

// What a recipient's open would refuse on every computer is refused before
// anything is sealed, naming the entry.
TEST_F(FolderPacking, NamesEveryOpenRefusesAreRefusedWhenPacking) {
  struct Case {
    std::string name;
    std::string reason;
  };
  // U+202E turns the display direction, so the first name would look like invoiceexe.pdf. The
  // no-break space U+00A0 and the ideographic space U+3000 count as spaces at the end of a name.
  const std::vector<Case> cases = {
      {"invoice\u202Efdp.exe", "character not allowed in file names"},
      {"a\u200Bb", "character not allowed in file names"},
      {"\uFEFFbom", "character not allowed in file names"},
      {"deep/trailing\u00A0", "name ends with a dot or space"},
      {"ideographic\u3000", "name ends with a dot or space"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = scratch / ("case-" + std::to_string(&c - cases.data()));
    write_text(folder / c.name, "x");
    expect_refused(folder, "configuration error: cannot send " + (folder / c.name).string() + ": " + c.reason);
  }
}

TEST_F(FolderPacking, MoreThanAnOpenAllowsIsRefusedWhenPacking) {
  // One entry past the count an open accepts.
  const auto many = scratch / "many";
  std::filesystem::create_directories(many);
  // Numbers 0 to 100000 make 100001 files, one above the limit. They stay empty, so size cannot be
  // the reason for the refusal.
  for (int i = 0; i < 100001; ++i) {
    const int fd = ::open((many / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  auto archive = zip_folder_into(many, temp.path());
  ASSERT_FALSE(archive);
  EXPECT_NE(archive.error().message().find(": folder has 100001 entries (limit 100000)"), std::string::npos)
      << archive.error().message();
  EXPECT_TRUE(names_in(temp.path()).empty());

  // Bytes beyond the budget the packed archive's size gives: zeros deflate a thousandfold.
  const auto bomb = scratch / "bomb";
  std::filesystem::create_directories(bomb);
  const int fd = ::open((bomb / "zeros.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Extending the file sets its length to 200 MiB without writing data; the gap reads as zeros.
  ASSERT_EQ(::ftruncate(fd, 200 << 20), 0);
  ::close(fd);
  archive = zip_folder_into(bomb, temp.path());
  ASSERT_FALSE(archive);
  // Only the start is compared, because the limit printed after the bracket depends on the packed
  // size.
  EXPECT_TRUE(archive.error().message().starts_with("configuration error: cannot send " + bomb.string() +
                                                    ": folder expands beyond the size limit ("))
      << archive.error().message();
  EXPECT_TRUE(names_in(temp.path()).empty());
}

TEST_F(FolderPacking, NotAFolder) {
  write_text(scratch / "plain.txt", "x");
  expect_refused(scratch / "plain.txt",
                 "configuration error: " + (scratch / "plain.txt").string() + " is not a folder");
}

TEST_F(FolderPacking, AnUnreadableFileLeavesNoArchive) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  write_text(scratch / "locked" / "a.txt", "x");
  ::chmod((scratch / "locked" / "a.txt").c_str(), 0);
  auto archive = zip_folder_into(scratch / "locked", temp.path());
  ASSERT_FALSE(archive);
  // The name and type are acceptable and only reading fails, hence Io and not a configuration
  // error.
  EXPECT_EQ(archive.error().kind(), ClientErrorKind::Io);
  EXPECT_TRUE(names_in(temp.path()).empty());
}

TEST(PrepareSendInputFolder, AFolderBecomesItsArchive) {
  ScratchFolder scratch;
  write_text(scratch / "my.docs" / "a.txt", "x");
  // Declared outside the block so that the path can still be checked after the prepared input is
  // gone.
  std::filesystem::path archive_path;
  {
    auto prepared = prepare_send_input(scratch / "my.docs/", std::nullopt);
    ASSERT_TRUE(prepared) << prepared.error().message();
    // The trailing slash leaves the path's last component empty, yet the folder's name is found.
    // Its dot does not start an extension, so the output is my.docs.tuq and not my.tuq.
    EXPECT_EQ(prepared->name, "my.docs.zip");
    EXPECT_EQ(prepared->default_output, scratch / "my.docs.tuq");
    EXPECT_EQ(prepared->content_type, std::string(core::folder_content_type));
    ASSERT_TRUE(prepared->temp_archive);
    archive_path = prepared->source;
    EXPECT_EQ(archive_path, prepared->temp_archive->path());
    EXPECT_EQ(archive_path.parent_path(), std::filesystem::temp_directory_path());
    EXPECT_TRUE(std::filesystem::exists(archive_path));
  }
  // Leaving the block destroyed the prepared input and its archive with it, so a caller must keep
  // that object until the source has been read.
  EXPECT_FALSE(std::filesystem::exists(archive_path));
}

}  // namespace
}  // namespace tuq::client
