#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/outside_tools.hpp"
#include "common/running_processes.hpp"
#include "pdf_pages.hpp"
#include "tuq/client/office/office_content.hpp"
#include "tuq/client/view/view_prepare.hpp"
#include "tuq/viewer/view_document.hpp"

namespace tuq::client {
namespace {

namespace fs = std::filesystem;

// A one-page PDF (its cross-reference table left for the parser to rebuild).
constexpr const char* converted_pdf =
    "%%PDF-1.4\\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\\n"
    "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\\n"
    "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >> endobj\\n"
    "trailer << /Root 1 0 R >>\\n%%%%EOF\\n";
// The same PDF as a file holds it.
const std::string one_page_pdf =
    "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
    "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
    "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >> endobj\n"
    "trailer << /Root 1 0 R >>\n%%EOF\n";
// GIF89a, 2 x 1, a global palette of two colours, one image.
const std::string tiny_gif{
    "GIF89a\x02\x00\x01\x00\x80\x00\x00\xff\x00\x00\x00\x00\xff\x2c\x00\x00\x00\x00"
    "\x02\x00\x01\x00\x00\x02\x02\x44\x0a\x00\x3b",
    35};

class ViewPreparation : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tuq-prepare-test-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    // No converter unless a test installs one.
    ::setenv("TUQ_SOFFICE", (root_ / "no-soffice").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TUQ_SOFFICE");
    tuq::testing::stop_processes_mentioning({root_.string() + "/"});
    fs::remove_all(root_);
  }

  fs::path file(const std::string& name, std::string_view text = "content") {
    fs::path path = root_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // A photo written by ImageMagick, its second half but the last bytes gone:
  // its markers are whole, so only decoding its picture data finds the damage.
  fs::path hollow_photo() {
    const fs::path made = root_ / "made.jpg";
    EXPECT_TRUE(tuq::testing::imagemagick_convert(root_, "-size 400x300 plasma:fractal -seed 7 " + made.string()));
    std::ostringstream read;
    read << std::ifstream(made, std::ios::binary).rdbuf();
    const std::string photo = read.str();
    return file("hollow.jpg", photo.substr(0, photo.size() / 2) + photo.substr(photo.size() - 16));
  }
  fs::path sized_file(const std::string& name, std::uintmax_t size) {
    fs::path path = file(name, "");
    fs::resize_file(path, size);
    return path;
  }
  // A stand-in for LibreOffice that writes a one-page PDF the viewer opens.
  void install_fake_converter() {
    fs::path script = root_ / "soffice";
    std::ofstream(script) << "#!/bin/sh\nout=\"\"; prev=\"\"\n"
                             "for a; do [ \"$prev\" = \"--outdir\" ] && out=\"$a\"; prev=\"$a\"; done\n"
                             "printf '"
                          << converted_pdf << "' > \"$out/input.pdf\"\n";
    fs::permissions(script, fs::perms::owner_all);
    ::setenv("TUQ_SOFFICE", script.c_str(), 1);
  }
  // An OOXML package as far as the content check reads it: the local headers
  // of "[Content_Types].xml" and of one part under `part`, stored, then their
  // central directory; the part's data is padded so that the whole file has
  // `total` bytes when that is given.
  fs::path ooxml_file(const std::string& name, std::string_view part, std::uintmax_t total = 0) {
    std::string types = "<Types/>";
    std::string part_name = std::string(part) + "document.xml";
    auto le = [](std::string& out, std::uint64_t value, int bytes) {
      for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    auto local = [&](std::string& out, const std::string& entry, std::uint64_t size) {
      le(out, 0x04034b50, 4);
      le(out, 20, 2);
      le(out, 0, 2);
      le(out, 0, 2);
      le(out, 0, 2);
      le(out, 0x21, 2);
      le(out, 0, 4);
      le(out, size, 4);
      le(out, size, 4);
      le(out, entry.size(), 2);
      le(out, 0, 2);
      out += entry;
    };
    auto central = [&](std::string& out, const std::string& entry, std::uint64_t size, std::uint64_t offset) {
      le(out, 0x02014b50, 4);
      le(out, 20, 2);
      le(out, 20, 2);
      le(out, 0, 2);
      le(out, 0, 2);
      le(out, 0, 2);
      le(out, 0x21, 2);
      le(out, 0, 4);
      le(out, size, 4);
      le(out, size, 4);
      le(out, entry.size(), 2);
      le(out, 0, 2);
      le(out, 0, 2);
      le(out, 0, 2);
      le(out, 0, 2);
      le(out, 0, 4);
      le(out, offset, 4);
      out += entry;
    };
    std::string head;
    local(head, "[Content_Types].xml", types.size());
    head += types;
    const std::uint64_t part_offset = head.size();
    std::string tail;
    central(tail, "[Content_Types].xml", types.size(), 0);
    std::uint64_t fixed = head.size() + 30 + part_name.size() + tail.size() + 46 + part_name.size() + 22;
    std::uint64_t data = total > fixed ? total - fixed : 5;
    local(head, part_name, data);
    central(tail, part_name, data, part_offset);
    std::string end;
    le(end, 0x06054b50, 4);
    le(end, 0, 2);
    le(end, 0, 2);
    le(end, 2, 2);
    le(end, 2, 2);
    le(end, tail.size(), 4);
    le(end, head.size() + data, 4);
    le(end, 0, 2);
    fs::path path = root_ / name;
    {
      std::ofstream out(path, std::ios::binary);
      out << head;
    }
    fs::resize_file(path, head.size() + data);  // the part's data: zeros
    std::ofstream(path, std::ios::binary | std::ios::app) << tail << end;
    return path;
  }
  // A picture whose decoder stops at its first frame, padded after it.
  fs::path padded_gif(const std::string& name, std::uintmax_t size) {
    fs::path path = file(name, tiny_gif);
    fs::resize_file(path, size);
    return path;
  }
  // An Office package written by Python's zipfile, its entries deflated but
  // for an OpenDocument's "mimetype", which leads, stored.
  fs::path python_zip(const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string arguments;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      fs::path content = file(name + ".entry" + std::to_string(i), entries[i].second);
      arguments += " '" + entries[i].first + "' '" + content.string() + "'";
    }
    fs::path path = root_ / name;
    const std::string script =
        "import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
        "    for n, p in zip(sys.argv[2::2], sys.argv[3::2]):\n"
        "        z.write(p, n, zipfile.ZIP_STORED if n == 'mimetype' else zipfile.ZIP_DEFLATED)\n";
    EXPECT_EQ(tuq::testing::run_tool(("python3 -c \"" + script + "\" '" + path.string() + "'" + arguments).c_str()), 0)
        << name;
    return path;
  }
  [[nodiscard]] const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

const std::string unsupported(unsupported_view_input_text);
const std::string no_converter(no_office_converter_text);
const std::string too_large_direct = "this file is larger than 100 MB, the limit for view-only files";
const std::string too_large_office = "this file is larger than 256 MB, the limit for view-only files";

TEST(ViewInputKinds, ByTheLastExtensionOnly) {
  struct Case {
    std::string name;
    std::optional<ViewInputKind> kind;
  };
  const Case cases[] = {
      {"Photo.JPEG", ViewInputKind::Direct},
      {"notes.TXT", ViewInputKind::Direct},
      {"archive.tar.pdf", ViewInputKind::Direct},
      {".pdf", ViewInputKind::Direct},
      {"a.webp", ViewInputKind::Direct},
      {"Budget.xlsx", ViewInputKind::Office},
      {"letter.RTF", ViewInputKind::Office},
      {"deck.odp", ViewInputKind::Office},
      {"README", std::nullopt},
      {"name.", std::nullopt},
      {"notes.md", std::nullopt},
      {"pdf.zip", std::nullopt},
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
  EXPECT_EQ(lowercase_extension("x.\xC3\x89T"), "\xC3\x89t");
}

TEST(ViewCheckJson, CompactWithNullReason) {
  EXPECT_EQ(write_view_check(ViewCheck{true, false, std::nullopt}), R"({"ok":true,"office":false,"reason":null})");
  EXPECT_EQ(write_view_check(ViewCheck{false, true, "a \"quoted\" reason"}),
            R"({"ok":false,"office":true,"reason":"a \"quoted\" reason"})");
}

TEST_F(ViewPreparation, CheckAnswers) {
  fs::create_directories(root() / "folder.pdf");
  struct Case {
    const char* what;
    fs::path path;
    ViewCheck answer;
  };
  const Case cases[] = {
      {"a picture", file("Photo.JPEG", tiny_gif), {true, false, std::nullopt}},
      {"missing", root() / "missing.pdf", {false, false, "this file can't be read"}},
      {"a folder", root() / "folder.pdf", {false, false, std::string(view_input_not_a_file_text)}},
      {"no extension", file("README"), {false, false, unsupported}},
      {"direct at its limit", padded_gif("big.gif", direct_view_input_limit), {true, false, std::nullopt}},
      {"direct over its limit",
       sized_file("bigger.pdf", direct_view_input_limit + 1),
       {false, false, too_large_direct}},
      {"office over its limit", sized_file("huge.docx", office_view_input_limit + 1), {false, true, too_large_office}},
      {"office without converter", file("Budget.xlsx"), {false, true, no_converter}},
      {"a name that is not UTF-8", file("bad\xff.txt"), {true, false, std::nullopt}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_view_only_input(c.path), c.answer) << c.what;
  }
  install_fake_converter();
  EXPECT_EQ(check_view_only_input(ooxml_file("edge.docx", "word/", office_view_input_limit)),
            (ViewCheck{true, true, {}}));
  // Judged by its bytes before any conversion: a text file renamed, or the
  // package of another kind.
  EXPECT_EQ(check_view_only_input(file("renamed.docx", "just some text")),
            (ViewCheck{false, true,
                       "this file isn't the Word document its name (.docx) says, so it can't be converted to PDF"}));
  EXPECT_EQ(check_view_only_input(ooxml_file("sheet.docx", "xl/")),
            (ViewCheck{false, true,
                       "this file isn't the Word document its name (.docx) says, so it can't be converted to PDF"}));
  EXPECT_EQ(check_view_only_input(file("old.xls", "just some text")),
            (ViewCheck{false, true,
                       "this file isn't the Excel workbook its name (.xls) says, so it can't be converted to PDF"}));
  // What Word and Excel save under these names besides their own format goes
  // to the converter, which has the last word.
  for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
           {"rtf.xls", "{\\rtf1 a workbook saved as RTF}"},
           {"rtf.doc", "{\\rtf1 a letter}"},
           {"page.xls", "\xEF\xBB\xBF <html><body><table></table></body></html>"},
           {"sheet.xls", "<?xml version=\"1.0\"?><Workbook/>"},
           {"page.doc", "\r\n<!DOCTYPE html><html></html>"}}) {
    EXPECT_EQ(check_view_only_input(file(name, content)), (ViewCheck{true, true, {}})) << name;
  }
  EXPECT_EQ(
      check_view_only_input(file("page.ppt", "<html></html>")),
      (ViewCheck{false, true,
                 "this file isn't the PowerPoint presentation its name (.ppt) says, so it can't be converted to PDF"}));
}

// What the send refuses of a file it sends as it is, the check refuses
// first, with the same text.
TEST_F(ViewPreparation, CheckRefusesWhatTheSendRefuses) {
  struct Case {
    const char* what;
    fs::path path;
    std::string reason;
  };
  const Case cases[] = {
      {"an empty PDF", file("empty.pdf", ""), "this file can't be shown: not a PDF"},
      {"a text named .pdf", file("notes.pdf", "just some text"), "this file can't be shown: not a PDF"},
      {"a PDF without pages", file("none.pdf", pdf_of_pages(0, "0 0 612 792")),
       "this file can't be shown: the PDF has no pages"},
      {"a PDF of 2,001 pages", file("long.pdf", pdf_of_pages(2001, "0 0 612 792")),
       "this file is too large to show (pages)"},
      {"a page under a point wide", file("thin.pdf", pdf_of_pages(1, "0 0 0.5 800")),
       "this file can't be shown: unusable page size"},
      {"a page too long for any width", file("ribbon.pdf", pdf_of_pages(1, "0 0 1 20000")),
       "this file is too large to show (page size)"},
      {"an empty picture", file("empty.png", ""), "this file can't be shown: not an image"},
      {"a PDF named .png", file("page.png", one_page_pdf),
       "this file can't be shown: only PNG, JPEG, GIF and WebP images can be shown"},
      {"a picture cut short", file("cut.gif", tiny_gif.substr(0, 20)), "this file can't be shown: damaged image"},
      {"a photo whose middle is missing", hollow_photo(), "this file can't be shown: damaged image"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_view_only_input(c.path), (ViewCheck{false, false, c.reason})) << c.what;
    auto package = prepare_view_only_input(c.path);
    ASSERT_FALSE(package) << c.what;
    EXPECT_EQ(package.error().message(), c.reason) << c.what;
  }
}

// A name the manifest can't hold is refused by the check and the send alike
// before the file is read or converted; the names are made by Python.
TEST_F(ViewPreparation, ANameWithACharacterThatHidesIsRefusedBeforeAnyConversion) {
  if (!tuq::testing::have_tool("python3")) GTEST_SKIP() << "python3 is not installed";
  const fs::path folder = file("plain.txt").parent_path();
  ASSERT_TRUE(tuq::testing::run_quietly("cd " + tuq::testing::shell_quoted(folder) +
                                        " && python3 -c \"open('Invoice\\u200b 2026.docx', 'w').write('x')\n"
                                        "open('scan.png\\u2009', 'w').write('x')\""));
  struct Case {
    std::string name;
    std::string reason;
  };
  const Case cases[] = {
      {"Invoice\u200b 2026.docx",
       "\"Invoice<U+200B> 2026.docx\" can't be sent: its name holds an invisible character (U+200B, zero-width space) "
       "after \"Invoice\": rename the file and choose it again"},
      {"scan.png\u2009",
       "\"scan.png\u2009\" can't be sent: its name ends with an invisible character (U+2009, thin space): rename the "
       "file and choose it again"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_view_only_input(folder / c.name), (ViewCheck{false, false, c.reason})) << c.name;
    auto package = prepare_view_only_input(folder / c.name);
    ASSERT_FALSE(package) << c.name;
    EXPECT_EQ(package.error().message(), c.reason) << c.name;
  }
}

// The copy of an Office file travels under its name, so every rule the
// package puts on that name is kept where the file is chosen, in words that
// name the character, before any converter is looked for; a picture or PDF,
// which travels without its name, is not refused for it.
TEST_F(ViewPreparation, AnOfficeNameThePackageCantHoldIsRefusedWhereTheFileIsChosen) {
  const auto view_only = [](const std::string& name, const std::string& fault) {
    return "\"" + name + "\" can't be sent view-only: its name holds " + fault +
           ": rename the file and choose it again";
  };
  struct Case {
    std::string name;
    std::optional<std::string> reason;  // nothing: accepted as far as the name goes
    bool office = true;
  };
  const std::vector<Case> cases = {
      {"Why?.docx", view_only("Why?.docx", "the character \"?\" (U+003F) after \"Why\"")},
      {"say \"no\".xlsx", view_only("say \"no\".xlsx", "the character \"\"\" (U+0022) after \"say \"")},
      {"a<b.pptx", view_only("a<b.pptx", "the character \"<\" (U+003C) after \"a\"")},
      {"a>b.odt", view_only("a>b.odt", "the character \">\" (U+003E) after \"a\"")},
      {"this|that.ods", view_only("this|that.ods", "the character \"|\" (U+007C) after \"this\"")},
      {"*.odp", view_only("*.odp", "the character \"*\" (U+002A) at its start")},
      // What no protected file's name may hold is refused so for every send.
      {"ratio 1:2.doc",
       "\"ratio 1:2.doc\" can't be sent: its name holds the character \":\" (U+003A) after \"ratio 1\": rename the "
       "file and choose it again",
       false},
      {"Why?.pdf", std::nullopt, false},
      {"plain name.docx", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = file(c.name, "x");
    const ViewCheck check = check_view_only_input(path);
    if (!c.reason) {
      EXPECT_FALSE(check.reason && check.reason->find("its name") != std::string::npos) << *check.reason;
      continue;
    }
    EXPECT_EQ(check, (ViewCheck{false, c.office, *c.reason}));
    auto package = prepare_view_only_input(path);
    ASSERT_FALSE(package);
    EXPECT_EQ(package.error().message(), *c.reason);
  }
}

// A drawing of `strokes` thin lines in random directions over a Letter
// page, as a map or a CAD export draws.
std::string dense_drawing(int strokes) {
  std::string content = "0.1 w\n";
  std::uint32_t state = 2463534242U;
  auto next = [&state](std::uint32_t range) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return std::to_string(state % range);
  };
  for (int i = 0; i < strokes; ++i)
    content += next(612) + " " + next(792) + " m " + next(612) + " " + next(792) + " l S\n";
  return content;
}

std::string file_bytes(const fs::path& path) {
  std::ostringstream read;
  read << std::ifstream(path, std::ios::binary).rdbuf();
  return read.str();
}

// The pages of `parts`, in order, as one PDF written by qpdf.
bool qpdf_joined(const fs::path& joined, const std::vector<fs::path>& parts) {
  std::string pages;
  for (const fs::path& part : parts) pages += tuq::testing::shell_quoted(part) + " ";
  return tuq::testing::run_quietly("qpdf --empty --pages " + pages + "-- " + tuq::testing::shell_quoted(joined));
}

// The check's answer for a PDF, and the send's own opening of it as the
// recipient's viewer opens it: the same refusal, or none.
void expect_judged(const fs::path& path, const PageDrawBudget& budget, const std::optional<std::string>& reason,
                   std::string_view what) {
  EXPECT_EQ(check_view_only_input(path, budget), (ViewCheck{!reason, false, reason})) << what;
  const std::string bytes = file_bytes(path);
  ViewPackage package;
  package.display_entry = "display.pdf";
  package.display_bytes = crypto::WipingBytes(bytes.begin(), bytes.end());
  auto opened = open_as_viewer(package, budget);
  EXPECT_EQ(opened ? std::nullopt : std::optional(opened.error().message()), reason) << what;
}

std::chrono::nanoseconds thread_processor_time() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds{now.tv_sec} + std::chrono::nanoseconds{now.tv_nsec};
}

// Every PDF page is drawn before the send as a recipient's viewer draws it:
// at the widest width the viewer first asks for, then at each narrower one
// it falls back to, each within the viewer's budget. A page it can't draw at
// any of them, down to the narrowest, is refused by the check and the send's
// own opening alike, naming the page. The budgets are made small here so
// that a dense page written by qpdf needs many of them even at the narrowest
// width; they are processor time, so the answers do not depend on what else
// the computer does. With the viewer's real budget a dense page passes, and
// a page the check's total left no time for is refused as not checked,
// never passed and never as one a viewer could not show.
TEST_F(ViewPreparation, PdfPagesAreJudgedAsTheViewerDrawsThem) {
  if (!tuq::testing::have_tool("qpdf")) GTEST_SKIP() << "qpdf is not installed";
  const fs::path dense = file("dense.pdf", "");
  const fs::path plain = file("plain.pdf", "");
  const fs::path denser = file("denser.pdf", "");
  const fs::path both = file("both.pdf", "");
  const fs::path both_denser = file("both-denser.pdf", "");
  const fs::path third_denser = file("third-denser.pdf", "");
  ASSERT_TRUE(tuq::testing::qpdf_one_page(dense, 612, 792, dense_drawing(2'000)));
  // Twenty times the page above: seconds even at the viewer's narrowest
  // width, whatever build draws it.
  ASSERT_TRUE(tuq::testing::qpdf_one_page(denser, 612, 792, dense_drawing(40'000)));
  ASSERT_TRUE(tuq::testing::qpdf_one_page(plain, 612, 792, "0 0 1 rg 100 100 200 300 re f"));
  ASSERT_TRUE(qpdf_joined(both, {plain, dense}));
  ASSERT_TRUE(qpdf_joined(both_denser, {plain, denser}));
  ASSERT_TRUE(qpdf_joined(third_denser, {plain, plain, denser, plain}));
  using std::chrono::milliseconds;
  const PageDrawBudget small{.page = milliseconds(100), .total = std::nullopt};
  const auto too_slow = [](int page) {
    return "page " + std::to_string(page) +
           " takes too long to draw even at 440 px: send it normally, or as a "
           "smaller PDF";
  };
  struct Case {
    const char* what;
    fs::path path;
    PageDrawBudget budget;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"a page no width the viewer asks draws within its budget", denser, small, too_slow(1)},
      {"an ordinary page", plain, small, std::nullopt},
      {"a page no width draws, after an ordinary one", both_denser, small, too_slow(2)},
      {"a page no width draws, third of four", third_denser, small, too_slow(3)},
      // The total is ample for the ordinary page, even under the sanitizers,
      // and far too little for the denser one, which the page's own budget
      // would let run.
      {"a dense page the total left too little for",
       both_denser,
       {.page = milliseconds(60'000), .total = milliseconds(2'000)},
       "this file's pages take too long to check: page 2 was not checked. Send it normally, or as a smaller PDF."},
      {"a dense page within the viewer's own budget", both, {}, std::nullopt},
  };
  for (const Case& c : cases) expect_judged(c.path, c.budget, c.reason, c.what);
}

// A dense page that the viewer's first width on a display scaled to 200 %
// (1,760 pixels) can't draw within its budget, but its next, the first
// width on an unscaled display (880 pixels), can, is one a reader there is
// shown a little less sharp: the check passes it. The budget is found, not
// guessed: the smallest of a series of budgets, each a fifth larger, within
// which the page draws at 880 pixels, and half as much again; the wider
// draw costs about four times the narrower one.
TEST_F(ViewPreparation, APageTheViewerDrawsOnlyNarrowerPasses) {
  if (!tuq::testing::have_tool("qpdf")) GTEST_SKIP() << "qpdf is not installed";
  const fs::path dense = file("strokes.pdf", "");
  ASSERT_TRUE(tuq::testing::qpdf_one_page(dense, 612, 792, dense_drawing(600)));
  const std::string bytes = file_bytes(dense);
  auto document =
      viewer::open_view_document(crypto::WipingBytes(bytes.begin(), bytes.end()), viewer::DocumentKind::Pdf);
  ASSERT_TRUE(document);
  using std::chrono::milliseconds;
  const auto draws_at = [&](std::uint32_t width, milliseconds budget) {
    return viewer::render_document_page(*document, 0, width, {}, nullptr, budget).has_value();
  };
  double found = 5;
  while (!draws_at(880, milliseconds(static_cast<long>(found)))) {
    found *= 1.2;
    ASSERT_LT(found, 60'000) << "the page does not draw at 880 pixels within a minute";
  }
  const milliseconds budget(static_cast<long>(found * 1.5) + 1);
  EXPECT_TRUE(draws_at(880, budget)) << "within " << budget.count() << " ms";
  EXPECT_FALSE(draws_at(1760, budget)) << "within " << budget.count() << " ms";
  expect_judged(dense, {.page = budget, .total = std::nullopt}, std::nullopt, "shown at 880 pixels");
}

// A long scan whose pages each draw in a small part of the budget passes,
// however long all of them take together: the check's total grows with the
// file. A fixed total of three pages' budgets would have refused it, telling
// the pages it did not reach as not checked. The budget is three times what
// one page's check costs here, so that fifty pages cost far more than three
// budgets. Each page checked is told as it is, and the pages before the
// first.
TEST_F(ViewPreparation, ManyCheapPagesPassWhateverTheirSum) {
  if (!tuq::testing::have_tool("img2pdf")) GTEST_SKIP() << "img2pdf is not installed";
  constexpr int pages = 50;
  const fs::path one = tuq::testing::scanned_pdf(root(), "one-scan.pdf", 1, 200);
  const fs::path many = tuq::testing::scanned_pdf(root(), "scans.pdf", pages, 200);
  ASSERT_FALSE(one.empty());
  ASSERT_FALSE(many.empty());
  using std::chrono::milliseconds;
  const auto before = thread_processor_time();
  ASSERT_TRUE(check_view_only_input(one, {.page = milliseconds(60'000), .total = std::nullopt}).ok);
  const auto one_page = std::chrono::ceil<milliseconds>(thread_processor_time() - before);
  const milliseconds budget = 3 * std::max(one_page, milliseconds(1));

  const ViewCheck cut = check_view_only_input(many, {.page = budget, .total = 3 * budget});
  ASSERT_TRUE(cut.reason) << "within " << budget.count() << " ms a page";
  EXPECT_TRUE(cut.reason->starts_with("this file's pages take too long to check: pages ")) << *cut.reason;
  EXPECT_TRUE(cut.reason->ends_with(" to 50 were not checked. Send it normally, or as a smaller PDF.")) << *cut.reason;

  std::vector<std::pair<std::uint32_t, std::uint32_t>> told;
  const PageCheckWatch watch{
      .checked = [&told](std::uint32_t checked, std::uint32_t all) { told.emplace_back(checked, all); },
      .cancel = nullptr};
  EXPECT_EQ(check_view_only_input(many, {.page = budget, .total = std::nullopt}, watch),
            (ViewCheck{true, false, std::nullopt}))
      << "within " << budget.count() << " ms a page";
  ASSERT_EQ(told.size(), std::size_t{pages} + 1);
  for (std::uint32_t page = 0; page <= pages; ++page) EXPECT_EQ(told[page], std::make_pair(page, std::uint32_t{pages}));
}

// Leaving the send screen stops its check: the page being drawn ends, no
// page after it is drawn, and nothing is judged, so that the next check of
// the same file draws its pages again.
TEST_F(ViewPreparation, AStoppedCheckJudgesNothing) {
  if (!tuq::testing::have_tool("qpdf")) GTEST_SKIP() << "qpdf is not installed";
  const fs::path plain = file("plain.pdf", "");
  const fs::path dense = file("dense.pdf", "");
  const fs::path both = file("both.pdf", "");
  ASSERT_TRUE(tuq::testing::qpdf_one_page(plain, 612, 792, "0 0 1 rg 100 100 200 300 re f"));
  ASSERT_TRUE(tuq::testing::qpdf_one_page(dense, 612, 792, dense_drawing(2'000)));
  ASSERT_TRUE(qpdf_joined(both, {plain, dense}));
  const PageDrawBudget budget{.page = std::chrono::milliseconds(60'000), .total = std::nullopt};
  const ViewCheck stopped{false, false, std::string(view_check_stopped_text)};

  // Raised as the first page is told: the dense page's draw, seconds long, is stopped.
  const CancelSignal leaving;
  std::vector<std::uint32_t> told;
  const PageCheckWatch watch{.checked =
                                 [&](std::uint32_t checked, std::uint32_t) {
                                   told.push_back(checked);
                                   if (checked == 1) leaving.cancel();
                                 },
                             .cancel = &leaving};
  EXPECT_EQ(check_view_only_input(both, budget, watch), stopped);
  EXPECT_EQ(told, (std::vector<std::uint32_t>{0, 1}));
  // Raised before the check: no page is drawn.
  told.clear();
  EXPECT_EQ(check_view_only_input(both, budget, watch), stopped);
  EXPECT_TRUE(told.empty());

  EXPECT_EQ(check_view_only_input(both, budget), (ViewCheck{true, false, std::nullopt}));
}

// An Office file that states more pages than the viewer shows is refused
// before it is converted (the stand-in converter would make one page).
TEST_F(ViewPreparation, StatedPageCountsBeforeConversion) {
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  install_fake_converter();
  const std::string types = "<?xml version=\"1.0\"?><Types/>";
  auto app = [](const std::string& element, int count) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Properties xmlns=\"http://schemas.openxmlformats.org/"
           "officeDocument/2006/extended-properties\"><Application>Writer</Application><" +
           element + ">" + std::to_string(count) + "</" + element + "><Words>12</Words></Properties>";
  };
  auto meta = [](int count) {
    return "<?xml version=\"1.0\"?><office:document-meta><office:meta><meta:document-statistic meta:table-count=\"0\" "
           "meta:page-count=\"" +
           std::to_string(count) + "\" meta:word-count=\"12\"/></office:meta></office:document-meta>";
  };
  auto word = [&](const std::string& name, std::optional<int> pages) {
    std::vector<std::pair<std::string, std::string>> entries = {{"[Content_Types].xml", types},
                                                                {"word/document.xml", "<w:document/>"}};
    if (pages) entries.emplace_back("docProps/app.xml", app("Pages", *pages));
    return python_zip(name, entries);
  };
  const std::string too_many = "this file is too large to show (pages)";
  struct Case {
    const char* what;
    fs::path path;
    std::optional<std::string> refusal;
  };
  // A stated count is a hint: the conversion counts, unless the count is far
  // beyond the viewer's 2,000 pages (the fake converter makes one page).
  const Case cases[] = {
      {"a Word document stating 20,001 pages", word("long.docx", 20001), too_many},
      {"a Word document stating 20,000 pages", word("edge.docx", 20000), std::nullopt},
      {"a Word document stating 2,500 pages", word("stale.docx", 2500), std::nullopt},
      {"a Word document stating 2,001 pages", word("over.docx", 2001), std::nullopt},
      {"a Word document of 2,000 pages", word("limit.docx", 2000), std::nullopt},
      {"a Word document that states none", word("plain.docx", std::nullopt), std::nullopt},
      {"a presentation stating 20,001 slides",
       python_zip("long.pptx", {{"[Content_Types].xml", types},
                                {"ppt/presentation.xml", "<p:presentation/>"},
                                {"docProps/app.xml", app("Slides", 20001)}}),
       too_many},
      {"a presentation stating 2,001 slides",
       python_zip("stale.pptx", {{"[Content_Types].xml", types},
                                 {"ppt/presentation.xml", "<p:presentation/>"},
                                 {"docProps/app.xml", app("Slides", 2001)}}),
       std::nullopt},
      {"an OpenDocument text stating 20,001 pages",
       python_zip("long.odt", {{"mimetype", "application/vnd.oasis.opendocument.text"},
                               {"content.xml", "<office:document-content/>"},
                               {"meta.xml", meta(20001)}}),
       too_many},
      {"an OpenDocument text stating 2,001 pages",
       python_zip("stale.odt", {{"mimetype", "application/vnd.oasis.opendocument.text"},
                                {"content.xml", "<office:document-content/>"},
                                {"meta.xml", meta(2001)}}),
       std::nullopt},
      // A workbook's sheets are not its pages: only the conversion knows those.
      {"a workbook",
       python_zip("sheet.xlsx", {{"[Content_Types].xml", types},
                                 {"xl/workbook.xml", "<workbook/>"},
                                 {"docProps/app.xml", app("Pages", 5000)}}),
       std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_view_only_input(c.path), (ViewCheck{!c.refusal, true, c.refusal})) << c.what;
    auto package = prepare_view_only_input(c.path);
    EXPECT_EQ(package ? std::nullopt : std::optional(package.error().message()), c.refusal) << c.what;
  }
}

// An OpenDocument package saved with a password says so in its manifest; it
// is refused before any conversion, by the check and the send alike.
TEST_F(ViewPreparation, EncryptedOpenDocumentsAreRefusedAtOnce) {
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  install_fake_converter();
  auto manifest = [](const std::string& entries) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<manifest:manifest "
           "xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\" manifest:version=\"1.2\">"
           "<manifest:file-entry manifest:full-path=\"/\" manifest:media-type=\"application/"
           "vnd.oasis.opendocument.text\"/>" +
           entries + "</manifest:manifest>";
  };
  const std::string encrypted_entry =
      "<manifest:file-entry manifest:full-path=\"content.xml\" manifest:media-type=\"text/xml\" "
      "manifest:size=\"2048\"><manifest:encryption-data manifest:checksum-type=\"urn:oasis:names:tc:opendocument:"
      "xmlns:manifest:1.0#sha256-1k\" manifest:checksum=\"AAAA\"><manifest:algorithm manifest:algorithm-name=\""
      "http://www.w3.org/2001/04/xmlenc#aes256-cbc\" manifest:initialisation-vector=\"AAAA\"/>"
      "</manifest:encryption-data></manifest:file-entry>";
  const std::string plain_entry =
      "<manifest:file-entry manifest:full-path=\"content.xml\" manifest:media-type=\"text/xml\"/>";
  auto package = [&](const std::string& name, const std::string& kind, const std::string& manifest_text) {
    return python_zip(name, {{"mimetype", "application/vnd.oasis.opendocument." + kind},
                             {"META-INF/manifest.xml", manifest_text},
                             {"content.xml", "encrypted bytes stand here"}});
  };
  const std::string locked(password_protected_text);
  struct Case {
    const char* what;
    fs::path path;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"a text", package("locked.odt", "text", manifest(encrypted_entry)), locked},
      {"a spreadsheet", package("locked.ods", "spreadsheet", manifest(encrypted_entry)), locked},
      {"a presentation", package("locked.odp", "presentation", manifest(encrypted_entry)), locked},
      {"another prefix for the namespace",
       package("prefixed.odt", "text",
               "<m:manifest xmlns:m=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\"><m:file-entry "
               "m:full-path=\"content.xml\"><m:encryption-data/></m:file-entry></m:manifest>"),
       locked},
      {"no encryption", package("open.odt", "text", manifest(plain_entry)), std::nullopt},
      {"the words only as a name",
       package("named.ods", "spreadsheet",
               manifest("<manifest:file-entry manifest:full-path=\"encryption-data\" manifest:media-type=\"\"/>"
                        "<manifest:file-entry manifest:full-path=\"x\"><manifest:encryption-datum/>"
                        "</manifest:file-entry>")),
       std::nullopt},
      {"no manifest",
       python_zip("bare.odp", {{"mimetype", "application/vnd.oasis.opendocument.presentation"},
                               {"content.xml", "<office:document-content/>"}}),
       std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_view_only_input(c.path), (ViewCheck{!c.refusal, true, c.refusal})) << c.what;
    auto prepared = prepare_view_only_input(c.path);
    EXPECT_EQ(prepared ? std::nullopt : std::optional(prepared.error().message()), c.refusal) << c.what;
  }
}

TEST_F(ViewPreparation, PreparationRefusals) {
  fs::create_directories(root() / "folder");
  struct Case {
    const char* what;
    fs::path path;
    std::string error;
  };
  const Case cases[] = {
      {"a folder", root() / "folder", std::string(view_input_not_a_file_text)},
      {"no extension", file("README"), unsupported},
      {"ends in a dot", file("name."),
       "\"name.\" can't be sent: its name ends with a dot: rename the file and choose it again"},
      {"direct over its limit", sized_file("bigger.png", direct_view_input_limit + 1), too_large_direct},
      {"office over its limit", sized_file("huge.pptx", office_view_input_limit + 1), too_large_office},
      {"office without converter", file("Budget.xlsx"), no_converter},
      {"a name that is not UTF-8", file("bad\xff.txt"), "this file name can't be used"},
      // What the recipient's viewer would refuse, refused with its text.
      {"an empty PDF", file("empty.pdf", ""), "this file can't be shown: not a PDF"},
      {"a text named .pdf", file("notes.pdf", "just some text"), "this file can't be shown: not a PDF"},
      {"an empty picture", file("empty.png", ""), "this file can't be shown: not an image"},
      {"a PDF named .png", file("page.png", one_page_pdf),
       "this file can't be shown: only PNG, JPEG, GIF and WebP images can be shown"},
      {"a picture cut short", file("cut.gif", tiny_gif.substr(0, 20)), "this file can't be shown: damaged image"},
  };
  for (const Case& c : cases) {
    auto package = prepare_view_only_input(c.path);
    ASSERT_FALSE(package) << c.what;
    EXPECT_EQ(package.error().kind(), ClientErrorKind::ServiceMessage) << c.what;
    EXPECT_EQ(package.error().message(), c.error) << c.what;
  }
  auto missing = prepare_view_only_input(root() / "missing.pdf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ClientErrorKind::Io);
}

TEST_F(ViewPreparation, DirectFilesTravelUnchanged) {
  struct Case {
    std::string name;
    std::string entry;
    std::string bytes;
  };
  // Pictures are known by their content, not their name.
  const Case cases[] = {{"Photo.JPEG", "display.jpeg", tiny_gif},
                        {"notes.TXT", "display.txt", "some notes\n"},
                        {"archive.tar.pdf", "display.pdf", one_page_pdf},
                        {".pdf", "display.pdf", one_page_pdf}};
  for (const Case& c : cases) {
    auto package = prepare_view_only_input(file(c.name, c.bytes));
    ASSERT_TRUE(package) << c.name << ": " << package.error().message();
    EXPECT_EQ(package->display_entry, c.entry);
    EXPECT_EQ(std::string(package->display_bytes.begin(), package->display_bytes.end()), c.bytes);
    EXPECT_FALSE(package->original) << c.name;
  }
  // A GIF's decoder stops at its first picture: padding after it is carried, not read.
  fs::path edge_path = file("edge.gif", tiny_gif);
  fs::resize_file(edge_path, direct_view_input_limit);
  auto edge = prepare_view_only_input(edge_path);
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->display_bytes.size(), direct_view_input_limit);
}

TEST_F(ViewPreparation, OfficeFilesAreConvertedAndTravelBeside) {
  install_fake_converter();
  fs::path budget = ooxml_file("Budget.xlsx", "xl/");
  std::string spreadsheet(static_cast<std::size_t>(fs::file_size(budget)), '\0');
  std::ifstream(budget, std::ios::binary).read(spreadsheet.data(), static_cast<std::streamsize>(spreadsheet.size()));
  auto package = prepare_view_only_input(budget);
  ASSERT_TRUE(package) << package.error().message();
  EXPECT_EQ(package->display_entry, "display.pdf");
  EXPECT_EQ(std::string(package->display_bytes.begin(), package->display_bytes.end()), one_page_pdf);
  ASSERT_TRUE(package->original);
  EXPECT_EQ(package->original->name, "Budget.xlsx");
  EXPECT_EQ(std::string(package->original->bytes.begin(), package->original->bytes.end()), spreadsheet);
  // What the send seals: the package written and read back whole.
  auto written = write_view_package(*package);
  ASSERT_TRUE(written);
  auto read = read_view_package(*written);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->original->name, "Budget.xlsx");
}

}  // namespace
}  // namespace tuq::client
