#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/outside_tools.hpp"
#include "common/temp_folder.hpp"
#include "fixtures.hpp"
#include "tuq/crypto/hash.hpp"
#include "tuq/crypto/keys.hpp"
#include "tuq/viewer/view_document.hpp"
#include "tuq/viewer/views.hpp"

namespace tuq::viewer {
namespace {

using namespace testing;

const std::vector<std::string> lines = {"viewer@example.com", "2023-11-14 22:13 UTC", "file 0a1b2c3d"};

ViewDocument open_ok(crypto::WipingBytes bytes, DocumentKind kind) {
  auto document = open_view_document(std::move(bytes), kind);
  EXPECT_TRUE(document) << fmt_viewer_error(document.error());
  return std::move(*document);
}

ViewDocument text_document(const std::string& text) { return open_ok(wiping(text), DocumentKind::Text); }

TEST(ViewDocument, KindByName) {
  struct Case {
    std::string name;
    std::optional<DocumentKind> kind;
  };
  const Case cases[] = {{"report.PDF", DocumentKind::Pdf},
                        {"scan.Jpeg", DocumentKind::Image},
                        {"notes.md", DocumentKind::Text},
                        {"a.csv", DocumentKind::Text},
                        {"display.webp", DocumentKind::Image},
                        {"archive.zip", std::nullopt},
                        {"README", std::nullopt},
                        {"name.", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(document_kind_for_name(c.name), c.kind) << c.name;
}

TEST(ViewDocument, TooManyBytesWhateverTheKind) {
  for (DocumentKind kind : {DocumentKind::Pdf, DocumentKind::Image, DocumentKind::Text}) {
    auto document = open_view_document(crypto::WipingBytes(RenderLimits::most_document_bytes + 1, 'a'), kind);
    ASSERT_FALSE(document);
    EXPECT_EQ(document.error(), ViewerError::too_large("bytes"));
  }
}

TEST(ViewDocument, PagesAndWidths) {
  ViewDocument text = text_document("one\ntwo");
  struct Case {
    std::uint32_t requested;
    std::uint32_t width;
    std::uint32_t height;
  };
  const Case cases[] = {{0, 64, 82}, {64, 64, 82}, {65, 65, 84}, {408, 408, 528}, {5000, 4096, 5300}};
  for (const Case& c : cases) {
    auto page = render_document_page(text, 0, c.requested, lines);
    ASSERT_TRUE(page) << c.requested;
    EXPECT_EQ(page->width, c.width) << c.requested;
    EXPECT_EQ(page->height, c.height) << c.requested;
  }
  std::string many;
  for (int i = 0; i < 82'000; ++i) many += "r\n";
  ViewDocument long_text = text_document(many);
  EXPECT_EQ(document_page_count(long_text), 2000u);
  EXPECT_TRUE(render_document_page(long_text, 1999, 816, lines));
  EXPECT_EQ(render_document_page(long_text, 2000, 816, lines).error(), ViewerError::no_such_page());

  ViewDocument image = open_ok(wiping(make_png(5, 3)), DocumentKind::Image);
  EXPECT_EQ(document_page_count(image), 1u);
  EXPECT_EQ(document_page_size(image, 0), (std::pair<std::uint32_t, std::uint32_t>(5, 3)));
  EXPECT_EQ(document_page_size(image, 1).error(), ViewerError::no_such_page());
}

TEST(ViewDocument, DrawWidthStaysWithinThePixelCap) {
  struct Case {
    const char* what;
    std::pair<std::uint32_t, std::uint32_t> size;
    std::uint32_t requested;
    std::optional<std::uint32_t> width;  // nothing: too large to show
  };
  const Case cases[] = {
      {"letter at its own width", {612, 792}, 816, 816},
      {"below the narrowest", {612, 792}, 0, 64},
      {"above the widest", {612, 792}, 5000, 4096},
      {"a long picture, asked wide", {1000, 20000}, 6600, 1414},
      {"a long picture, asked narrower than its widest", {1000, 20000}, 1100, 1100},
      // At 2,126 the last row, a part row drawn whole, would cross the cap.
      {"a receipt", {226, 2000}, 4096, 2125},
      {"the longest page that draws", {1, 9765}, 2000, 64},
      {"too long at any width", {1, 9766}, 64, std::nullopt},
      {"a wide strip", {20000, 1}, 4096, 4096},
  };
  for (const Case& c : cases) {
    auto width = page_draw_width(c.size, c.requested);
    if (!c.width) {
      ASSERT_FALSE(width) << c.what;
      EXPECT_EQ(fmt_viewer_error(width.error()), "this file is too large to show (page size)") << c.what;
      continue;
    }
    ASSERT_TRUE(width) << c.what;
    EXPECT_EQ(*width, *c.width) << c.what;
  }
}

// The widths the viewer asks for: its frame, 240 to 1,100 pixels wide, at
// every zoom it offers, at device scale 1 and 2.
std::vector<std::uint32_t> viewer_widths() {
  std::vector<std::uint32_t> widths;
  for (double zoom : {0.5, 0.75, 1.0, 1.25, 1.5, 2.0, 3.0}) {
    for (double frame : {240.0, 1100.0}) {
      const auto css_width = static_cast<std::uint32_t>(std::lround(frame * zoom));
      for (std::uint32_t scale : {1U, 2U}) widths.push_back(css_width * scale);
    }
  }
  return widths;
}

// A long screenshot and a till receipt, made by ImageMagick and qpdf: each
// draws at every width the viewer asks for, the widest ones at the widest
// width within the cap, whole down to its last row.
TEST(ViewDocument, LongPagesDrawAtEveryZoom) {
  if (!tuq::testing::have_tool("convert") || !tuq::testing::have_tool("qpdf")) {
    GTEST_SKIP() << "ImageMagick or qpdf is not installed";
  }
  tuq::testing::TempFolder folder("tuq-long-pages");
  const auto picture = folder / "screenshot.png";
  ASSERT_TRUE(tuq::testing::imagemagick_convert(
      folder.path(), "-size 1000x20000 gradient:red-blue " + tuq::testing::shell_quoted(picture)));
  const auto receipt = folder / "receipt.pdf";
  ASSERT_TRUE(tuq::testing::qpdf_one_page(receipt, 226, 2000, "0 0 1 rg 0 0 226 2000 re f"));
  auto read = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return crypto::WipingBytes(std::istreambuf_iterator<char>(in), {});
  };
  struct Case {
    const char* what;
    std::filesystem::path path;
    DocumentKind kind;
    std::uint32_t widest;
    std::array<int, 3> last_row;  // RGB of the middle of the last whole row
  };
  const Case cases[] = {
      {"1000 x 20000 pixel picture", picture, DocumentKind::Image, 1414, {0, 0, 255}},
      {"226 x 2000 point page", receipt, DocumentKind::Pdf, 2125, {0, 0, 255}},
  };
  const Watermark watermark(lines);
  for (const Case& c : cases) {
    const ViewDocument document = open_ok(read(c.path), c.kind);
    auto size = document_page_size(document, 0);
    ASSERT_TRUE(size) << c.what;
    std::uint32_t widest_asked = 0;
    for (std::uint32_t asked : viewer_widths()) {
      auto width = page_draw_width(*size, asked);
      ASSERT_TRUE(width) << c.what << " at " << asked;
      EXPECT_EQ(*width, std::min({asked, RenderLimits::widest, c.widest})) << c.what << " at " << asked;
      widest_asked = std::max(widest_asked, asked);
    }
    // Every width at the cap gives the same picture: it is drawn once, as
    // asked for the widest, with time to spare on a slow build.
    auto page = render_document_page(document, 0, widest_asked, watermark, nullptr, {}, std::chrono::minutes(10));
    ASSERT_TRUE(page) << c.what << ": " << fmt_viewer_error(page.error());
    EXPECT_EQ(page->width, c.widest) << c.what;
    EXPECT_LE(std::uint64_t{page->width} * page->height, RenderLimits::most_page_pixels) << c.what;
    // A PDF page's last row may be a part row, drawn whole.
    EXPECT_LE(page->height - page_draw_height(*size, c.widest), 1U) << c.what;
    const std::size_t last_whole_row = page->height - 2;
    const std::uint8_t* bottom = page->pixels.data() + (last_whole_row * page->width + page->width / 2) * 4;
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(bottom[i], c.last_row[i], 48) << c.what << " channel " << i;
  }
}

TEST(ViewDocument, EveryKindIsWatermarked) {
  std::vector<ViewDocument> documents;
  documents.push_back(text_document(""));
  documents.push_back(open_ok(wiping(make_pdf({{"0 0 612 792", ""}})), DocumentKind::Pdf));
  documents.push_back(open_ok(wiping(make_png(8, 8)), DocumentKind::Image));
  for (const ViewDocument& document : documents) {
    auto plain = render_document_page(document, 0, 816, {});
    auto marked = render_document_page(document, 0, 816, lines);
    ASSERT_TRUE(plain);
    ASSERT_TRUE(marked);
    EXPECT_NE(plain->pixels, marked->pixels);
  }
}

// Hashes of one rendered page per kind, so that any change in rendering,
// resampling, flattening or the watermark shows up here.
TEST(ViewDocument, GoldenRenders) {
  PdfPage drawn{"0 0 200 100", "0 0 1 rg 20 20 60 60 re f 1 0 0 rg 120 10 50 30 re f", "<<>>"};
  struct Case {
    const char* what;
    ViewDocument document;
    std::uint32_t width;
    const char* sha256;
  };
  Case cases[] = {
      {"text", text_document("Quarterly figures\n\tlines of text \xc3\xa9t\xc3\xa9 \xe2\x82\xac"), 816,
       "2114eaeba339159ea516c9e965cfb35672b7de6851ba52ed7b700ab780ad53c8"},
      {"pdf", open_ok(wiping(make_pdf({drawn})), DocumentKind::Pdf), 400,
       "30892c5a7091931a0f3a1a6074cade70ca14c5f2f31aaf0ab11d57322ea2ee18"},
      {"png", open_ok(wiping(make_png(5, 3)), DocumentKind::Image), 640,
       "9edfbe1c0539b38f8836849e26c5c47f810be8d70291e08c0f40f0b2a1dd252a"},
      {"jpeg", open_ok(wiping(make_jpeg(6, 4)), DocumentKind::Image), 600,
       "b6feb6a36c53edff9d0eb0502cbc709ee36e65ffdc51e2c87a9aa61a8ea0648b"},
      {"gif", open_ok(wiping(make_gif(4, 2)), DocumentKind::Image), 1000,
       "294d4d220439c90599cca8e7bc4e1f2314d48e0bf9cc43a5d41580ed05b21e43"},
      {"webp", open_ok(wiping(make_webp(3, 2)), DocumentKind::Image), 1800,
       "4f302ab9e07bae22da89915dac983ad6f55e43a584c309164778dc90e5ca3708"},
  };
  for (Case& c : cases) {
    auto page = render_document_page(c.document, 0, c.width, lines);
    ASSERT_TRUE(page) << c.what;
    EXPECT_EQ(crypto::to_hex(crypto::sha256(page->pixels)), c.sha256)
        << c.what << " " << page->width << "x" << page->height;
  }
}

std::unique_ptr<ViewSession> session_of(ViewDocument document, std::string name = "notes.txt") {
  auto session = new_view_session(std::move(document), lines, std::string(32, 'a'), "/tmp/x.tuq", std::move(name),
                                  "Ann <ann@example.com>");
  EXPECT_TRUE(session);
  return std::move(*session);
}

TEST(Views, IdsLabelsAndClosing) {
  Views views;
  EXPECT_EQ(views.insert(session_of(text_document("a"))), 1u);
  EXPECT_EQ(views.insert(session_of(text_document("b"))), 2u);
  views.clear();
  EXPECT_EQ(views.insert(session_of(text_document("c"))), 3u);

  struct Case {
    std::uint64_t id;
    std::string label;
    std::string error;
  };
  const Case cases[] = {
      {3, "view-03", "not your view"}, {3, "view-+3", "not your view"}, {3, "view-3 ", "not your view"},
      {3, "main", "not your view"},    {4, "view-3", "not your view"},  {1, "view-1", "this view has been closed"},
  };
  for (const Case& c : cases) {
    auto found = views.get_for_window(c.id, c.label);
    ASSERT_FALSE(found) << c.label;
    EXPECT_EQ(fmt_viewer_error(found.error()), c.error) << c.label;
  }
  ASSERT_TRUE(views.get_for_window(3, "view-3"));
  views.remove(99);
  views.remove(3);
  EXPECT_EQ(fmt_viewer_error(views.get_for_window(3, "view-3").error()), "this view has been closed");
}

// A render that holds the session while its window closes stays safe: it
// either finishes or learns that the view has closed; once closed, a held
// session draws nothing more.
TEST(Views, RemovedWhileRenderingIsSafeAndThenClosed) {
  Views views;
  std::uint64_t id = views.insert(session_of(text_document("some text")));
  auto held = views.get_for_window(id, "view-" + std::to_string(id));
  ASSERT_TRUE(held);
  std::thread closer([&] { views.remove(id); });
  auto page = (*held)->render_page(0, 816);
  closer.join();
  if (!page) {
    EXPECT_EQ(fmt_viewer_error(page.error()), "this view has been closed");
  }
  EXPECT_FALSE(views.get_for_window(id, "view-" + std::to_string(id)));
  auto after = (*held)->render_page(0, 816);
  ASSERT_FALSE(after);
  EXPECT_EQ(fmt_viewer_error(after.error()), "this view has been closed");
}

// A page that takes minutes to draw holds up no other page of its view, and
// closing the view ends its draw.
TEST(Views, SlowPageBlocksNoOtherAndCloseStopsIt) {
  ViewDocument pdf = open_ok(wiping(nested_forms_pdf(6, 1)), DocumentKind::Pdf);
  auto made = new_view_session(std::move(pdf), lines, "", "", "", "");
  ASSERT_TRUE(made);
  Views views;
  std::uint64_t id = views.insert(std::move(*made));
  auto session = views.get_for_window(id, "view-" + std::to_string(id));
  ASSERT_TRUE(session);
  auto slow = std::async(std::launch::async, [&] { return (*session)->render_page(0, 816); });
  auto plain = (*session)->render_page(1, 816);
  ASSERT_TRUE(plain) << fmt_viewer_error(plain.error());
  // The slow page runs for minutes unless stopped (its budget is 20 s).
  EXPECT_NE(slow.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  views.remove(id);
  auto stopped = slow.get();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(fmt_viewer_error(stopped.error()), "this view has been closed");
}

// A newer request for a page stops the older one's draw.
TEST(Views, NewerRequestForAPageStopsTheOlder) {
  ViewDocument pdf = open_ok(wiping(nested_forms_pdf(6)), DocumentKind::Pdf);
  auto session = new_view_session(std::move(pdf), lines, "", "", "", "");
  ASSERT_TRUE(session);
  auto one = std::async(std::launch::async, [&] { return (*session)->render_page(0, 816); });
  auto other = std::async(std::launch::async, [&] { return (*session)->render_page(0, 900); });
  // Whichever came first is stopped by the other; the survivor runs until the
  // view closes. A draw stopped while MuPDF reads the page's nested forms
  // ends only once that reading is done: at once in a plain build, but it can
  // take many seconds under a sanitizer, hence the long wait.
  auto ready = [](auto& draw) { return draw.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready; };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!ready(one) && !ready(other) && std::chrono::steady_clock::now() < deadline) {}
  const bool one_stopped = ready(one);
  ASSERT_TRUE(one_stopped || ready(other)) << "neither draw was stopped";
  auto stopped = one_stopped ? one.get() : other.get();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(fmt_viewer_error(stopped.error()), "this file can't be shown: this page can't be drawn");
  (*session)->close();
  auto survivor = one_stopped ? other.get() : one.get();
  ASSERT_FALSE(survivor);
  EXPECT_EQ(fmt_viewer_error(survivor.error()), "this view has been closed");
}

TEST(Views, InfoOfAThreePageText) {
  std::string text;
  for (int i = 0; i < 41 * 2 + 1; ++i) text += "row\n";
  auto session = session_of(text_document(text), "a \"quoted\" name.txt");
  EXPECT_EQ(
      write_view_info(*session),
      R"({"file_name":"a \"quoted\" name.txt","sender":"Ann <ann@example.com>","pages":[[816,1056],[816,1056],[816,1056]]})");
}

TEST(Views, PageSizeFailureStopsTheSession) {
  ViewDocument pdf = open_ok(wiping(make_pdf({{"0 0 612 792", ""}, {"0 0 20001 100", ""}})), DocumentKind::Pdf);
  auto session = new_view_session(std::move(pdf), lines, "", "", "", "");
  ASSERT_FALSE(session);
  EXPECT_EQ(fmt_viewer_error(session.error()), "this file can't be shown: unusable page size");
}

}  // namespace
}  // namespace tuq::viewer
