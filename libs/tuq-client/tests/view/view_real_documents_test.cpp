// Documents made at test time by the tools people make them with (LibreOffice,
// ImageMagick, qpdf, img2webp), each with its outcome at preparation and at
// opening alike: what the sender's check lets through, the recipient's viewer
// shows, with its page count and sizes; what it refuses, it refuses with the
// viewer's text. A missing tool skips its rows.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/outside_tools.hpp"
#include "common/running_processes.hpp"
#include "pdf_pages.hpp"
#include "tuq/client/office/office_content.hpp"
#include "tuq/client/view/view_prepare.hpp"
#include "tuq/viewer/view_document.hpp"
#include "tuq/viewer/views.hpp"
#include "zip_entries.hpp"

namespace tuq::client {
namespace {

namespace fs = std::filesystem;

using tuq::testing::have_tool;
using tuq::testing::run_quietly;
using tuq::testing::shell_quoted;

// Reads the file in one go: the string is sized from the file first, then filled in place. A path
// that doesn't exist makes file_size throw, which fails the test there instead of handing back
// empty bytes.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(static_cast<std::size_t>(fs::file_size(path)), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

void write_all(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The JPEG with an EXIF APP1 segment saying `orientation` put after its SOI.
std::string with_orientation(const std::string& jpeg, int orientation) {
  // A little-endian TIFF header (II), then one directory entry: tag 0x0112, orientation, type
  // SHORT, count 1. The length is given because the bytes contain NULs, at which a plain C string
  // would end.
  std::string tiff{"II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0", 18};
  // The value is stored low byte first, so the orientation, 1 to 8 here, fits in this single byte.
  tiff += static_cast<char>(orientation);
  tiff += std::string("\0\0\0\0\0\0", 6);  // rest of the value, next IFD
  std::string body = std::string("Exif\0\0", 6) + tiff;
  std::string segment = "\xFF\xE1";
  // The segment length is big-endian, unlike the TIFF data inside, and counts its own two bytes
  // but not the FF E1 marker. Here the body is 31 bytes, so 33 is written: 0x00, then 0x21.
  segment += static_cast<char>((body.size() + 2) >> 8);
  segment += static_cast<char>((body.size() + 2) & 0xFF);
  // The first two bytes are the SOI marker; the segment goes between them and the rest, so the
  // compressed picture is unchanged. The input must have at least two bytes, or substr throws.
  return jpeg.substr(0, 2) + segment + body + jpeg.substr(2);
}

using Size = std::pair<std::uint32_t, std::uint32_t>;

// Result of one trip through preparation and opening. With no refusal, pages and first_pixel are
// both filled. A refusal at the drawing step still leaves pages filled, so a test that needs a
// picture checks refusal first and only then reads first_pixel.
struct Outcome {
  // A text starting with "recipient: " came from the viewer's side; without that prefix,
  // preparation itself refused.
  std::optional<std::string> refusal;  // the text, or shown
  std::vector<Size> pages;
  std::optional<std::vector<int>> first_pixel;  // RGB at (1, 1) of the page drawn at its own width
};

// Gives each test an empty directory of its own and removes it afterwards. prepare_and_open is
// public and static because expect_refused, a free function, calls it without a fixture object.
class RealDocuments : public ::testing::Test {
 public:
  // Preparation, then the viewer's open of what preparation made.
  static Outcome prepare_and_open(const fs::path& path);

 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's files.
    // Tests within one process reuse the path one after another.
    root_ = fs::temp_directory_path() / ("tuq-real-documents-" + std::to_string(::getpid()));
    // Clears what an earlier process with the same id may have left behind, since copy_file fails
    // on a target that exists.
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::unsetenv("TUQ_SOFFICE");
  }
  // A LibreOffice a failed case left running has its profile in here.
  void TearDown() override {
    // Processes are stopped before the directory goes, so that none is still writing into it
    // during removal. The closing slash keeps process 12 from matching the directory of process
    // 123.
    tuq::testing::stop_processes_mentioning({root_.string() + "/"});
    fs::remove_all(root_);
  }
  // An empty name gives the directory itself, with a trailing separator; some helpers below are
  // passed at("") as their working place.
  [[nodiscard]] fs::path at(const std::string& name) const { return root_ / name; }

 private:
  fs::path root_;
};

// Follows a document from the sender to the first drawn page and stops at the first step that
// refuses. Success means that preparation, opening, measuring and drawing all worked.
Outcome RealDocuments::prepare_and_open(const fs::path& path) {
  Outcome outcome;
  // A refusal here is stored without a prefix. expect_refused compares the bare text, so it passes
  // only when the sender's side refused, not when the document was sent and then failed in the
  // viewer.
  auto package = prepare_view_only_input(path);
  if (!package) {
    outcome.refusal = package.error().message();
    return outcome;
  }
  // The kind comes from the name of the prepared entry and not from the path given, since an
  // office document has been converted by now and its own extension no longer describes the bytes.
  auto kind = viewer::document_kind_for_name(package->display_entry);
  // EXPECT and not ASSERT, because an ASSERT macro returns without a value and can't be used in a
  // function that returns an Outcome.
  EXPECT_TRUE(kind);
  // The viewer is given a copy of the prepared bytes, as it would get them at the recipient.
  auto document = viewer::open_view_document(
      crypto::WipingBytes(package->display_bytes.begin(), package->display_bytes.end()), *kind);
  if (!document) {
    outcome.refusal = "recipient: " + viewer::fmt_viewer_error(document.error());
    return outcome;
  }
  auto pages = viewer::collect_page_sizes(*document);
  if (!pages) {
    outcome.refusal = "recipient: " + viewer::fmt_viewer_error(pages.error());
    return outcome;
  }
  outcome.pages = *pages;
  // Draws the first page at its own width, but at least 64 pixels wide: a 1000-pixel page is drawn
  // at 1000, a 16-pixel one enlarged to 64. For small pictures the pixel read below is therefore
  // from an enlarged page.
  auto page = viewer::render_document_page(*document, 0, std::max<std::uint32_t>((*pages)[0].first, 64), {});
  if (!page) {
    outcome.refusal = "recipient: " + viewer::fmt_viewer_error(page.error());
    return outcome;
  }
  // Skips one full row and one pixel, at four bytes a pixel, to reach (1, 1). For a page 64 wide
  // that is byte 65 * 4 = 260. Only the three colour bytes are kept.
  const std::uint8_t* pixel = page->pixels.data() + (page->width + 1) * 4;
  outcome.first_pixel = std::vector<int>{pixel[0], pixel[1], pixel[2]};
  return outcome;
}

// What the viewer refuses, with its text; the direct kind a recipient opens the same way.
void expect_refused(const fs::path& path, const std::string& text) {
  // First half: the sender must refuse with exactly this text.
  Outcome outcome = RealDocuments::prepare_and_open(path);
  // This ASSERT leaves the helper, not the calling test, so the test goes on with its next
  // document.
  ASSERT_TRUE(outcome.refusal) << path << " was let through";
  EXPECT_EQ(*outcome.refusal, text) << path;
  // Second half, for names the viewer has a document kind for: the same bytes are opened directly,
  // as if preparation had let them through, and must give the same text. Other names end after the
  // first half.
  if (viewer::document_kind_for_name(path.filename().string())) {
    std::string bytes = read_all(path);
    auto kind = viewer::document_kind_for_name(path.filename().string());
    auto document = viewer::open_view_document(crypto::WipingBytes(bytes.begin(), bytes.end()), *kind);
    // Stays empty when both opening and measuring succeed, which then fails the comparison below.
    // No page is drawn here, so a refusal that comes from drawing can't be tested with this
    // helper; LongPages makes its own check for that.
    std::string at_recipient;
    if (!document) {
      at_recipient = viewer::fmt_viewer_error(document.error());
    } else if (auto pages = viewer::collect_page_sizes(*document); !pages) {
      at_recipient = viewer::fmt_viewer_error(pages.error());
    }
    EXPECT_EQ(at_recipient, text) << path << " at the recipient";
  }
}

// Compares the three colour channels one by one; a difference equal to the slack still passes.
// With slack 40, {220, 30, 20} is near {255, 0, 0}, while {214, 0, 0} is not, being 41 off. Both
// vectors must hold three values.
bool near(const std::vector<int>& got, const std::vector<int>& want, int slack) {
  for (std::size_t i = 0; i < 3; ++i) {
    if (std::abs(got[i] - want[i]) > slack) return false;
  }
  return true;
}

TEST_F(RealDocuments, Pictures) {
  if (!have_tool("convert")) GTEST_SKIP() << "ImageMagick's convert is not installed";
  // Red on the left third, blue elsewhere: which way up a picture is shows.
  const fs::path source = at("source.png");
  // The rectangle's corners are inclusive, so columns 0 to 19 are red: 20 of 60.
  ASSERT_TRUE(run_quietly("convert -size 60x30 xc:blue -fill red -draw 'rectangle 0,0 19,29' " + shell_quoted(source)));

  const fs::path cmyk = at("print.jpg");
  // A print-style JPEG with four ink channels. Read as the wrong colours it would not come out
  // red, which is what the pixel check is for.
  ASSERT_TRUE(run_quietly("convert " + shell_quoted(source) + " -colorspace CMYK -quality 95 " + shell_quoted(cmyk)));
  Outcome printed = prepare_and_open(cmyk);
  ASSERT_FALSE(printed.refusal) << *printed.refusal;
  EXPECT_EQ(printed.pages, (std::vector<Size>{{60, 30}}));
  // The slack allows for the conversion to CMYK and back and for JPEG's losses; blue or an
  // inverted red would still be far outside it.
  EXPECT_TRUE(near(*printed.first_pixel, {255, 0, 0}, 40))
      << (*printed.first_pixel)[0] << "," << (*printed.first_pixel)[1] << "," << (*printed.first_pixel)[2];

  // A phone's photo: stored sideways, with EXIF saying "turn right" (6).
  const fs::path plain = at("plain.jpg");
  ASSERT_TRUE(run_quietly("convert " + shell_quoted(source) + " -quality 95 " + shell_quoted(plain)));
  const fs::path phone = at("phone.jpg");
  // The tag is spliced in after ImageMagick has written the JPEG, so the stored picture stays
  // 60x30 and only the tag asks for the turn.
  write_all(phone, with_orientation(read_all(plain), 6));
  Outcome upright = prepare_and_open(phone);
  ASSERT_FALSE(upright.refusal) << *upright.refusal;
  // Width and height are swapped from the stored 60x30: the size reported must be that of the
  // turned picture, not the one in the JPEG's header.
  EXPECT_EQ(upright.pages, (std::vector<Size>{{30, 60}}));
  // Turned right, the red left third becomes the top: (1, 1) is red.
  EXPECT_TRUE(near(*upright.first_pixel, {255, 0, 0}, 40));
  // ImageMagick, told to turn it upright, agrees on the size.
  const fs::path turned = at("turned.png");
  ASSERT_TRUE(run_quietly("convert " + shell_quoted(phone) + " -auto-orient " + shell_quoted(turned)));
  // Here the turn is already in the pixels, so the same size must come out by a second route.
  EXPECT_EQ(prepare_and_open(turned).pages, (std::vector<Size>{{30, 60}}));

  const fs::path cut = at("cut.jpg");
  std::string whole = read_all(plain);
  // Half the file keeps the JPEG's beginning, so it is still recognised as an image and is refused
  // as damaged; the empty file at the end of this test gets "not an image" instead.
  write_all(cut, whole.substr(0, whole.size() / 2));
  expect_refused(cut, "this file can't be shown: damaged image");

  // Wider than ImageMagick's own limit: written by Python's zlib.
  const fs::path huge = at("huge.png");
  // One pixel over the 20,000 limit and two rows high, which keeps the file small. Each row is a
  // filter byte and 3 * 20001 colour bytes. Backslashes are doubled so that Python, not C++, reads
  // the escapes, and the script uses single quotes because the shell argument is in double quotes.
  ASSERT_TRUE(run_quietly(
      "python3 -c \"import zlib,struct,sys\n"
      "def chunk(t,d): return struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d))\n"
      "w,h=20001,2\n"
      "raw=b''.join(b'\\x00'+b'\\xff'*w*3 for _ in range(h))\n"
      "open(sys.argv[1],'wb').write(b'\\x89PNG\\r\\n\\x1a\\n'+chunk(b'IHDR',struct.pack('>IIBBBBB',w,h,8,2,0,0,0))"
      "+chunk(b'IDAT',zlib.compress(raw))+chunk(b'IEND',b''))\" " +
      shell_quoted(huge)));
  expect_refused(huge, "this file is too large to show (image width: 20001 x 2 pixels, wider than 20,000 pixels)");

  const fs::path empty = at("empty.jpg");
  write_all(empty, "");
  expect_refused(empty, "this file can't be shown: not an image");
}

// Every EXIF orientation, turned as ImageMagick's -auto-orient turns it.
TEST_F(RealDocuments, EveryOrientationAsImageMagickTurnsIt) {
  if (!have_tool("convert")) GTEST_SKIP() << "ImageMagick's convert is not installed";
  const fs::path source = at("corners.png");
  // Four corners of four colours on grey: any turn or mirror shows.
  ASSERT_TRUE(
      run_quietly("convert -size 40x24 xc:gray -fill red -draw 'rectangle 0,0 9,5' -fill lime -draw "
                  "'rectangle 30,0 39,5' -fill blue -draw 'rectangle 0,18 9,23' " +
                  shell_quoted(source)));
  const fs::path plain = at("corners.jpg");
  ASSERT_TRUE(run_quietly("convert " + shell_quoted(source) + " -quality 100 " + shell_quoted(plain)));
  // Opens the bytes directly as an image, without preparation, and draws them. A failure at either
  // step gives nullopt, which the ASSERT in the loop reports with its orientation.
  auto page_of = [](const fs::path& path) -> std::optional<viewer::PageImage> {
    std::string bytes = read_all(path);
    auto document =
        viewer::open_view_document(crypto::WipingBytes(bytes.begin(), bytes.end()), viewer::DocumentKind::Image);
    if (!document) return std::nullopt;
    // Both pictures are drawn 64 wide, so they are scaled alike and can be compared byte by byte.
    auto page = viewer::render_document_page(*document, 0, 64, {});
    if (!page) return std::nullopt;
    return std::move(*page);
  };
  // 1 to 8 are all the values EXIF defines. 1 leaves the picture as it is; from 5 on, width and
  // height are swapped, so the 40x24 source becomes 24x40.
  for (int orientation = 1; orientation <= 8; ++orientation) {
    const fs::path tagged = at("tagged-" + std::to_string(orientation) + ".jpg");
    write_all(tagged, with_orientation(read_all(plain), orientation));
    const fs::path turned = at("turned-" + std::to_string(orientation) + ".png");
    // The expected picture is made from the same tagged file, so ImageMagick reads the same tag
    // the viewer does, and its PNG holds the turned pixels.
    ASSERT_TRUE(run_quietly("convert " + shell_quoted(tagged) + " -auto-orient " + shell_quoted(turned)));
    auto ours = page_of(tagged);
    auto theirs = page_of(turned);
    ASSERT_TRUE(ours && theirs) << orientation;
    // The sizes must agree before the loop, which uses one index for both pixel buffers.
    ASSERT_EQ(ours->width, theirs->width) << orientation;
    ASSERT_EQ(ours->height, theirs->height) << orientation;
    std::size_t far = 0;
    for (std::size_t i = 0; i < ours->pixels.size(); ++i) {
      // Counts bytes more than 24 apart, a margin for small differences in decoding and scaling. A
      // wrong turn or mirror moves a whole coloured corner and gives many such bytes.
      far += std::abs(int{ours->pixels[i]} - int{theirs->pixels[i]}) > 24 ? 1 : 0;
    }
    EXPECT_EQ(far, 0u) << "orientation " << orientation;
  }
}

TEST_F(RealDocuments, AnimatedWebP) {
  if (!have_tool("convert") || !have_tool("img2webp")) GTEST_SKIP() << "ImageMagick or img2webp is not installed";
  const fs::path red = at("red.png");
  const fs::path blue = at("blue.png");
  ASSERT_TRUE(run_quietly("convert -size 16x8 xc:red " + shell_quoted(red)));
  ASSERT_TRUE(run_quietly("convert -size 16x8 xc:blue " + shell_quoted(blue)));
  const fs::path animated = at("animated.webp");
  // Lossless, so that the first frame's red can be compared exactly below, without near.
  ASSERT_TRUE(run_quietly("img2webp -loop 0 -lossless " + shell_quoted(red) + " -d 100 " + shell_quoted(blue) + " -o " +
                          shell_quoted(animated)));
  Outcome outcome = prepare_and_open(animated);
  ASSERT_FALSE(outcome.refusal) << *outcome.refusal;
  // Two frames, yet one page: the animation is shown as a single picture.
  EXPECT_EQ(outcome.pages, (std::vector<Size>{{16, 8}}));
  EXPECT_EQ(*outcome.first_pixel, (std::vector<int>{255, 0, 0}));  // the first frame
}

TEST_F(RealDocuments, Pdfs) {
  const fs::path tiny = at("tiny.pdf");
  // A page half a point wide. The document itself is readable; it is the page's size that is
  // refused.
  write_all(tiny, pdf_of_pages(1, "0 0 0.5 800"));
  expect_refused(tiny, "this file can't be shown: unusable page size");

  const fs::path many = at("many.pdf");
  // The pages are of ordinary size, so their number alone is the reason for the refusal.
  write_all(many, pdf_of_pages(2001, "0 0 612 792"));
  expect_refused(many, "this file is too large to show (pages)");

  const fs::path two = at("two.pdf");
  write_all(two, pdf_of_pages(2, "0 0 595.3 841.9"));
  Outcome shown = prepare_and_open(two);
  ASSERT_FALSE(shown.refusal) << *shown.refusal;
  // Fractions of a point are rounded up: 595.3 becomes 596, where rounding to the nearest would
  // give 595.
  EXPECT_EQ(shown.pages, (std::vector<Size>{{596, 842}, {596, 842}}));

  const fs::path empty = at("empty.pdf");
  write_all(empty, "");
  expect_refused(empty, "this file can't be shown: not a PDF");

  const fs::path text = at("letter.pdf");
  // The .pdf name decides which kind of document is tried; the content then has to bear it out.
  write_all(text, "Dear reader, this is not a PDF.\n");
  expect_refused(text, "this file can't be shown: not a PDF");

  // The checks above need no tool and have already run by this point; the skip drops only the
  // encrypted documents.
  if (!have_tool("qpdf")) GTEST_SKIP() << "qpdf is not installed";
  const fs::path locked = at("locked.pdf");
  // The first argument after --encrypt is the password needed to open the document, the second the
  // owner's. The viewer has one text for a damaged PDF and for one it can't open without a
  // password.
  ASSERT_TRUE(run_quietly("qpdf --encrypt secret owner 256 -- " + shell_quoted(two) + " " + shell_quoted(locked)));
  expect_refused(locked, "this file can't be shown: damaged or password-protected PDF");
  // Encrypted for its owner only (opens without a password): shown.
  const fs::path owner_only = at("owner-only.pdf");
  ASSERT_TRUE(run_quietly("qpdf --encrypt '' owner 256 -- " + shell_quoted(two) + " " + shell_quoted(owner_only)));
  EXPECT_EQ(prepare_and_open(owner_only).pages, (std::vector<Size>{{596, 842}, {596, 842}}));
}

// Long pages, made by ImageMagick and qpdf: what the viewer can draw at some
// width it offers is sent; a page too long for even its narrowest width is
// refused with the text the viewer would give for it.
TEST_F(RealDocuments, LongPages) {
  if (!have_tool("convert") || !have_tool("qpdf")) GTEST_SKIP() << "ImageMagick or qpdf is not installed";
  const fs::path screenshot = at("screenshot.png");
  ASSERT_TRUE(tuq::testing::imagemagick_convert(at(""), "-size 1000x20000 xc:white " + shell_quoted(screenshot)));
  const fs::path receipt = at("receipt.pdf");
  // The drawing commands fill a blue rectangle that leaves a margin of 10 points on the 226x2000
  // page.
  ASSERT_TRUE(tuq::testing::qpdf_one_page(receipt, 226, 2000, "0 0 1 rg 10 10 200 1980 re f"));
  EXPECT_EQ(prepare_and_open(screenshot).pages, (std::vector<Size>{{1000, 20000}}));
  EXPECT_EQ(prepare_and_open(receipt).pages, (std::vector<Size>{{226, 2000}}));

  // As high as the accepted screenshot, but one pixel wide. Height grows with the width drawn, so
  // proportion decides: the screenshot is 20 times as high as it is wide, the strip 20,000 times
  // and the ribbon 10,000 times.
  const fs::path strip = at("strip.png");
  ASSERT_TRUE(tuq::testing::imagemagick_convert(at(""), "-size 1x20000 xc:white " + shell_quoted(strip)));
  const fs::path ribbon = at("ribbon.pdf");
  ASSERT_TRUE(tuq::testing::qpdf_one_page(ribbon, 2, 20000, ""));
  const std::string too_long = "this file is too large to show (page size)";
  for (const fs::path& path : {strip, ribbon}) {
    // Called directly instead of through expect_refused, because the viewer's refusal for these
    // pages comes at drawing, a step that helper doesn't take.
    auto package = prepare_view_only_input(path);
    ASSERT_FALSE(package) << path;
    EXPECT_EQ(package.error().message(), too_long) << path;
    // The recipient's viewer, had it been sent: it opens, and no page width draws it.
    std::string bytes = read_all(path);
    auto document = viewer::open_view_document(crypto::WipingBytes(bytes.begin(), bytes.end()),
                                               *viewer::document_kind_for_name(path.filename().string()));
    ASSERT_TRUE(document) << path;
    // If the narrowest width is refused, a wider one, being higher in proportion, can't do better.
    auto page = viewer::render_document_page(*document, 0, viewer::RenderLimits::narrowest, {});
    ASSERT_FALSE(page) << path;
    EXPECT_EQ(viewer::fmt_viewer_error(page.error()), too_long) << path;
  }
}

// Each conversion starts LibreOffice, a few seconds each: one document per
// kind of converter part, plus the refusals that never start it.
TEST_F(RealDocuments, OfficeDocuments) {
  if (!have_tool("soffice")) GTEST_SKIP() << "LibreOffice is not installed";
  const fs::path notes = at("notes.txt");
  write_all(notes, "Quarterly notes\n\nFirst line of the report.\n");
  const fs::path table = at("table.csv");
  write_all(table, "item,count\napples,3\npears,4\n");
  // A profile of its own keeps the conversion apart from a LibreOffice the user may have open and
  // from that user's settings. Lying in the test directory, it also puts that path on the command
  // line, by which TearDown finds a process left behind.
  const std::string profile = "-env:UserInstallation=file://" + (at("profile")).string();
  // LibreOffice keeps the name and changes the extension, so notes.txt gives notes.docx beside it.
  auto convert = [&](const fs::path& input, const std::string& to) {
    return run_quietly("soffice --headless --norestore " + profile + " --convert-to " + to + " --outdir " +
                       shell_quoted(input.parent_path()) + " " + shell_quoted(input));
  };
  ASSERT_TRUE(convert(notes, "docx"));
  ASSERT_TRUE(convert(table, "xlsx"));
  ASSERT_TRUE(convert(notes, "odt"));
  // A presentation from a one-slide flat OpenDocument presentation written here.
  const fs::path slides = at("slides.fodp");
  write_all(slides,
            "<?xml version=\"1.0\"?><office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
            "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
            "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
            "xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\" office:version=\"1.2\" "
            "office:mimetype=\"application/vnd.oasis.opendocument.presentation\"><office:body><office:presentation>"
            "<draw:page draw:name=\"one\"><draw:frame svg:x=\"2cm\" svg:y=\"2cm\" svg:width=\"10cm\" "
            "svg:height=\"3cm\"><draw:text-box><text:p>Slide one</text:p></draw:text-box></draw:frame></draw:page>"
            "</office:presentation></office:body></office:document>");
  ASSERT_TRUE(convert(slides, "pptx"));

  struct Case {
    const char* name;
    std::size_t pages;
  };
  for (const Case& c : {Case{"notes.docx", 1}, Case{"notes.odt", 1}, Case{"table.xlsx", 1}, Case{"slides.pptx", 1}}) {
    // Checked apart from the exit status, so that a conversion that reported success but wrote
    // nothing is named here.
    ASSERT_TRUE(fs::exists(at(c.name))) << c.name;
    Outcome outcome = prepare_and_open(at(c.name));
    ASSERT_FALSE(outcome.refusal) << c.name << ": " << *outcome.refusal;
    ASSERT_EQ(outcome.pages.size(), c.pages) << c.name;
    for (const Size& size : outcome.pages) {
      // Only rules out a degenerate page; the exact size depends on LibreOffice's default paper
      // for each kind.
      EXPECT_GT(size.first, 100u) << c.name;
      EXPECT_GT(size.second, 100u) << c.name;
    }
    // The quick check and the full preparation must agree on the same file.
    EXPECT_TRUE(check_view_only_input(at(c.name)).ok) << c.name;
    // The document's own container, entry by entry, as Python's zipfile reads it.
    const testing::ArchiveEntries from_file = testing::entries_from_file(at(c.name));
    // An empty refusal is checked first, since two readers that refused alike would also compare
    // equal below.
    EXPECT_EQ(from_file.refusal, "") << c.name;
    EXPECT_EQ(testing::entries_from_memory(at(c.name)), from_file) << c.name;
    if (have_tool("python3")) {
      EXPECT_EQ(testing::entries_by_python(at(c.name), at("")), from_file) << c.name;
    }
  }

  // A one-page document whose statistics say 2,500 pages, as one filled from
  // a long document's template keeps them: the conversion counts one.
  const fs::path stale = at("stale.docx");
  // Copies the package entry by entry and changes one: an existing page count is removed before
  // the new one goes in, so that there is just one. Closing the target matters, as that writes the
  // ZIP's directory.
  ASSERT_TRUE(run_quietly(
      "python3 -c \"import re, sys, zipfile\n"
      "source, target = zipfile.ZipFile(sys.argv[1]), zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED)\n"
      "for item in source.infolist():\n"
      "    data = source.read(item)\n"
      "    if item.filename == 'docProps/app.xml':\n"
      "        data = re.sub(rb'<Pages>[0-9]+</Pages>', b'', data).replace(b'</Properties>', b'<Pages>2500</Pages></Properties>')\n"
      "    target.writestr(item, data)\n"
      "target.close()\" " +
      shell_quoted(at("notes.docx")) + " " + shell_quoted(stale)));
  // Makes sure the planted number is really read; without this, the checks below could pass on a
  // file whose statistics were ignored. 2,500 is more than the 2,001 pages refused in the Pdfs
  // test, so trusting the statistics would show.
  EXPECT_EQ(office_stated_page_count(stale, "docx"), 2500u);
  EXPECT_TRUE(check_view_only_input(stale).ok);
  Outcome from_stale = prepare_and_open(stale);
  ASSERT_FALSE(from_stale.refusal) << *from_stale.refusal;
  EXPECT_EQ(from_stale.pages.size(), 1u);

  // Refused before LibreOffice is started, at the check and the preparation alike.
  const fs::path renamed = at("renamed.docx");
  // Plain text under a Word name: LibreOffice could well import the text, but not as what the name
  // says.
  write_all(renamed, read_all(notes));
  const std::string not_word =
      "this file isn't the Word document its name (.docx) says, so it can't be converted to PDF";
  expect_refused(renamed, not_word);
  // The whole ViewCheck is compared, all three values, where the accepted documents above are
  // asked only for ok.
  EXPECT_EQ(check_view_only_input(renamed), (ViewCheck{false, true, not_word}));
  const fs::path sheet_as_slides = at("sheet.pptx");
  // A sound Office package, but of another kind: being a readable container is not enough, its
  // content must fit the extension.
  fs::copy_file(at("table.xlsx"), sheet_as_slides);
  expect_refused(sheet_as_slides,
                 "this file isn't the PowerPoint presentation its name (.pptx) says, so it can't be converted to PDF");
}

// LibreOffice, driven through its own scripting bridge, saves documents
// with a password: for Office Open XML the encrypted compound file, for
// OpenDocument a package whose entries are encrypted, for Word and Excel
// 97-2003 their own encrypted streams. Its arguments: the
// profile, then a source, a target and a filter for each document.
constexpr std::string_view protect_with_password_py = R"(import subprocess, sys, time, uno
from com.sun.star.beans import NamedValue, PropertyValue
from com.sun.star.connection import NoConnectException

def prop(name, value):
    p = PropertyValue()
    p.Name, p.Value = name, value
    return p

profile, jobs = sys.argv[1], sys.argv[2:]
pipe = "tuq-test-%d" % time.time_ns()
office = subprocess.Popen(["soffice", "--headless", "--invisible", "--norestore",
                           "-env:UserInstallation=file://" + profile, "--accept=pipe,name=%s;urp;" % pipe])
local = uno.getComponentContext()
resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
deadline = time.monotonic() + 300
while True:
    try:
        context = resolver.resolve("uno:pipe,name=%s;urp;StarOffice.ComponentContext" % pipe)
        break
    except NoConnectException:
        if time.monotonic() > deadline or office.poll() is not None:
            sys.exit("LibreOffice did not start")
        time.sleep(0.1)
desktop = context.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", context)
for source, target, filter_name in zip(jobs[0::3], jobs[1::3], jobs[2::3]):
    document = desktop.loadComponentFromURL(uno.systemPathToFileUrl(source), "_blank", 0, (prop("Hidden", True),))
    if filter_name in ("writer8", "calc8", "impress8", "MS Word 97", "MS Excel 97", "MS PowerPoint 97"):
        protection = prop("Password", "secret words")
    else:
        protection = prop("EncryptionData", uno.Any("[]com.sun.star.beans.NamedValue",
                          (NamedValue("CryptoType", "Standard"), NamedValue("OOXPassword", "secret words"))))
    document.storeToURL(uno.systemPathToFileUrl(target), (prop("FilterName", filter_name), protection))
    document.close(True)
try:
    desktop.terminate()
except Exception:
    pass
office.wait(timeout=300)
)";

bool have_python_uno() {
  // Two interpreters are tried because the python3 found first on the path may be another than the
  // system's, for which the distribution's bridge is installed.
  return run_quietly("python3 -c 'import uno'") || run_quietly("/usr/bin/python3 -c 'import uno'");
}

// Refused only what LibreOffice cannot import under the name: a document
// protected with a password; what Word and Excel save under .doc and .xls
// besides their binary formats is converted.
TEST_F(RealDocuments, OfficeContentByWhatLibreOfficeImports) {
  if (!have_tool("soffice")) GTEST_SKIP() << "LibreOffice is not installed";
  const fs::path notes = at("notes.txt");
  write_all(notes, "Quarterly notes\n\nFirst line of the report.\n");
  const fs::path table = at("table.csv");
  write_all(table, "item,count\napples,3\npears,4\n");
  const std::string profile = "file://" + at("profile").string();
  auto convert = [&](const fs::path& input, const std::string& to) {
    return run_quietly("soffice --headless --norestore -env:UserInstallation=" + profile + " --convert-to " + to +
                       " --outdir " + shell_quoted(input.parent_path()) + " " + shell_quoted(input));
  };
  ASSERT_TRUE(convert(notes, "rtf"));
  ASSERT_TRUE(convert(table, "html"));
  // The part after the colon names the export filter. The inner quotes are needed because convert
  // puts this text into the shell command as it stands, and the filter's name has spaces.
  ASSERT_TRUE(convert(table, "'xml:MS Excel 2003 XML'"));
  const struct {
    const char* made;
    // Old binary-format extensions on RTF, HTML and XML content. The two tables need different
    // names here, as both end in .xls and copy_file won't overwrite.
    const char* sent_as;
  } converted[] = {{"notes.rtf", "notes.doc"}, {"table.html", "web-page.xls"}, {"table.xml", "excel-2003.xls"}};
  for (const auto& c : converted) {
    SCOPED_TRACE(c.sent_as);
    ASSERT_TRUE(fs::exists(at(c.made)));
    fs::copy_file(at(c.made), at(c.sent_as));
    EXPECT_TRUE(check_view_only_input(at(c.sent_as)).ok);
    Outcome outcome = prepare_and_open(at(c.sent_as));
    ASSERT_FALSE(outcome.refusal) << *outcome.refusal;
    // No exact count: how a web page or sheet is split into pages is up to LibreOffice.
    EXPECT_GE(outcome.pages.size(), 1u);
  }

  // The three conversions above have been checked by now; only the password cases are left out.
  if (!have_python_uno()) GTEST_SKIP() << "LibreOffice's Python bridge (python3-uno) is not installed";
  write_all(at("protect.py"), std::string(protect_with_password_py));
  // The system's interpreter is preferred when it has the bridge; otherwise have_python_uno has
  // already shown that python3 on the path does.
  const fs::path python = run_quietly("/usr/bin/python3 -c 'import uno'") ? "/usr/bin/python3" : "python3";
  // A presentation from a one-slide flat OpenDocument presentation.
  const fs::path slides = at("slides.fodp");
  write_all(slides,
            "<?xml version=\"1.0\"?><office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
            "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
            "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
            "xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\" office:version=\"1.2\" "
            "office:mimetype=\"application/vnd.oasis.opendocument.presentation\"><office:body><office:presentation>"
            "<draw:page draw:name=\"one\"><draw:frame svg:x=\"2cm\" svg:y=\"2cm\" svg:width=\"10cm\" "
            "svg:height=\"3cm\"><draw:text-box><text:p>Slide one</text:p></draw:text-box></draw:frame></draw:page>"
            "</office:presentation></office:body></office:document>");
  // After the profile come groups of source, target and filter, in that order. The script takes
  // them three at a time and drops an incomplete last group without a word, so a missing argument
  // would shift or lose documents. The filter's name also decides how the script passes the
  // password.
  ASSERT_TRUE(run_quietly(
      python.string() + " " + shell_quoted(at("protect.py")) + " " + shell_quoted(at("bridge-profile")) + " " +
      shell_quoted(notes) + " " + shell_quoted(at("locked.docx")) + " 'MS Word 2007 XML' " + shell_quoted(notes) + " " +
      shell_quoted(at("locked.odt")) + " writer8 " + shell_quoted(table) + " " + shell_quoted(at("locked.ods")) +
      " calc8 " + shell_quoted(slides) + " " + shell_quoted(at("locked.odp")) + " impress8 " + shell_quoted(notes) +
      " " + shell_quoted(at("locked-97.doc")) + " 'MS Word 97' " + shell_quoted(table) + " " +
      shell_quoted(at("locked-97.xls")) + " 'MS Excel 97' " + shell_quoted(slides) + " " +
      shell_quoted(at("locked-97.ppt")) + " 'MS PowerPoint 97'"));
  // An encrypted .docx is a compound file, known by these first bytes; an unencrypted one would be
  // a ZIP and start with PK. This proves the password was applied before the refusal is tested.
  const std::string locked = read_all(at("locked.docx"));
  ASSERT_TRUE(locked.starts_with("\xD0\xCF\x11\xE0")) << "LibreOffice did not encrypt the document";
  // OpenDocument stays a ZIP when encrypted, since the entries inside are what is protected, so
  // the start of the file can't tell a locked document from an open one.
  for (const char* name : {"locked.odt", "locked.ods", "locked.odp"}) {
    ASSERT_TRUE(fs::exists(at(name))) << name;
    ASSERT_TRUE(read_all(at(name)).starts_with("PK")) << name;
  }
  // LibreOffice 7.4 saves a .ppt without its password; the token PowerPoint
  // writes into the Current User stream of a presentation it encrypts
  // stands in for it.
  {
    std::string presentation = read_all(at("locked-97.ppt"));
    // The search includes the four bytes in front of the token, which makes a chance match
    // elsewhere less likely. The length is given because of the NULs among them.
    const std::string plain_token("\x14\0\0\0\x5F\xC0\x91\xE3", 8);
    const std::size_t token = presentation.find(plain_token);
    ASSERT_NE(token, std::string::npos) << "LibreOffice wrote no Current User record";
    // Skips those four bytes and replaces the next four with as many, so nothing in the compound
    // file moves and its offsets stay valid.
    presentation.replace(token + 4, 4, "\xDF\xC4\xD1\xF3");
    write_all(at("locked-97.ppt"), presentation);
  }
  const std::string protected_text(password_protected_text);
  for (const char* name : {"locked.docx", "locked.doc", "locked.xlsx", "locked.odt", "locked.ods", "locked.odp",
                           "locked-97.doc", "locked-97.xls", "locked-97.ppt"}) {
    SCOPED_TRACE(name);
    // locked.doc and locked.xlsx were not made above; they are the encrypted .docx under other
    // names. The password text must be given for them too, not a complaint that the content
    // doesn't fit the name.
    if (!fs::exists(at(name))) fs::copy_file(at("locked.docx"), at(name));
    expect_refused(at(name), protected_text);
    EXPECT_EQ(check_view_only_input(at(name)), (ViewCheck{false, true, protected_text}));
  }
}

}  // namespace
}  // namespace tuq::client
