#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <expected>
#include <fstream>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/outside_tools.hpp"
#include "common/temp_folder.hpp"
#include "fixtures.hpp"
#include "marking_faults.hpp"
#include "tuq/threads/pool.hpp"
#include "tuq/viewer/pdf_document.hpp"
#include "tuq/viewer/view_document.hpp"
#include "tuq/viewer/watermark.hpp"

namespace tuq::viewer {
namespace {

using namespace testing;

std::string open_error(const std::string& bytes) {
  auto pdf = open_pdf_document(wiping(bytes));
  return pdf ? "opened" : fmt_viewer_error(pdf.error());
}

std::string read_fixture(const char* name) {
  std::ifstream in(std::string(TUQ_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  in.seekg(0, std::ios::end);
  std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0, std::ios::beg);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

std::vector<PdfPage> pages(std::size_t count, const std::string& box = "0 0 612 792") {
  return std::vector<PdfPage>(count, PdfPage{box, "", "<<>>"});
}

TEST(PdfDocument, OpensTwoPagesAndADamagedOne) {
  for (bool damaged : {false, true}) {
    auto pdf = open_pdf_document(wiping(make_pdf({{"0 0 612 792", ""}, {"0 0 612.2 792", ""}}, damaged)));
    ASSERT_TRUE(pdf) << damaged << ": " << fmt_viewer_error(pdf.error());
    EXPECT_EQ(pdf->page_count(), 2u);
    EXPECT_EQ(pdf_page_size(*pdf, 0), (std::pair<std::uint32_t, std::uint32_t>(612, 792)));
    EXPECT_EQ(pdf_page_size(*pdf, 1), (std::pair<std::uint32_t, std::uint32_t>(613, 792)));
    EXPECT_EQ(pdf_page_size(*pdf, 2).error(), ViewerError::no_such_page());
  }
}

TEST(PdfDocument, Refusals) {
  std::string two = make_pdf(pages(1));
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"four bytes", "%PDF", "this file can't be shown: not a PDF"},
      {"header at 1024", std::string(1024, ' ') + two, "this file can't be shown: not a PDF"},
      {"garbage after the header", "%PDF-1.4\nnothing here at all",
       "this file can't be shown: damaged or password-protected PDF"},
      {"password", read_fixture("password-protected.pdf"),
       "this file can't be shown: damaged or password-protected PDF"},
      {"no pages", make_pdf({}), "this file can't be shown: the PDF has no pages"},
      {"2001 pages", make_pdf(pages(2001)), "this file is too large to show (pages)"},
      // The parser reads a count past what an int holds as negative; under
      // the sanitizers this case also finds the document left open.
      {"a page count past an int",
       "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
       "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 91111111111111111111111111111111 >> endobj\n"
       "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >> endobj\n"
       "trailer << /Root 1 0 R >>\n%%EOF\n",
       "this file can't be shown: damaged or password-protected PDF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(open_error(c.bytes), c.error) << c.what;
  }
  EXPECT_EQ(open_error(std::string(1023, ' ') + two), "opened");
  EXPECT_EQ(open_error(make_pdf(pages(2000))), "opened");
}

TEST(PdfDocument, UnusablePageSizes) {
  // Judged from the page's own box: the parser would put a unit square in
  // place of a box narrower than a point, and Letter in place of an empty one.
  for (const char* box :
       {"0 0 20001 100", "0 0 100 20001", "0 0 20000.5 10", "0 0 0.5 800", "0 0 800 0.5", "10 10 10 10", "0 0 0 0"}) {
    auto pdf = open_pdf_document(wiping(make_pdf(pages(1, box))));
    ASSERT_TRUE(pdf) << box;
    auto size = pdf_page_size(*pdf, 0);
    ASSERT_FALSE(size) << box;
    EXPECT_EQ(fmt_viewer_error(size.error()), "this file can't be shown: unusable page size") << box;
  }
  auto edge = open_pdf_document(wiping(make_pdf(pages(1, "0 0 20000 1"))));
  ASSERT_TRUE(edge);
  EXPECT_EQ(pdf_page_size(*edge, 0), (std::pair<std::uint32_t, std::uint32_t>(20000, 1)));
  // Corners in any order describe the same box.
  auto reversed = open_pdf_document(wiping(make_pdf(pages(1, "612 792 0 0"))));
  ASSERT_TRUE(reversed);
  EXPECT_EQ(pdf_page_size(*reversed, 0), (std::pair<std::uint32_t, std::uint32_t>(612, 792)));
  // A crop box narrower than a point inside a usable media box.
  PdfPage cropped{"0 0 612 792", "", "<<>>"};
  std::string with_crop = make_pdf({cropped});
  with_crop.replace(with_crop.find("/MediaBox"), 9, "/CropBox [0 0 0.5 792] /MediaBox");
  auto crop = open_pdf_document(wiping(with_crop));
  ASSERT_TRUE(crop);
  ASSERT_FALSE(pdf_page_size(*crop, 0));
}

// A page's size read alone, on a document opened for it alone.
std::expected<std::pair<std::uint32_t, std::uint32_t>, ViewerError> size_alone(const std::string& bytes,
                                                                               std::uint32_t page) {
  auto pdf = open_pdf_document(wiping(bytes));
  if (!pdf) return std::unexpected(pdf.error());
  return pdf_page_size(*pdf, page);
}

// Every page's size in one pass is each page's size read alone: pages of
// their own boxes, turned, cropped, scaled by a user unit, inheriting their
// box from the tree, in a file whose cross-references must be repaired, and
// the same file turned page by page by qpdf; a page with an unusable size
// ends the pass with its error.
TEST(PdfDocument, AllSizesInOnePassAreEachPageAlone) {
  std::vector<PdfPage> varied = {{"0 0 612 792", ""}, {"0 0 595.3 841.9", ""}, {"0 0 300 200", ""},
                                 {"0 0 612 792", ""}, {"0 0 400 300", ""},     {"0 0 1000 20", ""}};
  std::string own_boxes = make_pdf(varied);
  auto edit_page = [](std::string pdf, int nth, const std::string& extra) {
    std::size_t at = 0;
    for (int i = 0; i <= nth; ++i) at = pdf.find("/MediaBox", at + 1);
    pdf.insert(at, extra + " ");
    return pdf;
  };
  std::string turned = edit_page(own_boxes, 1, "/Rotate 90");
  turned = edit_page(turned, 2, "/CropBox [10 10 210 110]");
  turned = edit_page(turned, 3, "/UserUnit 2");
  turned = edit_page(turned, 4, "/Rotate 270 /CropBox [0 0 200 300]");
  // The tree gives its box to the third page, which has none of its own.
  std::string inherited = make_pdf(pages(4));
  inherited.replace(inherited.find("/Kids"), 5, "/MediaBox [0 0 500 700] /Kids");
  std::size_t third = 0;
  for (int i = 0; i < 3; ++i) third = inherited.find("/MediaBox [0 0 612 792]", third + 1);
  inherited.erase(third, 23);
  using Sizes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  struct Case {
    const char* what;
    std::string bytes;
    Sizes expected;  // whole points, rounded up; empty: as each page alone
  };
  const Sizes own = {{612, 792}, {596, 842}, {300, 200}, {612, 792}, {400, 300}, {1000, 20}};
  std::vector<Case> cases = {
      {"own boxes", own_boxes, own},
      {"turned, cropped and scaled",
       turned,
       {{612, 792}, {842, 596}, {200, 100}, {1224, 1584}, {300, 200}, {1000, 20}}},
      {"inherited box", inherited, {{612, 792}, {612, 792}, {500, 700}, {612, 792}}},
      {"repaired", make_pdf(varied, true), own},
      {"a thousand pages", make_pdf(pages(1000, "0 0 612 792")), {}},
  };
  if (tuq::testing::have_tool("qpdf")) {
    tuq::testing::TempFolder folder("tuq-pdf-sizes");
    const auto in = folder / "in.pdf";
    const auto out = folder / "out.pdf";
    std::ofstream(in, std::ios::binary) << own_boxes;
    ASSERT_TRUE(tuq::testing::run_quietly("qpdf --rotate=+90:2,4 --rotate=180:5 " + tuq::testing::shell_quoted(in) +
                                          " " + tuq::testing::shell_quoted(out)));
    std::ifstream read(out, std::ios::binary);
    std::string bytes(std::filesystem::file_size(out), '\0');
    read.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    cases.push_back(
        {"turned by qpdf", std::move(bytes), {{612, 792}, {842, 596}, {300, 200}, {792, 612}, {400, 300}, {1000, 20}}});
  }
  for (const Case& c : cases) {
    auto pdf = open_pdf_document(wiping(c.bytes));
    ASSERT_TRUE(pdf) << c.what << ": " << fmt_viewer_error(pdf.error());
    auto sizes = pdf_page_sizes(*pdf);
    ASSERT_TRUE(sizes) << c.what << ": " << fmt_viewer_error(sizes.error());
    ASSERT_EQ(sizes->size(), pdf->page_count()) << c.what;
    if (!c.expected.empty()) {
      EXPECT_EQ(*sizes, c.expected) << c.what;
    }
    for (std::uint32_t page = 0; page < pdf->page_count(); ++page) {
      EXPECT_EQ(size_alone(c.bytes, page), (*sizes)[page]) << c.what << ", page " << page + 1;
      EXPECT_EQ(pdf_page_size(*pdf, page), (*sizes)[page]) << c.what << ", page " << page + 1;
      if (c.bytes.size() > 100'000) break;  // the long document: its first page alone is enough
    }
  }
  auto with_unusable =
      open_pdf_document(wiping(make_pdf({{"0 0 612 792", ""}, {"0 0 0.5 800", ""}, {"0 0 612 792", ""}})));
  ASSERT_TRUE(with_unusable);
  auto sizes = pdf_page_sizes(*with_unusable);
  ASSERT_FALSE(sizes);
  EXPECT_EQ(fmt_viewer_error(sizes.error()), "this file can't be shown: unusable page size");
}

// A long document's sizes come each in its page's place. Its pages differ
// in size, so a page read out of its place shows: a tree of one node as
// written, after a repair and in qpdf's compressed object streams, and trees
// that are not so flat (a kid that is a node of its own, a kid not typed a
// page) read as MuPDF walks them; an unusable size near the end still ends
// the pass with its error.
TEST(PdfDocument, LongDocumentsSizesInPlace) {
  constexpr std::size_t count = 600;
  constexpr std::size_t odd_kid = 451;
  std::vector<PdfPage> varied;
  using Sizes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  Sizes expected;
  for (std::size_t i = 0; i < count; ++i) {
    const auto width = static_cast<std::uint32_t>(300 + (i * 37) % 500);
    const auto height = static_cast<std::uint32_t>(300 + (i * 53) % 600);
    varied.push_back({"0 0 " + std::to_string(width) + " " + std::to_string(height), "", "<<>>"});
    expected.emplace_back(width, height);
  }
  const std::string flat = make_pdf(varied);
  const std::string kid_object = std::to_string(3 + 2 * odd_kid) + " 0 R";
  // The odd kid's page moved into a node of one page, numbered after every page's objects.
  const std::string node = std::to_string(3 + 2 * count) + " 0 R";
  std::string nested =
      make_pdf(varied, false, {"<< /Type /Pages /Parent 2 0 R /Kids [" + kid_object + "] /Count 1 >>"});
  nested.replace(nested.find(" " + kid_object + " "), kid_object.size() + 2, " " + node + " ");
  std::string untyped = flat;
  const std::string page_object = "\n" + std::to_string(3 + 2 * odd_kid) + " 0 obj\n<< /Type /Page ";
  untyped.replace(untyped.find(page_object), page_object.size(),
                  "\n" + std::to_string(3 + 2 * odd_kid) + " 0 obj\n<< /Type /Leaf ");
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::vector<Case> cases = {
      {"flat", flat}, {"repaired", make_pdf(varied, true)}, {"a kid is a node", nested}, {"a kid untyped", untyped}};
  if (tuq::testing::have_tool("qpdf")) {
    tuq::testing::TempFolder folder("tuq-pdf-long-sizes");
    const auto in = folder / "in.pdf";
    const auto out = folder / "out.pdf";
    std::ofstream(in, std::ios::binary) << flat;
    ASSERT_TRUE(tuq::testing::run_quietly("qpdf --object-streams=generate " + tuq::testing::shell_quoted(in) + " " +
                                          tuq::testing::shell_quoted(out)));
    std::ifstream read(out, std::ios::binary);
    std::string bytes(std::filesystem::file_size(out), '\0');
    read.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    cases.push_back({"in qpdf's object streams", std::move(bytes)});
  }
  for (const Case& c : cases) {
    auto pdf = open_pdf_document(wiping(c.bytes));
    ASSERT_TRUE(pdf) << c.what << ": " << fmt_viewer_error(pdf.error());
    ASSERT_EQ(pdf->page_count(), count) << c.what;
    auto sizes = pdf_page_sizes(*pdf);
    ASSERT_TRUE(sizes) << c.what << ": " << fmt_viewer_error(sizes.error());
    EXPECT_EQ(*sizes, expected) << c.what;
    for (std::uint32_t page : {std::uint32_t{0}, static_cast<std::uint32_t>(odd_kid), std::uint32_t{count - 1}}) {
      EXPECT_EQ(size_alone(c.bytes, page), expected[page]) << c.what << ", page " << page + 1;
    }
  }
  std::vector<PdfPage> late_unusable = varied;
  late_unusable[count - 10].media_box = "0 0 0.5 800";
  auto with_unusable = open_pdf_document(wiping(make_pdf(late_unusable)));
  ASSERT_TRUE(with_unusable);
  auto sizes = pdf_page_sizes(*with_unusable);
  ASSERT_FALSE(sizes);
  EXPECT_EQ(fmt_viewer_error(sizes.error()), "this file can't be shown: unusable page size");
}

// A page whose forms nest ten to a level would keep a core busy for hours:
// the draw ends at its time budget (the time-out itself is what is tested,
// so it is short here), leaving the document usable.
TEST(PdfPage, DrawEndsAtItsBudget) {
  auto pdf = open_pdf_document(wiping(nested_forms_pdf(6)));
  ASSERT_TRUE(pdf) << fmt_viewer_error(pdf.error());
  auto image = render_pdf_page(*pdf, 0, 816, 612, nullptr, std::chrono::milliseconds(500));
  ASSERT_FALSE(image);
  EXPECT_EQ(fmt_viewer_error(image.error()), "this file can't be shown: this page can't be drawn");
  auto small = open_pdf_document(wiping(nested_forms_pdf(1)));
  ASSERT_TRUE(small);
  auto drawn = render_pdf_page(*small, 0, 64, 612);
  ASSERT_TRUE(drawn) << fmt_viewer_error(drawn.error());
  EXPECT_EQ(drawn->pixels[0], 0);  // blue paint: no red
  EXPECT_EQ(drawn->pixels[2], 255);
}

// A stop from another thread ends a draw that no budget would end in the
// test's lifetime; a stop made before the draw starts stops it at once.
TEST(PdfPage, StopEndsARunningDraw) {
  auto pdf = open_pdf_document(wiping(nested_forms_pdf(6)));
  ASSERT_TRUE(pdf);
  DrawStop stop;
  auto running =
      std::async(std::launch::async, [&] { return render_pdf_page(*pdf, 0, 816, 612, &stop, std::chrono::hours(10)); });
  stop.stop();
  auto image = running.get();
  ASSERT_FALSE(image);
  EXPECT_EQ(fmt_viewer_error(image.error()), "this file can't be shown: this page can't be drawn");
  EXPECT_TRUE(stop.stopped());
}

// Polls `done` until it holds or a deadline far beyond any slow machine's.
template <typename Done>
bool eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A page whose parse would run for hours keeps only its own interpreter:
// another page draws, and a size not read before is read, while it runs.
TEST(PdfPage, AHostilePageDelaysOnlyItself) {
  auto pdf = open_pdf_document(wiping(nested_forms_pdf({.levels = 9, .plain_pages = 2, .leaf = parser_only_leaf})));
  ASSERT_TRUE(pdf) << fmt_viewer_error(pdf.error());
  DrawStop stop;
  auto hostile =
      std::async(std::launch::async, [&] { return render_pdf_page(*pdf, 0, 816, 612, &stop, std::chrono::hours(10)); });
  ASSERT_TRUE(eventually([&] { return pdf->busy_interpreters() == 1; }));
  EXPECT_EQ(pdf_page_size(*pdf, 2), (std::pair<std::uint32_t, std::uint32_t>(612, 792)));
  auto plain = render_pdf_page(*pdf, 1, 408, 612, nullptr, std::chrono::hours(10));
  ASSERT_TRUE(plain) << fmt_viewer_error(plain.error());
  EXPECT_EQ(plain->width, 408U);
  EXPECT_NE(hostile.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  stop.stop();
  auto stopped = hostile.get();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(fmt_viewer_error(stopped.error()), "this file can't be shown: this page can't be drawn");
}

// The first marked page at a width starts its watermark's layer on a helper
// before its content is read: stopped while it is read, it leaves the next
// page at the width marked as the plain page with the watermark laid over
// it, the first and the one after, whatever the helper had made by then.
TEST(PdfPage, AFirstMarkedPageStoppedWhileReadLeavesTheNextMarkedAlike) {
  auto pdf = open_pdf_document(wiping(nested_forms_pdf({.levels = 9, .plain_pages = 2, .leaf = parser_only_leaf})));
  ASSERT_TRUE(pdf) << fmt_viewer_error(pdf.error());
  const std::vector<std::string> lines = {"viewer@example.com", "2026-12-15 08:30 UTC"};
  const Watermark watermark(lines);
  DrawStop stop;
  auto hostile = std::async(std::launch::async, [&] {
    return render_pdf_page(*pdf, 0, 816, 612, &stop, std::chrono::hours(10), {}, &watermark);
  });
  ASSERT_TRUE(eventually([&] { return pdf->busy_interpreters() == 1; }));
  stop.stop();
  auto stopped = hostile.get();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(fmt_viewer_error(stopped.error()), "this file can't be shown: this page can't be drawn");
  auto expected = render_pdf_page(*pdf, 1, 816, 612, nullptr, std::chrono::minutes(10));
  ASSERT_TRUE(expected) << fmt_viewer_error(expected.error());
  apply_watermark(*expected, lines);
  for (const char* pass : {"first", "layer kept"}) {
    auto marked = render_pdf_page(*pdf, 1, 816, 612, nullptr, std::chrono::minutes(10), {}, &watermark);
    ASSERT_TRUE(marked) << pass << ": " << fmt_viewer_error(marked.error());
    EXPECT_TRUE(marked->pixels == expected->pixels) << pass;
  }
}

// A marked page at a width whose layer is kept is drawn on two threads, each
// taking the next band: a page whose every band takes seconds (three hundred
// thousand fills of the whole page) ends when stopped or when its budget is
// spent, the band a helper draws too, and the next page at the width is
// still the plain page marked.
TEST(PdfPage, AMarkedPageDrawnOnTwoThreadsEndsAtItsStopOrBudget) {
  std::string fills;
  for (int fill = 0; fill < 300'000; ++fill) fills += "0 0 612 792 re f ";
  const std::string text = "BT /F1 11 Tf 72 720 Td (Quarterly figures) Tj ET 0.2 0.4 0.8 rg 72 60 468 40 re f";
  const std::string fonts = "<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >>";
  auto pdf = open_pdf_document(wiping(make_pdf({{"0 0 612 792", text, fonts}, {"0 0 612 792", fills, "<<>>"}})));
  ASSERT_TRUE(pdf) << fmt_viewer_error(pdf.error());
  const std::vector<std::string> lines = {"viewer@example.com", "2026-12-15 08:30 UTC"};
  auto expected = render_pdf_page(*pdf, 0, 2048, 612, nullptr, std::chrono::minutes(10));
  ASSERT_TRUE(expected) << fmt_viewer_error(expected.error());
  apply_watermark(*expected, lines);
  const Watermark watermark(lines);
  ASSERT_TRUE(render_pdf_page(*pdf, 0, 2048, 612, nullptr, std::chrono::minutes(10), {}, &watermark));
  for (const bool stopped : {true, false}) {
    DrawStop stop;
    const auto budget = stopped ? std::chrono::milliseconds(std::chrono::hours(10)) : std::chrono::milliseconds(500);
    auto hostile = std::async(std::launch::async,
                              [&] { return render_pdf_page(*pdf, 1, 2048, 612, &stop, budget, {}, &watermark); });
    if (stopped) {
      // Its interpreter is given back once the page is read: it is drawing.
      ASSERT_TRUE(eventually([&] { return pdf->busy_interpreters() == 1; }));
      ASSERT_TRUE(eventually([&] { return pdf->busy_interpreters() == 0; }));
      stop.stop();
    }
    auto ended = hostile.get();
    ASSERT_FALSE(ended) << (stopped ? "stopped" : "budget");
    EXPECT_EQ(fmt_viewer_error(ended.error()), "this file can't be shown: this page can't be drawn");
    auto marked = render_pdf_page(*pdf, 0, 2048, 612, nullptr, std::chrono::minutes(10), {}, &watermark);
    ASSERT_TRUE(marked) << fmt_viewer_error(marked.error());
    EXPECT_TRUE(marked->pixels == expected->pixels) << (stopped ? "stopped" : "budget");
  }
}

// With every interpreter busy, a page waits for one longer than its whole
// budget (the wait is what is tested), and then draws: its budget counts
// from when it has an interpreter.
TEST(PdfPage, BudgetCountsFromWhenThePageHasAnInterpreter) {
  constexpr std::size_t hostile_pages = PdfLimits::most_interpreters;
  auto pdf = open_pdf_document(wiping(
      nested_forms_pdf({.levels = 9, .nested_pages = hostile_pages, .plain_pages = 1, .leaf = parser_only_leaf})));
  ASSERT_TRUE(pdf) << fmt_viewer_error(pdf.error());
  std::array<DrawStop, hostile_pages> stops;
  std::vector<std::future<std::expected<PageImage, ViewerError>>> hostile;
  for (std::uint32_t page = 0; page < hostile_pages; ++page) {
    hostile.push_back(std::async(std::launch::async, [&, page] {
      return render_pdf_page(*pdf, page, 408, 612, &stops[page], std::chrono::hours(10));
    }));
  }
  ASSERT_TRUE(eventually([&] { return pdf->busy_interpreters() == hostile_pages; }));
  constexpr auto budget = std::chrono::seconds(5);
  auto plain =
      std::async(std::launch::async, [&] { return render_pdf_page(*pdf, hostile_pages, 408, 612, nullptr, budget); });
  EXPECT_EQ(plain.wait_for(budget + std::chrono::seconds(1)), std::future_status::timeout);
  for (DrawStop& stop : stops) stop.stop();
  auto drawn = plain.get();
  ASSERT_TRUE(drawn) << fmt_viewer_error(drawn.error());
  EXPECT_EQ(drawn->width, 408U);
  for (auto& draw : hostile) EXPECT_FALSE(draw.get());
}

TEST(PdfPage, TransparencyBecomesWhite) {
  // A 10 x 10 page: half-transparent red over the left half, nothing on the right.
  PdfPage page{"0 0 10 10", "/G gs 1 0 0 rg 0 0 5 10 re f", "<< /ExtGState << /G << /ca 0.502 >> >> >>"};
  auto pdf = open_pdf_document(wiping(make_pdf({page})));
  ASSERT_TRUE(pdf) << fmt_viewer_error(pdf.error());
  auto image = render_pdf_page(*pdf, 0, 10, 10);
  ASSERT_TRUE(image) << fmt_viewer_error(image.error());
  ASSERT_EQ(image->width, 10u);
  ASSERT_EQ(image->height, 10u);
  const std::uint8_t* left = image->pixels.data() + (5 * 10 + 1) * 4;
  const std::uint8_t* right = image->pixels.data() + (5 * 10 + 8) * 4;
  EXPECT_EQ(left[0], 255);
  EXPECT_NEAR(left[1], 127, 1);
  EXPECT_NEAR(left[2], 127, 1);
  EXPECT_EQ(left[3], 255);
  EXPECT_EQ(std::vector<int>(right, right + 4), (std::vector<int>{255, 255, 255, 255}));
}

// A page drawn into an earlier page's handed-back pixels is the same as one
// drawn afresh: nothing of the earlier page shows through, whether the
// buffer is just the size, larger or too small.
TEST(PdfPage, HandedBackPixelsLeaveNoTrace) {
  PdfPage black{"0 0 612 792", "0 0 0 rg 0 0 612 792 re f", "<<>>"};
  PdfPage half_red{"0 0 612 792", "/G gs 1 0 0 rg 0 0 306 792 re f", "<< /ExtGState << /G << /ca 0.502 >> >> >>"};
  auto pdf = open_pdf_document(wiping(make_pdf({black, half_red})));
  ASSERT_TRUE(pdf) << fmt_viewer_error(pdf.error());
  struct Case {
    const char* what;
    std::uint32_t earlier_width;
    std::uint32_t width;
  };
  const Case cases[] = {{"same width", 816, 816}, {"narrower", 1224, 816}, {"wider", 408, 816}};
  auto fresh = render_pdf_page(*pdf, 1, 816, 612);
  ASSERT_TRUE(fresh) << fmt_viewer_error(fresh.error());
  for (const Case& c : cases) {
    auto earlier = render_pdf_page(*pdf, 0, c.earlier_width, 612);
    ASSERT_TRUE(earlier) << c.what;
    auto again = render_pdf_page(*pdf, 1, c.width, 612, nullptr, PdfLimits::draw_budget, std::move(earlier->pixels));
    ASSERT_TRUE(again) << c.what << ": " << fmt_viewer_error(again.error());
    EXPECT_EQ(again->width, fresh->width) << c.what;
    EXPECT_EQ(again->height, fresh->height) << c.what;
    EXPECT_TRUE(again->pixels == fresh->pixels) << c.what;
  }
}

TEST(PdfPage, ScaleFollowsTheRequestedWidth) {
  auto pdf = open_pdf_document(wiping(make_pdf(pages(1))));
  ASSERT_TRUE(pdf);
  auto image = render_pdf_page(*pdf, 0, 816, 612);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 816u);
  EXPECT_EQ(image->height, 1056u);
}

// A page's listed width is rounded up to whole points; an A4 page (595.28
// points, listed 596) is still drawn exactly as wide as asked, and its
// watermark is laid for that width. A box away from the origin is drawn
// the same.
TEST(PdfPage, DrawnAtExactlyTheWidthAsked) {
  struct Case {
    const char* name;
    std::string box;
    double width;  // the page's true size in points
    double height;
  };
  const std::vector<Case> cases = {{"A4", "0 0 595.28 841.89", 595.28, 841.89},
                                   {"A4 off the origin", "10.5 20 605.78 861.89", 595.28, 841.89},
                                   {"Letter", "0 0 612 792", 612, 792}};
  const std::vector<std::string> lines = {"viewer@example.com", "2026-12-15 08:30 UTC"};
  for (const Case& c : cases) {
    auto document = open_view_document(wiping(make_pdf(pages(1, c.box))), DocumentKind::Pdf);
    ASSERT_TRUE(document) << c.name;
    for (const std::uint32_t width : {1100U, 1224U, 2048U}) {
      const Watermark watermark(lines);
      auto page = render_document_page(*document, 0, width, watermark, nullptr, {}, std::chrono::minutes(10));
      ASSERT_TRUE(page) << c.name << " at " << width;
      EXPECT_EQ(page->width, width) << c.name;
      // The height is the true page's, its last part row drawn whole.
      EXPECT_EQ(page->height, static_cast<std::uint32_t>(std::ceil(c.height * width / c.width))) << c.name;
      // The first page may leave its layer short of its last rows; the
      // second makes the rest, and the pages after are marked from it.
      ASSERT_TRUE(render_document_page(*document, 0, width, watermark, nullptr, {}, std::chrono::minutes(10)));
      EXPECT_TRUE(watermark.ready_for(width, page->height)) << c.name << " at " << width;
    }
  }
}

// A marked page is the plain page with the watermark laid over it, pixel for
// pixel, whether it was drawn whole beside its layer (the first at a width)
// or band by band once the layer is kept: also for what a band would draw
// differently at its edges (slanted and curved outlines, strokes, pictures,
// transparency), which is drawn whole.
TEST(PdfPage, AMarkedPageIsThePlainPageMarked) {
  const std::string text = "BT /F1 11 Tf 72 720 Td 14 TL (Quarterly figures, regional totals) ' (and remarks) ' ET ";
  const std::string fonts = "<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >>";
  struct Case {
    const char* what;
    std::string content;
    std::string resources;
  };
  const std::vector<Case> cases = {
      {"text and rules", text + "0.2 0.4 0.8 rg 72 60 468 40 re f 0 g 72 700 468 0.5 re f", fonts},
      {"a curved outline", text + "0.5 0.5 0 rg 100 400 m 200 500 250 300 150 250 c 50 300 l h f", fonts},
      {"a stroke", text + "0 0 0 RG 3 w 10 10 m 590 780 l S", fonts},
      {"a picture",
       "q 400 300 0 0 100 100 cm BI /W 4 /H 3 /CS /RGB /BPC 8 /F /AHx ID "
       "ff0000 00ff00 0000ff 808080 000000 ffffff 123456 abcdef 654321 fedcba 0f0f0f f0f0f0 > EI Q",
       "<<>>"},
      {"transparency", "/G gs 1 0 0 rg 50 50 300 500 re f", "<< /ExtGState << /G << /ca 0.502 >> >> >>"},
  };
  const std::vector<std::string> lines = {"viewer@example.com", "2026-12-15 08:30 UTC"};
  for (const Case& c : cases) {
    auto pdf = open_pdf_document(wiping(make_pdf({{"0 0 612 792", c.content, c.resources}})));
    ASSERT_TRUE(pdf) << c.what;
    for (const std::uint32_t width : {816U, 2048U}) {
      auto expected = render_pdf_page(*pdf, 0, width, 612, nullptr, std::chrono::minutes(10));
      ASSERT_TRUE(expected) << c.what;
      apply_watermark(*expected, lines);
      const Watermark watermark(lines);
      for (const char* pass : {"first", "layer kept"}) {
        auto marked = render_pdf_page(*pdf, 0, width, 612, nullptr, std::chrono::minutes(10), {}, &watermark);
        ASSERT_TRUE(marked) << c.what << ", " << pass;
        EXPECT_TRUE(marked->pixels == expected->pixels) << c.what << " at " << width << ", " << pass;
      }
    }
  }
}

// What the marking's helpers meet in a case (marking_faults.hpp): none of
// them is started, or each runs out of memory whenever it marks rows, on
// whichever band it took. While a helper could still take a band, the
// drawing thread's markings wait until one has run out, so that a helper's
// band is one it could not mark, whatever the threads' pace.
class HelperFaults {
 public:
  enum class Fault { none_started, memory_runs_out };

  explicit HelperFaults(Fault fault) {
    std::lock_guard hold(lock_);
    fault_ = fault;
    drawing_thread_ = std::this_thread::get_id();
    ran_out_ = false;
    set_marking_faults({.start_helper = start_helper, .out_of_memory = out_of_memory});
  }
  HelperFaults(const HelperFaults&) = delete;
  HelperFaults& operator=(const HelperFaults&) = delete;
  ~HelperFaults() { set_marking_faults({}); }

  [[nodiscard]] static bool ran_out() {
    std::lock_guard hold(lock_);
    return ran_out_;
  }

 private:
  // Counts a helper as long as its job holds its task: until it has run, or
  // has been taken back unstarted.
  struct Alive {
    Alive() {
      std::lock_guard hold(lock_);
      ++alive_;
    }
    Alive(const Alive&) = delete;
    Alive& operator=(const Alive&) = delete;
    ~Alive() {
      {
        std::lock_guard hold(lock_);
        --alive_;
      }
      changed_.notify_all();
    }
  };

  static threads::Helpers start_helper(std::function<void(std::size_t)> task) {
    {
      std::lock_guard hold(lock_);
      if (fault_ == Fault::none_started) return {};
    }
    return threads::Helpers::start(
        1, [task = std::move(task), alive = std::make_shared<Alive>()](std::size_t i) { task(i); });
  }

  static bool out_of_memory() {
    std::unique_lock hold(lock_);
    if (std::this_thread::get_id() == drawing_thread_) {
      changed_.wait_for(hold, std::chrono::minutes(2), [] { return ran_out_ || alive_ == 0; });
      return false;
    }
    if (fault_ != Fault::memory_runs_out) return false;
    ran_out_ = true;
    changed_.notify_all();
    return true;
  }

  static inline std::mutex lock_;
  static inline std::condition_variable changed_;
  static inline Fault fault_ = Fault::none_started;
  static inline std::thread::id drawing_thread_;
  static inline std::size_t alive_ = 0;
  static inline bool ran_out_ = false;
};

// A helper that marks rows of a page and runs out of memory for them leaves
// them to the drawing thread, and a helper that never starts leaves it the
// whole page: every row is marked as the plain page marked on one thread,
// on a first page at a width (its layer made beside it, the helper sure to
// take a band), on the second (which makes what the first left of the
// layer) and on one whose layer is kept (its bands shared between the two
// threads), drawn in bands or whole.
TEST(PdfPage, RowsTheHelperLeavesAreMarkedByTheDrawingThread) {
  const std::string text = "BT /F1 11 Tf 72 720 Td 14 TL (Quarterly figures, regional totals) ' (and remarks) ' ET ";
  const std::string fonts = "<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >>";
  struct Content {
    const char* what;
    std::string content;
  };
  const Content contents[] = {{"drawn in bands", text + "0.2 0.4 0.8 rg 72 60 468 40 re f"},
                              {"drawn whole", text + "0 0 0 RG 3 w 10 10 m 590 780 l S"}};
  const std::vector<std::string> lines = {"viewer@example.com", "2026-12-15 08:30 UTC"};
  for (const Content& c : contents) {
    auto pdf = open_pdf_document(wiping(make_pdf({{"0 0 612 792", c.content, fonts}})));
    ASSERT_TRUE(pdf) << c.what;
    for (const std::uint32_t width : {816U, 2048U}) {
      auto expected = render_pdf_page(*pdf, 0, width, 612, nullptr, std::chrono::minutes(10));
      ASSERT_TRUE(expected) << c.what;
      apply_watermark(*expected, lines);
      for (const auto fault : {HelperFaults::Fault::memory_runs_out, HelperFaults::Fault::none_started}) {
        const bool runs_out = fault == HelperFaults::Fault::memory_runs_out;
        const std::string what = std::string(c.what) + " at " + std::to_string(width) +
                                 (runs_out ? ", the helper out of memory" : ", no helper started");
        const Watermark watermark(lines);
        for (const char* pass : {"first", "second", "layer kept"}) {
          const HelperFaults faults(fault);
          auto marked = render_pdf_page(*pdf, 0, width, 612, nullptr, std::chrono::minutes(10), {}, &watermark);
          ASSERT_TRUE(marked) << what << ", " << pass << " page";
          EXPECT_TRUE(marked->pixels == expected->pixels) << what << ", " << pass << " page";
          if (pass == std::string_view("first")) {
            EXPECT_EQ(HelperFaults::ran_out(), runs_out) << what;
          }
        }
      }
    }
  }
}

// A page so narrow that its true width is well under its listed one: drawn
// from the true width it would pass the pixel cap the listed size was held
// to, so it is drawn within the cap.
TEST(PdfPage, ANarrowPageStaysWithinThePixelCap) {
  auto document = open_view_document(wiping(make_pdf(pages(1, "0 0 1.01 10000"))), DocumentKind::Pdf);
  ASSERT_TRUE(document);
  auto page = render_document_page(*document, 0, 4096, std::vector<std::string>{});
  ASSERT_TRUE(page);
  EXPECT_LE(std::uint64_t{page->width} * page->height, RenderLimits::most_page_pixels);
  EXPECT_GT(page->height, 0U);
}

}  // namespace
}  // namespace tuq::viewer
