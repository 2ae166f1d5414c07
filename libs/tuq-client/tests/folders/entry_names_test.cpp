/*
 * Pins down which stored entry names are accepted, where an accepted name lands below a root, and
 * how a refusal reads. Names go through check_entry_name, which gives back no value for a good
 * name and a reason otherwise, then through unsafe_entry_error, whose error text ends with such a
 * reason. Texts are compared whole, so rewording a message means changing these tables. The tests
 * share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "tuq/client/folders/entry_names.hpp"

namespace tuq::client {
namespace {

TEST(CheckEntryName, EachRuleWithItsReason) {
  struct Case {
    // Must hold its own length: the entry built with length 8 has a NUL after "nul", and read as a
    // C string it would end there and be refused as a device name instead.
    std::string name;
    std::optional<std::string_view> reason;
  };
  // 4092 + 4 bytes gives 4096, the longest name accepted; the case that adds "x" makes 4097 and is
  // refused.
  const std::string long_ok = std::string(4092, 'a') + "/b.c";
  std::string accented;
  // Two bytes a turn, so 2000 letters make 4000 bytes, still under the limit.
  for (int i = 0; i < 2000; ++i) accented += "\xC3\xA9";
  const Case cases[] = {
      {"a/b/c.txt", std::nullopt},
      {".profile", std::nullopt},
      {"a/.git/config", std::nullopt},
      {" leading space", std::nullopt},
      {"caf\xC3\xA9/\xE6\x96\x87\xE4\xBB\xB6.txt", std::nullopt},
      {"non\xC2\xA0"
       "breaking",
       std::nullopt},
      {long_ok, std::nullopt},
      {accented, std::nullopt},
      {"COM", std::nullopt},
      {"COMX", std::nullopt},
      {"com10", std::nullopt},
      {"console", std::nullopt},
      {"nul_", std::nullopt},
      {"CON .txt", std::nullopt},
      {"", "empty name"},
      {long_ok + "x", "name too long"},
      {"/etc/passwd", "empty or absolute path component"},
      {"a//b", "empty or absolute path component"},
      {"a/", "empty or absolute path component"},
      {"a/./b", "relative path component"},
      {"../x", "relative path component"},
      {"x/..", "relative path component"},
      {"...", "name ends with a dot or space"},
      {"C:/x", "character not allowed in file names"},
      {"a\\b", "character not allowed in file names"},
      {"tab\there", "character not allowed in file names"},
      {"del\x7F", "character not allowed in file names"},
      {"nel\xC2\x85", "character not allowed in file names"},
      {std::string("nul\0byte", 8), "character not allowed in file names"},
      {"what?", "character not allowed in file names"},
      {"pipe|", "character not allowed in file names"},
      {"dot.", "name ends with a dot or space"},
      {"space ", "name ends with a dot or space"},
      {"nul", "reserved device name"},
      {"Con.txt", "reserved device name"},
      {"dir/prn.doc.bak", "reserved device name"},
      {"COM0", "reserved device name"},
      {"lpt9.x", "reserved device name"},
      {"conin$", "reserved device name"},
      {"CONOUT$.log", "reserved device name"},
      {"Aux.tar.gz", "reserved device name"},
      // The first bad component decides.
      {"x:/..", "character not allowed in file names"},
  };
  for (const Case& c : cases) {
    // Cut to 40 bytes so that a failure on a 4096-byte name stays readable.
    EXPECT_EQ(check_entry_name(c.name), c.reason) << c.name.substr(0, 40);
  }
  // Guards the table itself: if long_ok changed length, its two cases would no longer sit on
  // either side of the limit.
  EXPECT_EQ(long_ok.size(), 4096u);
  EXPECT_EQ(accented.size(), 4000u);
}

TEST(UnsafeEntryError, PlacesAcceptedNamesBelowTheRoot) {
  const std::filesystem::path root = "/out/.tuq-partial-abc123";
  auto file = unsafe_entry_error(root, "a/b/c.txt");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->path, root / "a" / "b" / "c.txt");
  EXPECT_FALSE(file->is_directory);
  auto folder = unsafe_entry_error(root, "a/b/");
  ASSERT_TRUE(folder);
  // The trailing slash only marks a folder and is dropped from the path; "a/b/" and "a/b" would
  // compare unequal as paths.
  EXPECT_EQ(folder->path, root / "a" / "b");
  EXPECT_TRUE(folder->is_directory);
  // Under the name it is created with, in which nothing hides.
  auto hidden = unsafe_entry_error(root, "a\u202eb/c\u200b.txt");
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->name, "a_b/c_.txt");
  EXPECT_EQ(hidden->path, root / "a_b" / "c_.txt");
}

// One trailing slash comes off before the check, so "/" leaves an empty name while "a//" leaves
// "a/", with an empty component. The message still quotes the name as stored, with hidden and
// control characters escaped rather than turned into "_".
TEST(UnsafeEntryError, RefusalsQuoteTheStoredName) {
  struct Case {
    std::string name;
    std::string text;
  };
  const Case cases[] = {
      {"../evil", "folder cannot be extracted safely: unsafe entry \"../evil\": relative path component"},
      {"a//", "folder cannot be extracted safely: unsafe entry \"a//\": empty or absolute path component"},
      {"/", "folder cannot be extracted safely: unsafe entry \"/\": empty name"},
      {"say \"hi\"\\",
       "folder cannot be extracted safely: unsafe entry \"say \\\"hi\\\"\\\\\": character not allowed in file names"},
      {"x\u202e/..", "folder cannot be extracted safely: unsafe entry \"x\\u{202e}/..\": relative path component"},
      {std::string("a\0b\tc\x01", 6),
       "folder cannot be extracted safely: unsafe entry \"a\\0b\\tc\\u{1}\": character not allowed in file names"},
  };
  for (const Case& c : cases) {
    auto result = unsafe_entry_error("/out", c.name);
    // Stops the whole test at the first name accepted, because error() may not be read from a
    // result that holds a value.
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), ClientErrorKind::Artifact);
    EXPECT_EQ(result.error().message(), "artifact rejected: " + c.text);
  }
}

}  // namespace
}  // namespace tuq::client
