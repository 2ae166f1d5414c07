/*
 * Checks the conversion of office files to PDF by running shell scripts in place of LibreOffice,
 * so that success, failure, a hang and stray helper processes can be produced at will. A
 * conversion test writes a script and an input under root_, runs the conversion, then looks at the
 * result, the processes and the temporary folder. The tests share the process environment (TMPDIR,
 * TUQ_SOFFICE), so SetUp and TearDown reset it around each one. Only the last test runs a real
 * LibreOffice, and it skips itself where none is found.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tuq/client/office_convert.hpp"
#include "tuq/client/view_prepare.hpp"
#include "tuq/client/zip_archive.hpp"
#include "scratch_folder.hpp"

namespace tuq::client {
namespace {

namespace fs = std::filesystem;

using testing::read_text;
using testing::write_text;

// Finds the --outdir argument and the last argument (the copy) of a converter call.
constexpr std::string_view script_head = R"(#!/bin/sh
out=""; prev=""; copy=""
for a; do [ "$prev" = "--outdir" ] && out="$a"; prev="$a"; copy="$a"; done
)";

// A folder of its own per test, used as TMPDIR too, so that left-behind
// conversion folders can be seen.
class OfficeConversion : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side apart; tests in one process reuse
    // the name, so whatever an aborted run left is removed first.
    root_ = fs::temp_directory_path() / ("tuq-convert-test-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "tmp");
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    ::unsetenv("TUQ_SOFFICE");
  }
  // TMPDIR must be unset along with the folder: the next SetUp asks temp_directory_path(), which
  // throws when TMPDIR names a folder that no longer exists.
  void TearDown() override {
    ::unsetenv("TMPDIR");
    fs::remove_all(root_);
  }

  // The body runs after script_head, so it can use $out and $copy: called with "--outdir /t/out
  // /t/input.docx", they are /t/out and /t/input.docx. A second call in the same test overwrites
  // the first script.
  fs::path fake_soffice(std::string_view body) {
    fs::path script = root_ / "bin" / "soffice";
    fs::create_directories(script.parent_path());
    write_text(script, std::string(script_head) + std::string(body));
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }

  fs::path document(std::string_view name, std::string_view text = "a document") {
    fs::path path = root_ / name;
    write_text(path, text);
    return path;
  }

  // Looks only at the top level of the test's TMPDIR, where a conversion puts its folder.
  [[nodiscard]] bool conversion_folders_left() const {
    for (const auto& entry : fs::directory_iterator(root_ / "tmp")) {
      if (entry.path().filename().string().starts_with(".tuq-convert-")) return true;
    }
    return false;
  }

  [[nodiscard]] const fs::path& root() const { return root_; }

  // Scripts that hang sleep for 30 or 300 seconds, far beyond both durations, so it is the time
  // limit that ends them and not their own sleep.
  static constexpr ConverterTiming quick{std::chrono::milliseconds(10), std::chrono::milliseconds(700)};

 private:
  fs::path root_;
};

// Folds success into the word "converted", so one comparison covers both outcomes and a mismatch
// prints the actual error.
std::string error_text(const std::expected<crypto::WipingBytes, ClientError>& result) {
  return result ? "converted" : result.error().message();
}

TEST_F(OfficeConversion, FakeConverterOutcomes) {
  struct Case {
    const char* what;
    std::string_view body;
    std::string expected;
  };
  // A conversion counts only with both a zero exit status and an output file: either one alone
  // gives the same error as plain failure.
  const Case cases[] = {
      {"writes a PDF", "printf '%%PDF-1.4 fake' > \"$out/input.pdf\"\n", "converted"},
      {"fails", "exit 3\n", "LibreOffice could not convert this file to PDF"},
      {"ends well without output", "exit 0\n", "LibreOffice could not convert this file to PDF"},
      {"writes a PDF but fails", "printf x > \"$out/input.pdf\"; exit 1\n",
       "LibreOffice could not convert this file to PDF"},
      {"hangs", "sleep 30\n", "LibreOffice took too long to convert the file"},
  };
  fs::path input = document("REPORT.DOCX");
  for (const Case& c : cases) {
    fs::path program = fake_soffice(c.body);
    auto pdf = convert_with_libreoffice(program, input, quick);
    EXPECT_EQ(error_text(pdf), c.expected) << c.what;
    if (pdf) {
      // The script's "%%" is printf's escape for a single percent sign.
      EXPECT_EQ(std::string(pdf->begin(), pdf->end()), "%PDF-1.4 fake");
    }
    EXPECT_FALSE(conversion_folders_left()) << c.what;
  }
  // The same input went through every case, the killed converter included, and still has its first
  // content.
  EXPECT_EQ(read_text(input), "a document");
}

TEST_F(OfficeConversion, ConverterGetsItsArgumentsAndAPrivateCopy) {
  fs::path log = root() / "arguments";
  // Logs one argument per line, then returns the copy's content as the "PDF", which proves that
  // the copy held the input's text.
  fs::path program =
      fake_soffice("for a; do echo \"$a\"; done > " + log.string() + "\ncat \"$copy\" > \"$out/input.pdf\"\n");
  auto pdf = convert_with_libreoffice(program, document("REPORT.DOCX", "the words"), quick);
  ASSERT_TRUE(pdf) << pdf.error().message();
  EXPECT_EQ(std::string(pdf->begin(), pdf->end()), "the words");

  std::string arguments = read_text(log);
  std::string folder = arguments.substr(arguments.find("file://") + 7);
  folder = folder.substr(0, folder.find("/profile"));
  EXPECT_TRUE(fs::path(folder).filename().string().starts_with(".tuq-convert-"));
  // Compares the whole list, order included. The copy is named input.docx, so neither the user's
  // file name nor its upper-case extension reaches the converter.
  EXPECT_EQ(arguments, "--headless\n--norestore\n--nolockcheck\n-env:UserInstallation=file://" + folder +
                           "/profile\n--convert-to\npdf\n--outdir\n" + folder + "/out\n" + folder + "/input.docx\n");
}

bool process_has_ended(pid_t pid) {
  // Signal 0 delivers nothing and only asks whether the process can be signalled.
  if (::kill(pid, 0) != 0) return true;
  // A killed process nobody has reaped yet is a zombie: ended all the same.
  std::string stat;
  std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
  // The state letter follows the program name in parentheses, which may itself contain ")", hence
  // the search from the end. In "123 (sleep) Z 1" the last ")" is at 10 and the state at 12. An
  // unreadable file gives an empty line, which counts as not ended.
  std::size_t close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

// A kill is delivered asynchronously: give a loaded machine (two busy cores,
// under ASan) half a minute.
bool process_is_gone(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!process_has_ended(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

TEST_F(OfficeConversion, TimeLimitStopsEverythingTheConverterStarted) {
  fs::path marker = root() / "helper-pid";
  // The helper's pid is written before the script hangs, so it can be read after the kill.
  // Stopping the shell alone would leave the helper asleep.
  fs::path program = fake_soffice("sleep 300 &\necho $! > " + marker.string() + "\nsleep 300\n");
  auto pdf = convert_with_libreoffice(program, document("slides.odp"), quick);
  EXPECT_EQ(error_text(pdf), "LibreOffice took too long to convert the file");
  pid_t helper = std::stoi(read_text(marker));
  EXPECT_TRUE(process_is_gone(helper));
  EXPECT_FALSE(conversion_folders_left());
}

TEST_F(OfficeConversion, HelperLeftRunningAfterASuccessIsStoppedToo) {
  fs::path marker = root() / "helper-pid";
  fs::path program =
      fake_soffice("sleep 300 &\necho $! > " + marker.string() + "\nprintf '%%PDF-' > \"$out/input.pdf\"\n");
  auto pdf = convert_with_libreoffice(program, document("sheet.xlsx"), quick);
  EXPECT_EQ(error_text(pdf), "converted");
  // The helper would sleep for 300 seconds and the wait gives up after 30, so it can't pass by the
  // helper ending on its own.
  EXPECT_TRUE(process_is_gone(std::stoi(read_text(marker))));
}

TEST_F(OfficeConversion, ProgramThatCannotStart) {
  auto pdf = convert_with_libreoffice(root() / "no-such-program", document("a.docx"), quick);
  // The system's reason sets a program that never ran apart from one that ran and failed.
  EXPECT_EQ(error_text(pdf), "LibreOffice could not be started: No such file or directory");
  EXPECT_FALSE(conversion_folders_left());
}

TEST_F(OfficeConversion, ConvertedPdfLimitAtItsEdge) {
  fs::path pdf = root() / "out.pdf";
  write_text(pdf, "");
  // Growing an empty file reaches the exact size without writing the content out; the limit itself
  // is still accepted, one byte more is not.
  fs::resize_file(pdf, converted_pdf_limit);
  auto read = read_converted_pdf(pdf);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), converted_pdf_limit);
  fs::resize_file(pdf, converted_pdf_limit + 1);
  EXPECT_EQ(error_text(read_converted_pdf(pdf)),
            "the converted PDF is larger than 100 MB, the limit for view-only files");
}

TEST_F(OfficeConversion, FindingLibreOffice) {
  fs::path program = fake_soffice("exit 0\n");
  // TUQ_SOFFICE decides alone, even when it names nothing.
  ::setenv("TUQ_SOFFICE", program.c_str(), 1);
  EXPECT_EQ(find_soffice(), program);
  ::setenv("TUQ_SOFFICE", (root() / "missing").c_str(), 1);
  EXPECT_EQ(find_soffice(), std::nullopt);
  EXPECT_EQ(choose_office_converter("docx"), std::nullopt);
  ::setenv("TUQ_SOFFICE", "", 1);
  EXPECT_EQ(find_soffice(), std::nullopt);
  ::unsetenv("TUQ_SOFFICE");

  std::string bin = program.parent_path().string();
  // The first folder doesn't exist and is passed over; bin stands before /usr/bin, so an installed
  // soffice can't be found instead.
  EXPECT_EQ(search_path_for("/nonexistent:" + bin + ":/usr/bin"), program);
  // Empty and relative entries would mean the current folder: skipped.
  fs::path saved = fs::current_path();
  // From inside bin, an empty entry or "." would find the script if it were not skipped.
  fs::current_path(program.parent_path());
  EXPECT_EQ(search_path_for(":.:bin"), std::nullopt);
  // Must come before TearDown, which deletes the folder the process would otherwise still be in.
  fs::current_path(saved);
}

TEST(OfficeNames, ExtensionsAndProfileUrl) {
  EXPECT_EQ(office_app_for_extension("odt"), OfficeApp::Word);
  EXPECT_EQ(office_app_for_extension("rtf"), OfficeApp::Word);
  EXPECT_EQ(office_app_for_extension("ods"), OfficeApp::Excel);
  EXPECT_EQ(office_app_for_extension("odp"), OfficeApp::PowerPoint);
  // Matching is case-sensitive; conversion_extension gives the lower-case form that matches.
  EXPECT_EQ(office_app_for_extension("DOCX"), std::nullopt);
  EXPECT_EQ(office_app_for_extension("pdf"), std::nullopt);

  EXPECT_EQ(conversion_extension("/home/u/REPORT.DOCX"), "docx");
  // A leading dot marks a hidden file, not an extension.
  EXPECT_EQ(conversion_extension("/home/u/.docx"), "");
  EXPECT_EQ(conversion_extension("/home/u/README"), "");
  EXPECT_EQ(profile_url("/tmp/A B/.tuq-convert-x/profile"), "file:///tmp/A%20B/.tuq-convert-x/profile");
  EXPECT_EQ(profile_url("C:\\Users\\A B\\profile"), "file:///C:/Users/A%20B/profile");
}

// A Word document as small as LibreOffice will read.
crypto::WipingBytes tiny_docx() {
  auto writer = ZipMemoryWriter::create();
  auto add = [&](std::string_view name, std::string_view text) {
    EXPECT_TRUE(writer->start_entry(name, ZipEntryOptions{}));
    EXPECT_TRUE(writer->write(crypto::as_bytes(text)));
  };
  // The three parts form a chain: the content types say what each part is, the relationships point
  // to word/document.xml, and that holds one paragraph.
  add("[Content_Types].xml",
      R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>)");
  add("_rels/.rels",
      R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>)");
  add("word/document.xml",
      R"(<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>Quarterly figures</w:t></w:r></w:p></w:body></w:document>)");
  return *writer->finish();
}

TEST_F(OfficeConversion, RealLibreOfficeConvertsAWordDocument) {
  // SetUp cleared TUQ_SOFFICE, so this finds only what the machine has installed.
  auto program = find_soffice();
  if (!program) GTEST_SKIP() << "LibreOffice (soffice) is not installed: the real conversion is not tried";
  crypto::WipingBytes docx = tiny_docx();
  fs::path input = root() / "Budget.docx";
  write_text(input, std::string(docx.begin(), docx.end()));

  auto package = prepare_view_only_input(input);
  ASSERT_TRUE(package) << package.error().message();
  EXPECT_EQ(package->display_entry, "display.pdf");
  // Stops here on a short result, since the next line reads five bytes.
  ASSERT_GT(package->display_bytes.size(), 5u);
  EXPECT_EQ(std::string(package->display_bytes.begin(), package->display_bytes.begin() + 5), "%PDF-");
  ASSERT_TRUE(package->original);
  EXPECT_EQ(package->original->name, "Budget.docx");
  // The package carries the Word file byte for byte beside the PDF made from it.
  EXPECT_EQ(package->original->bytes, docx);
  EXPECT_FALSE(conversion_folders_left());
}

}  // namespace
}  // namespace tuq::client
