/*
 * Tests the conversion of office documents to PDF, first with shell scripts playing the converter,
 * then with the real LibreOffice when it is installed. The fixture gives each test a root folder,
 * points TMPDIR into it and stops leftover processes at the end, so both leaked conversion folders
 * and leaked helpers can be detected. A test writes a script as the soffice program, passes it
 * with a document to the conversion, and judges the PDF bytes or the error text that comes back.
 * Some scripts use the PDF itself as a report of what they could see. The last test serves a
 * linked picture locally and shows that sealed conversions do not fetch it.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "tuq/client/office/office_convert.hpp"
#include "tuq/client/view/view_prepare.hpp"
#include "tuq/client/folders/zip_archive.hpp"
#include "tuq/viewer/view_document.hpp"
#include "common/outside_tools.hpp"
#include "common/running_processes.hpp"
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
    // The root is worked out before TMPDIR is changed, since temp_directory_path() reads that
    // variable. Tests in one process share this name, hence the removal of what an earlier run or
    // test left.
    root_ = fs::temp_directory_path() / ("tuq-convert-test-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    // The folder must exist before TMPDIR names it, or nothing could be created in it.
    fs::create_directories(root_ / "tmp");
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    ::unsetenv("TUQ_SOFFICE");
  }
  void TearDown() override {
    // Processes go first, so that none writes into the tree while it is being removed. The closing
    // slash keeps a root ending in 12 from also matching one ending in 123.
    tuq::testing::stop_processes_mentioning({root_.string() + "/"});
    ::unsetenv("TMPDIR");
    fs::remove_all(root_);
  }

  // Laid out as an installation is, in a folder of its own: a sandbox shows
  // the installation, not the rest of the test's folder.
  fs::path fake_soffice(std::string_view body) {
    // One fixed path for every call: a later script replaces the earlier one, so a loop over cases
    // must write its script just before converting.
    fs::path script = root_ / "office" / "program" / "soffice";
    fs::create_directories(script.parent_path());
    // The head sets $out to the output folder and $copy to the document's copy; the bodies rely on
    // both.
    write_text(script, std::string(script_head) + std::string(body));
    // The script is started as a program, so it needs the execute permission that a newly written
    // file lacks.
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }

  fs::path document(std::string_view name, std::string_view text = "a document") {
    fs::path path = root_ / name;
    write_text(path, text);
    return path;
  }

  [[nodiscard]] bool conversion_folders_left() const {
    // Looks only where TMPDIR points, and only at names with the conversion's prefix, so other
    // temporary files do not count as left behind.
    for (const auto& entry : fs::directory_iterator(root_ / "tmp")) {
      if (entry.path().filename().string().starts_with(".tuq-convert-")) return true;
    }
    return false;
  }

  [[nodiscard]] const fs::path& root() const { return root_; }

  // The second value is the time limit: 700 ms is soon over for a script that sleeps 30 s, yet
  // leaves room for one that ends at once.
  static constexpr ConverterTiming quick{std::chrono::milliseconds(10), std::chrono::milliseconds(700)};
  // For a converter that must not be cut short: the sandbox's own start takes
  // its time on a busy machine.
  static constexpr ConverterTiming patient{std::chrono::milliseconds(10), std::chrono::seconds(120)};

 private:
  fs::path root_;
};

// Gives success a text of its own, so that a table of cases can hold either outcome in one string.
std::string error_text(const std::expected<crypto::WipingBytes, ClientError>& result) {
  return result ? "converted" : result.error().message();
}

TEST_F(OfficeConversion, FakeConverterOutcomes) {
  struct Case {
    const char* what;
    std::string_view body;
    std::string expected;
  };
  const Case cases[] = {
      {"writes a PDF", "printf '%%PDF-1.4 fake' > \"$out/input.pdf\"\n", "converted"},
      {"fails", "exit 3\n", "LibreOffice could not convert this file to PDF"},
      {"ends well without output", "exit 0\n", "LibreOffice could not convert this file to PDF"},
      {"writes a PDF but fails", "printf x > \"$out/input.pdf\"; exit 1\n",
       "LibreOffice could not convert this file to PDF"},
      {"hangs", "sleep 30\n", "LibreOffice took too long to convert the file"},
  };
  // The upper-case extension is deliberate: the scripts write input.pdf, and the next test shows
  // that the copy is named input.docx whatever the case of the original.
  fs::path input = document("REPORT.DOCX");
  for (const Case& c : cases) {
    fs::path program = fake_soffice(c.body);
    auto pdf = convert_with_libreoffice(program, input, quick);
    EXPECT_EQ(error_text(pdf), c.expected) << c.what;
    if (pdf) {
      // The script's printf turns %% into a single %, so these are exactly the bytes it wrote.
      EXPECT_EQ(std::string(pdf->begin(), pdf->end()), "%PDF-1.4 fake");
    }
    // Checked for every outcome, because the folder holds a copy of the document and must go after
    // a failure or a time-out too.
    EXPECT_FALSE(conversion_folders_left()) << c.what;
  }
  // The converter works on a copy, so the person's own file must read as before after all five
  // runs.
  EXPECT_EQ(read_text(input), "a document");
}

// What the converter is given and what it can see, told back through the
// only place it can write to: its output.
TEST_F(OfficeConversion, ConverterGetsItsArgumentsAPrivateCopyAndNothingElse) {
  // Lies in the test's root, outside both the installation folder and the conversion folder, so a
  // whole sandbox has no reason to show it.
  const fs::path outside = root() / "elsewhere.txt";
  write_text(outside, "not the document");
  ::setenv("TUQ_TEST_PERSONAL_VARIABLE", "mine", 1);
  // The script reports in marked sections: its arguments, the copy's text, the outside file or
  // "unreadable", the network interfaces and the environment. The tail skips the two heading lines
  // of /proc/net/dev, so a namespace with loopback alone reports just "lo".
  fs::path program = fake_soffice(
      "{ for a; do echo \"$a\"; done; echo '-- copy'; cat \"$copy\"; echo; echo '-- elsewhere';\n"
      "  cat " +
      outside.string() +
      " 2>/dev/null && echo || echo unreadable; echo '-- networks';\n"
      "  tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d ' '; echo '-- environment'; env | sort; }"
      " > \"$out/input.pdf\"\n");
  struct Case {
    ConversionSeal seal;
    const char* elsewhere;
  };
  // The two seals differ in the file system: the network-only one still lets the converter read
  // the outside file. Arguments, network and environment must come out the same under both.
  for (const Case& c :
       {Case{ConversionSeal::Whole, "unreadable"}, Case{ConversionSeal::NetworkOnly, "not the document"}}) {
    SCOPED_TRACE(c.elsewhere);
    auto pdf = convert_with_libreoffice(program, document("REPORT.DOCX", "the words"), patient, c.seal);
    ASSERT_TRUE(pdf) << pdf.error().message();
    const std::string told(pdf->begin(), pdf->end());
    std::string folder = told.substr(told.find("file://") + 7);
    folder = folder.substr(0, folder.find("/profile"));
    EXPECT_TRUE(fs::path(folder).filename().string().starts_with(".tuq-convert-"));
    // Compared as one exact text, so an argument that is added, dropped or moved fails the test.
    // The document comes last, which the script head depends on to find the copy.
    const std::string arguments = "--headless\n--norestore\n--nolockcheck\n-env:UserInstallation=file://" + folder +
                                  "/profile\n--convert-to\npdf\n--outdir\n" + folder + "/out\n" + folder +
                                  "/input.docx\n";
    EXPECT_EQ(told.substr(0, told.find("-- environment")),
              arguments + "-- copy\nthe words\n-- elsewhere\n" + c.elsewhere + "\n-- networks\nlo\n");
    // Skips the heading itself, 14 characters and a line break, which makes 15.
    const std::string environment = told.substr(told.find("-- environment\n") + 15);
    // Home and temporary folder must lie inside the conversion folder, so that what the converter
    // writes there is removed with it.
    EXPECT_NE(environment.find("HOME=" + folder + "/home\n"), std::string::npos) << environment;
    EXPECT_NE(environment.find("TMPDIR=" + folder + "/tmp\n"), std::string::npos) << environment;
    EXPECT_NE(environment.find("PATH=/usr/bin:/bin\n"), std::string::npos) << environment;
    // The variable is set in this process, so finding it here would mean that the caller's
    // environment was passed on.
    EXPECT_EQ(environment.find("TUQ_TEST_PERSONAL_VARIABLE"), std::string::npos) << environment;
    EXPECT_FALSE(conversion_folders_left());
  }
  ::unsetenv("TUQ_TEST_PERSONAL_VARIABLE");
}

// Whatever the converter leaves running is stopped with it, after a success
// and at the time limit, in the sandbox and without it. The converter's
// helpers have pids of its own namespace: they are found by a command line of
// their own. The converter goes on once its helper runs.
TEST_F(OfficeConversion, EverythingTheConverterStartedIsStopped) {
  // The final dot ends the number, so the name for pid 12 is not found inside the one for pid 123.
  const std::string helper = "tuq-helper-" + std::to_string(::getpid()) + ".";
  // After sh -c, the first word following the script becomes $0 and the next becomes $1. The
  // helper's name therefore shows in its command line, and $1 is the marker file it creates before
  // looping forever. The until loop holds the converter back until that marker exists; otherwise
  // it could finish before there was any helper to stop.
  const std::string start_helper = "sh -c ': > \"$1\"; while :; do sleep 1; done' " + helper +
                                   " \"$out/../helper-running\" &\n"
                                   "until [ -e \"$out/../helper-running\" ]; do sleep 0.01; done\n";
  constexpr std::string_view succeed = "printf '%%PDF-' > \"$out/input.pdf\"\n";
  // Far beyond the 3 s limit, so this body ends only by being stopped.
  constexpr std::string_view hang = "sleep 300\n";
  // Long enough for the sandbox and the helper to start on a busy machine.
  constexpr ConverterTiming limited{std::chrono::milliseconds(10), std::chrono::seconds(3)};
  struct Case {
    const char* what;
    ConversionSeal seal;
    std::string_view body;
    std::string expected;
  };
  const Case cases[] = {
      {"a success in the sandbox", ConversionSeal::Whole, succeed, "converted"},
      {"a success without a network", ConversionSeal::NetworkOnly, succeed, "converted"},
      {"the time limit in the sandbox", ConversionSeal::Whole, hang, "LibreOffice took too long to convert the file"},
      {"the time limit without a network", ConversionSeal::NetworkOnly, hang,
       "LibreOffice took too long to convert the file"},
  };
  // Only a note: the cases run in either situation, and the output then tells what they did not
  // cover.
  if (!find_bwrap()) std::cout << "[  SKIPPED ] bubblewrap is not installed: the sandbox runs without it\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path program = fake_soffice(start_helper + std::string(c.body));
    // The short limit is for the bodies that must reach it; the others get the long one, so that a
    // slow start is not mistaken for a hang.
    auto pdf = convert_with_libreoffice(program, document("sheet.xlsx"), c.body == hang ? limited : patient, c.seal);
    EXPECT_EQ(error_text(pdf), c.expected);
    // Asked right after the conversion returns, and before TearDown stops leftovers itself, which
    // would hide a helper that had survived.
    EXPECT_EQ(tuq::testing::processes_left_mentioning({helper}), std::vector<pid_t>{});
    EXPECT_FALSE(conversion_folders_left());
  }
}

TEST_F(OfficeConversion, ProgramThatCannotStart) {
  // The system's own reason for the failed start must reach the error text, and the conversion
  // folder prepared for it must still be removed.
  auto pdf = convert_with_libreoffice(root() / "no-such-program", document("a.docx"), quick);
  EXPECT_EQ(error_text(pdf), "LibreOffice could not be started: No such file or directory");
  EXPECT_FALSE(conversion_folders_left());
}

TEST_F(OfficeConversion, ConvertedPdfLimitAtItsEdge) {
  fs::path pdf = root() / "out.pdf";
  write_text(pdf, "");
  // Growing an empty file this way fills it with zero bytes without writing them out here. It is
  // no PDF, and the read still succeeds, so only the size decides.
  fs::resize_file(pdf, converted_pdf_limit);
  auto read = read_converted_pdf(pdf);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), converted_pdf_limit);
  // The limit itself is allowed; a single byte more is refused.
  fs::resize_file(pdf, converted_pdf_limit + 1);
  EXPECT_EQ(error_text(read_converted_pdf(pdf)),
            "the converted PDF is larger than 100 MB, the limit for view-only files");
}

TEST_F(OfficeConversion, FindingLibreOffice) {
  fs::path program = fake_soffice("exit 0\n");
  // TUQ_SOFFICE decides alone, even when it names nothing.
  ::setenv("TUQ_SOFFICE", program.c_str(), 1);
  // The override is taken as it stands when it names a program that exists.
  EXPECT_EQ(find_soffice(), program);
  ::setenv("TUQ_SOFFICE", (root() / "missing").c_str(), 1);
  EXPECT_EQ(find_soffice(), std::nullopt);
  // A wrong override is not made good by searching elsewhere, so a docx is left without a
  // converter even on a machine that has LibreOffice installed.
  EXPECT_EQ(choose_office_converter("docx"), std::nullopt);
  ::setenv("TUQ_SOFFICE", "", 1);
  EXPECT_EQ(find_soffice(), std::nullopt);
  ::unsetenv("TUQ_SOFFICE");

  std::string bin = program.parent_path().string();
  // The missing folder is passed over and the first match wins, so a soffice in /usr/bin would not
  // be chosen here.
  EXPECT_EQ(search_path_for("/nonexistent:" + bin + ":/usr/bin"), program);
  // Empty and relative entries would mean the current folder: skipped.
  fs::path saved = fs::current_path();
  // Standing in the program's own folder gives the skipped entries something to find: an empty
  // entry or "." would lead straight to the script.
  fs::current_path(program.parent_path());
  EXPECT_EQ(search_path_for(":.:bin"), std::nullopt);
  // Goes back before TearDown removes the folder the process is standing in.
  fs::current_path(saved);
}

TEST(OfficeNames, ExtensionsAndProfileUrl) {
  EXPECT_EQ(office_app_for_extension("odt"), OfficeApp::Word);
  EXPECT_EQ(office_app_for_extension("rtf"), OfficeApp::Word);
  EXPECT_EQ(office_app_for_extension("ods"), OfficeApp::Excel);
  EXPECT_EQ(office_app_for_extension("odp"), OfficeApp::PowerPoint);
  // The lookup expects lower case and does not fold it; conversion_extension below does, turning
  // "DOCX" into "docx".
  EXPECT_EQ(office_app_for_extension("DOCX"), std::nullopt);
  EXPECT_EQ(office_app_for_extension("pdf"), std::nullopt);

  EXPECT_EQ(conversion_extension("/home/u/REPORT.DOCX"), "docx");
  // A name that is nothing but a dot and letters is a hidden file without an extension.
  EXPECT_EQ(conversion_extension("/home/u/.docx"), "");
  EXPECT_EQ(conversion_extension("/home/u/README"), "");
  EXPECT_EQ(profile_url("/tmp/A B/.tuq-convert-x/profile"), "file:///tmp/A%20B/.tuq-convert-x/profile");
  // Backslashes become slashes, and a drive letter needs one more slash in front, giving three
  // after "file:". The space is escaped as in the line above.
  EXPECT_EQ(profile_url("C:\\Users\\A B\\profile"), "file:///C:/Users/A%20B/profile");
}

// A Word document as small as LibreOffice will read.
crypto::WipingBytes tiny_docx() {
  ZipWriter writer = ZipWriter::in_memory();
  // The writer keeps one entry open at a time here, so each part is started and written in full
  // before the next.
  auto add = [&](std::string_view name, std::string_view text) {
    EXPECT_TRUE(writer.start_entry(name, ZipEntryOptions{}));
    EXPECT_TRUE(writer.write(crypto::as_bytes(text)));
  };
  add("[Content_Types].xml",
      R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>)");
  // The package relationship names word/document.xml as the main part; a reader starts from it, so
  // its target must match the name of the entry added last.
  add("_rels/.rels",
      R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>)");
  add("word/document.xml",
      R"(<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>Quarterly figures</w:t></w:r></w:p></w:body></w:document>)");
  // The archive must be finished before it is taken, because a ZIP file's directory is written at
  // its end.
  EXPECT_TRUE(writer.finish());
  return writer.take_archive();
}

TEST_F(OfficeConversion, RealLibreOfficeConvertsAWordDocument) {
  auto program = find_soffice();
  if (!program) GTEST_SKIP() << "LibreOffice (soffice) is not installed: the real conversion is not tried";
  crypto::WipingBytes docx = tiny_docx();
  fs::path input = root() / "Budget.docx";
  write_text(input, std::string(docx.begin(), docx.end()));

  // Goes through the whole preparation of a view-only file, which finds the converter by itself;
  // the search above only decides whether to skip.
  auto package = prepare_view_only_input(input);
  ASSERT_TRUE(package) << package.error().message();
  EXPECT_EQ(package->display_entry, "display.pdf");
  // Guards the next line, which reads five bytes from the start.
  ASSERT_GT(package->display_bytes.size(), 5u);
  EXPECT_EQ(std::string(package->display_bytes.begin(), package->display_bytes.begin() + 5), "%PDF-");
  ASSERT_TRUE(package->original);
  EXPECT_EQ(package->original->name, "Budget.docx");
  // The original travels beside the PDF byte for byte, so nothing the conversion did may have
  // altered it.
  EXPECT_EQ(package->original->bytes, docx);
  EXPECT_FALSE(conversion_folders_left());
}

// A server on a loopback port that writes down every connection and request
// line it gets and answers each with a picture: what a document's link to
// it would draw. It writes its port and pid once it listens.
constexpr std::string_view picture_server_py = R"(import os, socket, sys
folder = sys.argv[1]
picture = open(os.path.join(folder, "linked.png"), "rb").read()
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(16)
with open(os.path.join(folder, "server.tmp"), "w") as f:
    f.write("%d %d" % (server.getsockname()[1], os.getpid()))
os.rename(os.path.join(folder, "server.tmp"), os.path.join(folder, "server"))
while True:
    connection, _ = server.accept()
    with open(os.path.join(folder, "requests"), "a") as log:
        log.write("connection\n")
    connection.settimeout(10)
    try:
        head = connection.recv(65536).split(b"\r\n")[0].decode("latin-1")
        with open(os.path.join(folder, "requests"), "a") as log:
            log.write(head + "\n")
        connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(picture) + picture)
    except OSError:
        pass
    connection.close()
)";

// Three square pictures of one colour each, and two documents that show the
// first embedded and link the other two: one on the server, one elsewhere on
// this disk (a file: link). A Word document links by an external picture
// relationship, an OpenDocument text by its draw:image's address.
constexpr std::string_view linking_documents_py = R"(import struct, sys, zipfile, zlib
folder, port = sys.argv[1], sys.argv[2]

def png(path, rgb):
    row = b"\0" + bytes(rgb) * 64
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    data = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 64, 64, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(row * 64)) + chunk(b"IEND", b""))
    open(path, "wb").write(data)
    return data

own = png(folder + "/own.png", (0x1F, 0x3F, 0xD0))
png(folder + "/linked.png", (0x13, 0xF7, 0xA9))
png(folder + "/secret.png", (0xE4, 0x13, 0x7B))
served = "http://127.0.0.1:%s/linked.png" % port
secret = "file://" + folder + "/secret.png"

def picture(n, attribute):
    return ('<w:p><w:r><w:drawing><wp:inline><wp:extent cx="1800000" cy="1800000"/><wp:docPr id="%d" name="p%d"/>'
            '<a:graphic><a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/picture"><pic:pic>'
            '<pic:nvPicPr><pic:cNvPr id="%d" name="p%d"/><pic:cNvPicPr/></pic:nvPicPr><pic:blipFill><a:blip %s/>'
            '<a:stretch><a:fillRect/></a:stretch></pic:blipFill><pic:spPr><a:xfrm><a:off x="0" y="0"/>'
            '<a:ext cx="1800000" cy="1800000"/></a:xfrm><a:prstGeom prst="rect"/></pic:spPr></pic:pic></a:graphicData>'
            '</a:graphic></wp:inline></w:drawing></w:r></w:p>') % (n, n, n, n, attribute)

relationship = '<Relationship Id="%s" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="%s"%s/>'
with zipfile.ZipFile(folder + "/linking.docx", "w") as z:
    z.writestr("[Content_Types].xml", '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Default Extension="png" ContentType="image/png"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>')
    z.writestr("_rels/.rels", '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>')
    z.writestr("word/_rels/document.xml.rels", '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
               + relationship % ("rOwn", "media/own.png", "") + relationship % ("rServed", served, ' TargetMode="External"')
               + relationship % ("rSecret", secret, ' TargetMode="External"') + '</Relationships>')
    z.writestr("word/media/own.png", own)
    z.writestr("word/document.xml", '<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture"><w:body><w:p><w:r><w:t>Quarterly figures</w:t></w:r></w:p>'
               + picture(1, 'r:embed="rOwn"') + picture(2, 'r:link="rServed"') + picture(3, 'r:link="rSecret"') + '</w:body></w:document>')

def frame(n, href):
    return ('<text:p><draw:frame draw:name="f%d" text:anchor-type="as-char" svg:width="5cm" svg:height="5cm">'
            '<draw:image xlink:href="%s" xlink:type="simple" xlink:show="embed" xlink:actuate="onLoad"/></draw:frame></text:p>') % (n, href)

with zipfile.ZipFile(folder + "/linking.odt", "w") as z:
    z.writestr(zipfile.ZipInfo("mimetype"), "application/vnd.oasis.opendocument.text")
    z.writestr("META-INF/manifest.xml", '<?xml version="1.0" encoding="UTF-8"?><manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0" manifest:version="1.2"><manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.text"/><manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/><manifest:file-entry manifest:full-path="Pictures/own.png" manifest:media-type="image/png"/></manifest:manifest>')
    z.writestr("Pictures/own.png", own)
    z.writestr("content.xml", '<?xml version="1.0" encoding="UTF-8"?><office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" xmlns:xlink="http://www.w3.org/1999/xlink" office:version="1.2"><office:body><office:text><text:p>Quarterly figures</text:p>'
               + frame(1, "Pictures/own.png") + frame(2, served) + frame(3, secret) + '</office:text></office:body></office:document-content>')
)";

// How many pixels of the page are within 24 of the colour in every channel.
std::size_t pixels_near(const viewer::PageImage& page, std::array<int, 3> colour) {
  std::size_t count = 0;
  // Four bytes make a pixel, of which the first three are compared. The bound is checked as at +
  // 4, so an empty page or an incomplete last pixel is not read past its end.
  for (std::size_t at = 0; at + 4 <= page.pixels.size(); at += 4) {
    bool matches = true;
    // Widened to int so that the difference can be negative. For the blue picture's red channel,
    // 0x1F is 31, so values from 7 to 55 match. The three colours used below lie much further
    // apart than that in some channel, so no pixel counts for two of them.
    for (std::size_t c = 0; c < 3; ++c) matches = matches && std::abs(int{page.pixels[at + c]} - colour[c]) <= 24;
    count += matches ? 1 : 0;
  }
  return count;
}

// The real LibreOffice converts what the document holds and nothing it
// links: no request reaches the server, no linked picture reaches the page,
// the document's own words and picture do; with the whole sandbox and with
// the network namespace alone (where the profile's settings alone keep the
// file: link out).
TEST_F(OfficeConversion, RealLibreOfficeConvertsOnlyWhatTheDocumentHolds) {
  auto program = find_soffice();
  if (!program) GTEST_SKIP() << "LibreOffice (soffice) is not installed: the real conversion is not tried";
  if (!tuq::testing::have_tool("python3")) GTEST_SKIP() << "python3 is not installed";
  const fs::path folder = root() / "linked";
  fs::create_directories(folder);
  write_text(folder / "server.py", picture_server_py);
  write_text(folder / "documents.py", linking_documents_py);
  // The first of two runs. The server reads linked.png when it starts, so the pictures must exist
  // before it, while its port is known only afterwards; 1 merely fills the place of the port.
  ASSERT_TRUE(tuq::testing::run_quietly("python3 " + tuq::testing::shell_quoted(folder / "documents.py") + " " +
                                        tuq::testing::shell_quoted(folder) + " 1"));
  // The trailing & makes the shell return at once, so a result of 0 says nothing about the server.
  // The file it writes when it listens does.
  ASSERT_EQ(std::system(("python3 " + tuq::testing::shell_quoted(folder / "server.py") + " " +
                         tuq::testing::shell_quoted(folder) + " >/dev/null 2>&1 &")
                            .c_str()),
            0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The server writes its file under another name and renames it, so once it is seen here it holds
  // both numbers in full.
  while (!fs::exists(folder / "server") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(folder / "server")) << "the picture server did not start";
  std::istringstream server(read_text(folder / "server"));
  int port = 0;
  pid_t server_pid = 0;
  server >> port >> server_pid;
  // A destructor, because each failing ASSERT leaves the test early and would otherwise leave the
  // server running.
  struct StopServer {
    pid_t pid;
    ~StopServer() { ::kill(pid, SIGKILL); }
  } stop_server{server_pid};
  // The second run writes both documents again with the real port in their links; the pictures
  // come out the same.
  ASSERT_TRUE(tuq::testing::run_quietly("python3 " + tuq::testing::shell_quoted(folder / "documents.py") + " " +
                                        tuq::testing::shell_quoted(folder) + " " + std::to_string(port)));

  // LibreOffice as it runs by itself fetches both links: what this test
  // would see if the conversion were not sealed.
  const std::string profile = "-env:UserInstallation=file://" + (root() / "unsealed-profile").string();
  ASSERT_TRUE(tuq::testing::run_quietly(
      program->string() + " --headless --norestore " + profile + " --convert-to pdf --outdir " +
      tuq::testing::shell_quoted(root() / "unsealed") + " " + tuq::testing::shell_quoted(folder / "linking.odt")));
  // The control for the whole test: if the link is not fetched without a seal, its absence later
  // proves nothing.
  ASSERT_NE(read_text(folder / "requests").find("GET /linked.png"), std::string::npos)
      << "LibreOffice did not fetch the link even unsealed: this test would show nothing";
  // Forgets the unsealed run's requests, so that whatever is recorded from here on comes from the
  // sealed conversions.
  fs::remove(folder / "requests");

  const bool have_mutool = tuq::testing::have_tool("mutool");
  for (ConversionSeal seal : {ConversionSeal::Whole, ConversionSeal::NetworkOnly}) {
    for (const char* name : {"linking.docx", "linking.odt"}) {
      SCOPED_TRACE(std::string(name) + (seal == ConversionSeal::Whole ? " in the sandbox" : " without a network"));
      // Uses the default timing rather than the test's own, as the real program does the work
      // here.
      auto pdf = convert_with_libreoffice(*program, folder / name, ConverterTiming{}, seal);
      ASSERT_TRUE(pdf) << pdf.error().message();
      auto document =
          viewer::open_view_document(crypto::WipingBytes(pdf->begin(), pdf->end()), viewer::DocumentKind::Pdf);
      ASSERT_TRUE(document);
      auto page = viewer::render_document_page(*document, 0, 600, {});
      ASSERT_TRUE(page);
      // This check gives the next two their meaning: a blank page would also show neither of the
      // linked pictures.
      EXPECT_GT(pixels_near(*page, {0x1F, 0x3F, 0xD0}), 500u) << "the document's own picture is missing";
      EXPECT_EQ(pixels_near(*page, {0x13, 0xF7, 0xA9}), 0u) << "the served picture was drawn";
      EXPECT_EQ(pixels_near(*page, {0xE4, 0x13, 0x7B}), 0u) << "the picture from elsewhere on the disk was drawn";
      if (have_mutool) {
        const fs::path written = root() / "converted.pdf";
        write_text(written, std::string(pdf->begin(), pdf->end()));
        const fs::path text = root() / "converted.txt";
        // The page was drawn as pixels above, so the words are checked through a text extraction,
        // where mutool is there to do it.
        ASSERT_TRUE(tuq::testing::run_quietly("mutool draw -q -F txt -o " + tuq::testing::shell_quoted(text) + " " +
                                              tuq::testing::shell_quoted(written) + " 1"));
        EXPECT_NE(read_text(text).find("Quarterly figures"), std::string::npos);
      }
    }
  }
  // The server creates this file again on the first connection, even one that sends no request, so
  // empty text means that nothing connected in any of the four conversions.
  EXPECT_EQ(read_text(folder / "requests"), "") << "requests reached the server";
  EXPECT_FALSE(conversion_folders_left());
}

}  // namespace
}  // namespace tuq::client
