/*
 * Tests how a local file becomes a view-only package: sorting by extension, the check made
 * beforehand, and the preparation itself, which adds a converted PDF for office files. The fixture
 * gives a test an empty directory and points TUQ_SOFFICE at a converter that does not exist. That
 * variable is shared by the whole process, so a test that needs a conversion calls
 * install_fake_converter first.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tuq/client/view_prepare.hpp"

namespace tuq::client {
namespace {

namespace fs = std::filesystem;

class ViewPreparation : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at once apart. Tests inside one process run in
    // turn and reuse the same path, so it is emptied first.
    root_ = fs::temp_directory_path() / ("tuq-prepare-test-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    // No converter unless a test installs one.
    ::setenv("TUQ_SOFFICE", (root_ / "no-soffice").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TUQ_SOFFICE");
    fs::remove_all(root_);
  }

  fs::path file(const std::string& name, std::string_view text = "content") {
    fs::path path = root_ / name;
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  fs::path sized_file(const std::string& name, std::uintmax_t size) {
    fs::path path = file(name, "");
    // Growing the empty file fills it with zero bytes, so a file one byte over a limit needs no
    // buffer of that size here.
    fs::resize_file(path, size);
    return path;
  }
  // The script remembers the previous argument, so the one after "--outdir" becomes out, and
  // input.pdf is written there whatever the source file held. The new TUQ_SOFFICE value replaces
  // the one from SetUp.
  void install_fake_converter() {
    fs::path script = root_ / "soffice";
    std::ofstream(script) << "#!/bin/sh\nout=\"\"; prev=\"\"\n"
                             "for a; do [ \"$prev\" = \"--outdir\" ] && out=\"$a\"; prev=\"$a\"; done\n"
                             "printf '%%PDF-1.7 converted' > \"$out/input.pdf\"\n";
    fs::permissions(script, fs::perms::owner_all);
    ::setenv("TUQ_SOFFICE", script.c_str(), 1);
  }
  [[nodiscard]] const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

const std::string unsupported(unsupported_view_input_text);
const std::string no_converter(no_office_converter_text);
// Both size texts are spelled out, so a change of wording or of the stated limit fails a test; the
// two constants above follow the library instead.
const std::string too_large_direct = "this file is larger than 100 MB, the limit for view-only files";
const std::string too_large_office = "this file is larger than 256 MB, the limit for view-only files";

// "archive.tar.pdf" counts as pdf, and "pdf.zip" is refused for its zip. ".pdf" is accepted too,
// although std::filesystem sees no extension in such a name.
TEST(ViewInputKinds, ByTheLastExtensionOnly) {
  struct Case {
    std::string name;
    std::optional<ViewInputKind> kind;
  };
  const Case cases[] = {
      {"Photo.JPEG", ViewInputKind::Direct}, {"notes.TXT", ViewInputKind::Direct},
      {"archive.tar.pdf", ViewInputKind::Direct}, {".pdf", ViewInputKind::Direct},
      {"a.webp", ViewInputKind::Direct},     {"Budget.xlsx", ViewInputKind::Office},
      {"letter.RTF", ViewInputKind::Office}, {"deck.odp", ViewInputKind::Office},
      {"README", std::nullopt},              {"name.", std::nullopt},
      {"notes.md", std::nullopt},            {"pdf.zip", std::nullopt},
  };
  for (const Case& c : cases) {
    auto kind = classify_view_input(c.name);
    EXPECT_EQ(kind ? std::optional(*kind) : std::nullopt, c.kind) << c.name;
    if (!kind) {
      EXPECT_EQ(kind.error(), unsupported) << c.name;
    }
  }
  EXPECT_EQ(lowercase_extension("Photo.JPEG"), "jpeg");
  EXPECT_EQ(lowercase_extension("README"), std::nullopt);
  // Only ASCII letters are lowered: the two UTF-8 bytes of É stay as they are while T becomes t.
  EXPECT_EQ(lowercase_extension("x.\xC3\x89T"), "\xC3\x89t");
}

TEST(ViewCheckJson, CompactWithNullReason) {
  EXPECT_EQ(write_view_check(ViewCheck{true, false, std::nullopt}), R"({"ok":true,"office":false,"reason":null})");
  EXPECT_EQ(write_view_check(ViewCheck{false, true, "a \"quoted\" reason"}),
            R"({"ok":false,"office":true,"reason":"a \"quoted\" reason"})");
}

TEST_F(ViewPreparation, CheckAnswers) {
  // The .pdf ending ensures that the refusal comes from its being a folder, not from its
  // extension.
  fs::create_directories(root() / "folder.pdf");
  struct Case {
    const char* what;
    fs::path path;
    ViewCheck answer;
  };
  // The limits are inclusive: a size equal to the limit passes and one byte more is refused.
  // "huge.docx" is refused for its size although no converter is installed either, so size takes
  // precedence.
  const Case cases[] = {
      {"a picture", file("Photo.JPEG"), {true, false, std::nullopt}},
      {"missing", root() / "missing.pdf", {false, false, "this file can't be read"}},
      {"a folder", root() / "folder.pdf", {false, false, std::string(view_input_not_a_file_text)}},
      {"no extension", file("README"), {false, false, unsupported}},
      {"direct at its limit", sized_file("big.pdf", direct_view_input_limit), {true, false, std::nullopt}},
      {"direct over its limit", sized_file("bigger.pdf", direct_view_input_limit + 1),
       {false, false, too_large_direct}},
      {"office over its limit", sized_file("huge.docx", office_view_input_limit + 1),
       {false, true, too_large_office}},
      {"office without converter", file("Budget.xlsx"), {false, true, no_converter}},
      {"a name that is not UTF-8", file("bad\xff.txt"), {true, false, std::nullopt}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_view_only_input(c.path), c.answer) << c.what;
  }
  // Installed only after the loop, because the "office without converter" case needs it absent.
  install_fake_converter();
  EXPECT_EQ(check_view_only_input(sized_file("edge.docx", office_view_input_limit)), (ViewCheck{true, true, {}}));
}

TEST_F(ViewPreparation, PreparationRefusals) {
  // This folder has no extension, yet the expected text is the not-a-file one, so that reason wins
  // over the extension.
  fs::create_directories(root() / "folder");
  struct Case {
    const char* what;
    fs::path path;
    std::string error;
  };
  const Case cases[] = {
      {"a folder", root() / "folder", std::string(view_input_not_a_file_text)},
      {"no extension", file("README"), unsupported},
      {"ends in a dot", file("name."), unsupported},
      {"direct over its limit", sized_file("bigger.png", direct_view_input_limit + 1), too_large_direct},
      {"office over its limit", sized_file("huge.pptx", office_view_input_limit + 1), too_large_office},
      {"office without converter", file("Budget.xlsx"), no_converter},
      {"a name that is not UTF-8", file("bad\xff.txt"), "this file name can't be used"},
  };
  for (const Case& c : cases) {
    auto package = prepare_view_only_input(c.path);
    // Must stop the test on failure, since error() may not be called on a result that holds a
    // package.
    ASSERT_FALSE(package) << c.what;
    EXPECT_EQ(package.error().kind(), ClientErrorKind::ServiceMessage) << c.what;
    EXPECT_EQ(package.error().message(), c.error) << c.what;
  }
  // Kept out of the table because a missing file is reported as Io, not as a ServiceMessage.
  auto missing = prepare_view_only_input(root() / "missing.pdf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ClientErrorKind::Io);
}

TEST_F(ViewPreparation, DirectFilesTravelUnchanged) {
  struct Case {
    std::string name;
    std::string entry;
  };
  const Case cases[] = {{"Photo.JPEG", "display.jpeg"}, {"notes.TXT", "display.txt"},
                        {"archive.tar.pdf", "display.pdf"}, {".pdf", "display.pdf"}};
  for (const Case& c : cases) {
    auto package = prepare_view_only_input(file(c.name, "bytes of " + c.name));
    ASSERT_TRUE(package) << c.name << ": " << package.error().message();
    EXPECT_EQ(package->display_entry, c.entry);
    EXPECT_EQ(std::string(package->display_bytes.begin(), package->display_bytes.end()), "bytes of " + c.name);
    EXPECT_FALSE(package->original) << c.name;
  }
  auto edge = prepare_view_only_input(sized_file("edge.gif", direct_view_input_limit));
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->display_bytes.size(), direct_view_input_limit);
}

TEST_F(ViewPreparation, OfficeFilesAreConvertedAndTravelBeside) {
  install_fake_converter();
  auto package = prepare_view_only_input(file("Budget.xlsx", "the spreadsheet"));
  ASSERT_TRUE(package) << package.error().message();
  EXPECT_EQ(package->display_entry, "display.pdf");
  // These bytes come from the script, where printf turns "%%" into one percent sign; the
  // spreadsheet's own bytes are expected only in original.
  EXPECT_EQ(std::string(package->display_bytes.begin(), package->display_bytes.end()), "%PDF-1.7 converted");
  ASSERT_TRUE(package->original);
  EXPECT_EQ(package->original->name, "Budget.xlsx");
  EXPECT_EQ(std::string(package->original->bytes.begin(), package->original->bytes.end()), "the spreadsheet");
  // What the send seals: the package written and read back whole.
  auto written = write_view_package(*package);
  ASSERT_TRUE(written);
  auto read = read_view_package(*written);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->original->name, "Budget.xlsx");
}

}  // namespace
}  // namespace tuq::client
