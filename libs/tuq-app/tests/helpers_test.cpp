/*
 * Checks the text helpers of the application layer and how the command line of a second start
 * becomes a list of paths, mostly by running rows of input and expected result through one
 * function. A failing row is reported by its input or its name, so a new rule usually needs just a
 * new row. Expected texts are compared exactly, quotes and raw bytes included. The last test opens
 * files on disk, inside a temporary folder of its own.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tuq/app/helpers.hpp"
#include "tuq/app/second_instance.hpp"
#include "temp_folder.hpp"

namespace tuq::app {
namespace {

TEST(Helpers, FileIds) {
  // Surrounding blanks are dropped and the digits come back in lower case, so the same id pasted
  // in two ways compares equal.
  EXPECT_EQ(parse_file_id("  00112233445566778899AABBCCDDEEFF\n"), "00112233445566778899aabbccddeeff");
  // In order: 33 digits, 31 digits, 32 characters with a letter outside hex, 32 characters with a
  // dash among them, and nothing at all.
  for (const char* bad : {"0011223344556677889900aabbccddee0", "0011223344556677889900aabbccdde",
                          "g0112233445566778899aabbccddeeff", "00112233-5566778899aabbccddeeff0", ""}) {
    auto refused = parse_file_id(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), make_other_error("invalid file ID"));
  }
}

TEST(Helpers, CsvCells) {
  // Each cell is quoted, even an empty one, and inner quotes are doubled. A first character of =,
  // +, -, @, tab or carriage return gets an apostrophe before it, because a spreadsheet may take
  // such a cell for a formula. Only the first character decides: " =x" begins with a space and
  // stays as it is.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"=SUM(A1)", "\"'=SUM(A1)\""},
      {"+1", "\"'+1\""},
      {"-1", "\"'-1\""},
      {"@x", "\"'@x\""},
      {"\tx", "\"'\tx\""},
      {"\rx", "\"'\rx\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"'quoted", "\"'quoted\""},
      {" =x", "\" =x\""},
      {"1700000000", "\"1700000000\""},
  };
  for (const auto& [text, cell] : cases) EXPECT_EQ(csv_cell(text), cell) << text;
}

TEST(Helpers, UtcTimes) {
  // Times before 1970 must round down to the day: -1 is day -1 plus 86,399 seconds, so 23:59:59 on
  // the day before, while -86400 is exactly that day's midnight. The year 2000 has a 29 February
  // because it divides by 400.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {-86400, "1969-12-31T00:00:00Z"},
      {951'782'400, "2000-02-29T00:00:00Z"},
      {1'700'000'000, "2023-11-14T22:13:20Z"},
      {253'402'300'799, "9999-12-31T23:59:59Z"},
      {-62'135'596'800, "0001-01-01T00:00:00Z"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(format_utc_time(seconds), text) << seconds;
}

TEST(Helpers, PathFileNames) {
  // Trailing slashes and a final "/." still give the folder's name, but a path ending in ".." has
  // none. The byte ff can't occur in UTF-8, so it becomes the replacement character, written as
  // the three bytes EF BF BD.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/u/report.pdf", "report.pdf"},
      {"/home/u/folder/", "folder"},
      {"/home/u/folder//", "folder"},
      {"/home/u/folder/.", "folder"},
      {"report.pdf", "report.pdf"},
      {"/", ""},
      {"", ""},
      {"/home/..", ""},
      {"/home/u/r\xff.pdf", "r\xEF\xBF\xBD.pdf"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(path_file_name(path), name) << path;
}

TEST(Helpers, RemovingATextFromAList) {
  std::vector<std::string> list = {"a", "B", "a", "b", "a"};
  // All equal entries go, not just the first; "B" and "b" keep their order.
  remove_text_from_list(list, "a");
  EXPECT_EQ(list, (std::vector<std::string>{"B", "b"}));
}

TEST(Helpers, SetupFormTexts) {
  SetupForm form{" https://s ", "\tabc\n", " acme", "id ", true, " /out "};
  const SetupForm trimmed = trim_setup_form(form);
  EXPECT_EQ(trimmed.service_url, "https://s");
  EXPECT_EQ(trimmed.registry_key, "abc");
  EXPECT_EQ(trimmed.org_id, "acme");
  EXPECT_EQ(trimmed.idp_client_id, "id");
  EXPECT_TRUE(trimmed.dev);
  // The folder alone keeps its blanks, since a folder's name may really begin or end with a space.
  EXPECT_EQ(trimmed.default_output_dir, std::filesystem::path(" /out "));
}

// ---- arguments of a second start ----

TEST(SecondInstance, ArgumentsBecomePaths) {
  struct Case {
    const char* name;
    // The program's own path comes first and is skipped even when it looks like a file to open.
    std::vector<std::string> arguments;
    // Relative arguments are joined to this folder; when it is empty they stay relative.
    std::string folder;
    std::vector<std::string> paths;
  };
  // Joining is by text, so "../x/./a.tuq" keeps its dots. Arguments beginning with "-" are dropped
  // as options. A file URI counts in any letter case, with no host or localhost, and its escapes
  // are decoded: "a%2etuq" becomes "a.tuq". One that names another host or decodes to a NUL yields
  // no path, while "100%.tuq" stays as written because no two hex digits follow the percent sign.
  const std::vector<Case> cases = {
      {"nothing after the program", {"/usr/bin/tuq"}, "/work", {}},
      {"no arguments at all", {}, "/work", {}},
      {"options only", {"tuq", "-", "--", "-x", "--flag=a.tuq"}, "/work", {}},
      {"program path skipped", {"/home/a.tuq", "b.tuq"}, "/work", {"/work/b.tuq"}},
      {"relative", {"tuq", "docs/a.tuq"}, "/work", {"/work/docs/a.tuq"}},
      {"folder with a slash", {"tuq", "docs/a.tuq"}, "/", {"/docs/a.tuq"}},
      {"folder ending in a slash", {"tuq", "a.tuq"}, "/work/", {"/work/a.tuq"}},
      {"absolute", {"tuq", "/in/a.tuq"}, "/work", {"/in/a.tuq"}},
      {"no folder", {"tuq", "a.tuq"}, "", {"a.tuq"}},
      {"dots stay", {"tuq", "../x/./a.tuq"}, "/work", {"/work/../x/./a.tuq"}},
      {"backslash is a name character", {"tuq", "in\\a.tuq"}, "/work", {"/work/in\\a.tuq"}},
      {"any extension", {"tuq", "A.TUQ", "b.pdf"}, "/work", {"/work/A.TUQ", "/work/b.pdf"}},
      {"empty argument", {"tuq", ""}, "/work", {"/work/"}},
      {"empty argument, no folder", {"tuq", ""}, "", {""}},
      {"duplicates in order", {"tuq", "b.tuq", "a.tuq", "b.tuq"}, "/w", {"/w/b.tuq", "/w/a.tuq", "/w/b.tuq"}},
      {"another dash is no option", {"tuq", "\xE2\x80\x93x.tuq"}, "/w", {"/w/\xE2\x80\x93x.tuq"}},
      // The shell expanded every "~" it meant; one left is part of a name.
      {"a folder named ~", {"tuq", "~/in/a.tuq", "~"}, "/work", {"/work/~/in/a.tuq", "/work/~"}},
      {"a name beginning with ~", {"tuq", "~bob/a.tuq", "~a.tuq"}, "/work", {"/work/~bob/a.tuq", "/work/~a.tuq"}},
      {"file URI", {"tuq", "file:///home/ann/My%20Files/a.tuq"}, "/work", {"/home/ann/My Files/a.tuq"}},
      {"file URI of localhost", {"tuq", "FILE://localhost/tmp/a%2etuq"}, "/work", {"/tmp/a.tuq"}},
      {"file URI of another host", {"tuq", "file://server/share/a.tuq"}, "/work", {}},
      {"file URI with NUL", {"tuq", "file:///tmp/a%00.tuq"}, "/work", {}},
      {"broken escape kept", {"tuq", "file:///tmp/100%.tuq"}, "/work", {"/tmp/100%.tuq"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    // Compared as text because std::filesystem counts "/work//a.tuq" and "/work/a.tuq" as the same
    // path, which would hide a doubled slash.
    for (const auto& path : paths_from_arguments(c.arguments, c.folder)) got.push_back(path.string());
    EXPECT_EQ(got, c.paths);
  }
}

// A start in a folder that holds files named with a "~" hands over those
// files, whatever the home folder holds.
TEST(SecondInstance, AFileNamedWithATildeIsFoundWhereItIs) {
  testing::TempFolder folder;
  testing::write_text(folder / "~" / "a.tuq", "in a folder named ~");
  testing::write_text(folder / "~b.tuq", "named ~b.tuq");
  const auto paths = paths_from_arguments({"tuq", "~/a.tuq", "~b.tuq"}, folder.path());
  // Must hold before the two paths are indexed below.
  ASSERT_EQ(paths.size(), 2U);
  EXPECT_EQ(testing::read_text(paths[0]), "in a folder named ~");
  EXPECT_EQ(testing::read_text(paths[1]), "named ~b.tuq");
}

}  // namespace
}  // namespace tuq::app
