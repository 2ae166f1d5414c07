#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <expected>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.hpp"
#include "tuq/viewer/pdf_document.hpp"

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

}  // namespace
}  // namespace tuq::viewer
