// Unpacking an update package: the tree comes out with its folders, files and
// executable bits; every unsafe or unknown entry, every limit and every
// damaged archive refuses the package.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tuq/shell/updater/package.hpp"
#include "update_fixture.hpp"

namespace tuq::shell::updater {
namespace {

using testing::TarBuilder;
using testing::TempFolder;
namespace fs = std::filesystem;

TEST(UnpackPackage, WritesTheTreeWithItsModes) {
  TempFolder folder;
  // "./" names the target folder itself and has to be accepted. The name of 99 characters is the
  // longest that still leaves a terminating zero in the header's 100-byte name field.
  const auto package = TarBuilder()
                           .folder("./")
                           .folder("bin/")
                           .file("bin/tuq-desktop", "program", 0750)
                           .file("share/doc/readme", "text", 0600)  // its folders are not listed
                           .file(std::string(99, 'n'), "long name")
                           .tar_gz();
  ASSERT_TRUE(unpack_package(package, folder.path()));
  EXPECT_EQ(testing::read_text(folder / "bin/tuq-desktop"), "program");
  EXPECT_EQ(testing::read_text(folder / "share/doc/readme"), "text");
  EXPECT_EQ(testing::read_text(folder / std::string(99, 'n')), "long name");
  struct stat program{}, readme{}, share{};
  ASSERT_EQ(::stat((folder / "bin/tuq-desktop").c_str(), &program), 0);
  ASSERT_EQ(::stat((folder / "share/doc/readme").c_str(), &readme), 0);
  ASSERT_EQ(::stat((folder / "share").c_str(), &share), 0);
  // Modes are normalised, not copied: 0750 comes out as 0755 and 0600 as 0644, so only executable
  // or not survives. The mask 07777 drops the file type but keeps the setuid, setgid and sticky
  // bits, so a stray one would fail the comparison.
  EXPECT_EQ(program.st_mode & 07777, 0755u);
  EXPECT_EQ(readme.st_mode & 07777, 0644u);
  EXPECT_TRUE(S_ISDIR(share.st_mode));
}

// Archives as the tar program writes them: long names as GNU entries or as
// pax records, and the archive's padding after its end.
TEST(UnpackPackage, ReadsTheArchivesOfTheTarProgram) {
  // 136 characters, over the 100 bytes of the name field, so each format has to use its own way of
  // storing a long name; ustar splits it at a slash into a prefix and a name.
  const std::string deep = "share/" + std::string(60, 'a') + "/" + std::string(60, 'b') + "/file.txt";
  for (const char* format : {"gnu", "pax", "ustar"}) {
    SCOPED_TRACE(format);
    TempFolder source;
    TempFolder target;
    const std::string content = "deep content";
    testing::write_bytes(source / deep, crypto::Bytes(content.begin(), content.end()));
    testing::write_bytes(source / "bin/tuq-desktop", crypto::Bytes{'x'});
    // Set before tar runs, since tar records the mode it finds and `write_bytes` doesn't make
    // files executable.
    fs::permissions(source / "bin/tuq-desktop", fs::perms(0755));
    // Kept outside `source`, or tar would find its own output among the files it packs.
    const fs::path archive = target / "package.tar.gz";
    ASSERT_TRUE(testing::run(
        {"tar", std::string("--format=") + format, "-czf", archive.string(), "-C", source.path().string(), "."}));
    // A folder beside the archive, so the unpacked tree and the package don't mix.
    fs::create_directory(target / "tree");
    auto unpacked = unpack_package(testing::read_bytes(archive), target / "tree");
    ASSERT_TRUE(unpacked) << unpacked.error().text;
    EXPECT_EQ(testing::read_text(target / "tree" / deep), content);
    // Looks at the owner's executable bit alone; the exact modes are checked in the test above.
    EXPECT_EQ(fs::status(target / "tree/bin/tuq-desktop").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  }
}

TEST(UnpackPackage, RefusesUnsafeEntriesLimitsAndDamage) {
  const crypto::Bytes good = TarBuilder().file("bin/tuq-desktop", "program").tar_gz();
  crypto::Bytes trailing = good;
  // A single zero byte after the gzip stream is already too much, although zero padding inside the
  // stream, after the tar's end, is accepted.
  trailing.push_back(0);
  crypto::Bytes corrupted = good;
  // Flips one bit in the middle of the compressed data. Where that shows up depends on how zlib
  // packed the bytes, so its case expects only the common start of the error texts.
  corrupted[corrupted.size() / 2] ^= 0x40;
  // Each limit is passed by a small margin: a file of 7 bytes against 6, files of 6 and 5 bytes
  // making 11 against 10 though each fits alone, and 4 folders against 3 entries.
  const UnpackLimits small{.max_total_bytes = 10, .max_file_bytes = 6, .max_entries = 3, .max_name_bytes = 4096};

  struct Case {
    const char* name;
    crypto::Bytes package;
    std::string expected;  // the start of the error text
    // Cases that leave this out run under the default limits of `UnpackLimits`, so a refusal there
    // isn't owed to the small ones.
    UnpackLimits limits = {};
  };
  // The hard link's target is a valid entry, so the link itself is what gets refused. For "no end
  // of archive", the first 1024 bytes are one 512-byte header and one block of content, which cuts
  // off the two zero blocks that `tar()` appends; the gzip stream around them is complete.
  const std::vector<Case> cases = {
      {"absolute name", TarBuilder().file("/etc/passwd", "x").tar_gz(),
       "the package holds an unsafe name: /etc/passwd"},
      {"climbing name", TarBuilder().file("bin/../../escape", "x").tar_gz(),
       "the package holds an unsafe name: bin/../../escape"},
      {"symbolic link", TarBuilder().link("bin/tuq-desktop", "/bin/sh").tar_gz(),
       "the package holds an entry that is neither a file nor a folder: bin/tuq-desktop"},
      {"hard link", TarBuilder().file("a", "x").link("b", "a", '1').tar_gz(),
       "the package holds an entry that is neither a file nor a folder: b"},
      {"character device", TarBuilder().special("dev/null", '3').tar_gz(),
       "the package holds an entry that is neither a file nor a folder"},
      {"fifo", TarBuilder().special("fifo", '6').tar_gz(),
       "the package holds an entry that is neither a file nor a folder"},
      {"GNU long link", TarBuilder().special("x", 'K').tar_gz(),
       "the package holds an entry that is neither a file nor a folder"},
      {"one name twice", TarBuilder().file("a", "x").file("a", "y").tar_gz(), "the package names one entry twice"},
      {"file where a folder is needed", TarBuilder().file("bin", "x").file("bin/tuq-desktop", "y").tar_gz(),
       "the package names a file where it needs a folder"},
      {"a file over the file limit", TarBuilder().file("a", "1234567").tar_gz(),
       "the package unpacks to more than the size allowed", small},
      {"files over the total limit", TarBuilder().file("a", "123456").file("b", "12345").tar_gz(),
       "the package unpacks to more than the size allowed", small},
      {"too many entries", TarBuilder().folder("a/").folder("b/").folder("c/").folder("d/").tar_gz(),
       "the package holds too many entries", small},
      {"damaged header", TarBuilder().damaged_file("a").tar_gz(), "the package's archive is malformed"},
      {"not gzip", TarBuilder().file("a", "x").tar(), "the package is not a valid gzip file"},
      {"gzip cut short", crypto::Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2)),
       "the package ends too early"},
      {"gzip damaged", corrupted, "the package"},
      {"bytes after the gzip stream", trailing, "the package holds data after its archive"},
      {"no end of archive", TarBuilder::gzip(crypto::ByteView(TarBuilder().file("a", "x").tar()).first(1024)),
       "the package ends too early"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so files written before one refusal can't disturb the next.
    TempFolder folder;
    auto unpacked = unpack_package(c.package, folder.path(), c.limits);
    // Has to stop the test here, because `error()` below may be read only when unpacking failed.
    ASSERT_FALSE(unpacked);
    EXPECT_TRUE(unpacked.error().text.starts_with(c.expected)) << unpacked.error().text;
    // The climbing name, resolved from the target folder, would land here: `bin/../..` is the
    // folder's parent. An error alone wouldn't show that nothing had been written first.
    EXPECT_FALSE(fs::exists(folder.path().parent_path() / "escape"));
  }
}

}  // namespace
}  // namespace tuq::shell::updater
