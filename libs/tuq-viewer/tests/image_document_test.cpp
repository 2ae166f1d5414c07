/*
 * Opens image bytes with open_image_document, draws the result with draw_image_page and compares
 * sizes, pixels or error texts with values worked out separately. Simple pictures come from the
 * makers in fixtures.hpp, hand-written byte lists or an ImageDocument filled in directly. For the
 * rest, ImageMagick and gif2webp write files into a temporary folder, and those tests skip when
 * the tools are absent. Orientation is tested by splicing an Exif block into finished PNG or JPEG
 * bytes. A document that opened can be drawn repeatedly at different sizes, and for a JPEG an open
 * that succeeds does not promise that a draw will.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "common/outside_tools.hpp"
#include "common/temp_folder.hpp"
#include "fixtures.hpp"
#include "tuq/viewer/image_document.hpp"

namespace tuq::viewer {
namespace {

using namespace testing;

// Folds success and failure into one string, so a table can compare exact messages. A picture that
// opens by mistake gives "opened", which matches no expected error and shows up plainly in the
// failure text.
std::string open_error(const std::vector<std::uint8_t>& bytes) {
  auto image = open_image_document(bytes);
  return image ? "opened" : fmt_viewer_error(image.error());
}

// No file name or type is passed in, so the bytes alone must identify the format. GIF has a test
// of its own below, because its palette and frames need different expected pixels.
TEST(ImageDocument, EveryFormatDecodesByContent) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::uint32_t width, height;
    // When true, the decoded pixels must equal test_pixels exactly. JPEG changes colours slightly,
    // so for it only the sizes and the length of the drawn page are checked.
    bool lossless;
  };
  const Case cases[] = {
      {"png", make_png(5, 3), 5, 3, true},
      {"jpeg", make_jpeg(6, 4), 6, 4, false},
      {"webp", make_webp(3, 2), 3, 2, true},
  };
  for (const Case& c : cases) {
    auto image = open_image_document(c.bytes);
    ASSERT_TRUE(image) << c.what << ": " << fmt_viewer_error(image.error());
    EXPECT_EQ(image->width, c.width) << c.what;
    EXPECT_EQ(image->height, c.height) << c.what;
    auto own_size = draw_image_page(*image, c.width, c.height);
    ASSERT_TRUE(own_size) << c.what << ": " << fmt_viewer_error(own_size.error());
    ASSERT_EQ(own_size->pixels.size(), static_cast<std::size_t>(c.width) * c.height * 4) << c.what;
    if (c.lossless) {
      ASSERT_EQ(image->pixels.size(), static_cast<std::size_t>(c.width) * c.height * 4) << c.what;
      // A fully transparent pixel's colour is not kept by every decoder.
      auto expected = test_pixels(c.width, c.height);
      std::vector<std::uint8_t> got(image->pixels.begin(), image->pixels.end());
      // Clears red, green and blue of pixel (0, 0) in both copies, the one pixel test_pixels makes
      // transparent. Its alpha, at index 3, is left alone and so is still compared.
      for (auto* pixels : {&expected, &got}) (*pixels)[0] = (*pixels)[1] = (*pixels)[2] = 0;
      EXPECT_EQ(got, expected) << c.what;
    }
  }
}

TEST(ImageDocument, GifShowsItsFirstFrameWithTransparency) {
  auto image = open_image_document(make_gif(4, 2));
  ASSERT_TRUE(image) << fmt_viewer_error(image.error());
  ASSERT_EQ(image->width, 4u);
  ASSERT_EQ(image->height, 2u);
  // Follows from make_gif's index (x + y) % 4: the top row has indexes 0, 1, 2, 3 and the second
  // row 1, 2, 3, 0. Index 3 is transparent and must come out as four zeros, not as its palette
  // colour (9, 9, 9). The second frame is index 0 throughout, so showing it would turn pixel (1,
  // 0) red instead of green.
  const std::uint8_t expected[8][4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {0, 0, 0, 0},
                                       {0, 255, 0, 255}, {0, 0, 255, 255}, {0, 0, 0, 0},     {255, 0, 0, 255}};
  for (int i = 0; i < 8; ++i) {
    for (int c = 0; c < 4; ++c) EXPECT_EQ(image->pixels[static_cast<std::size_t>(i * 4 + c)], expected[i][c]) << i;
  }
}

TEST(ImageDocument, Refusals) {
  // The BMP and TIFF samples stop after their opening bytes. That is enough for the
  // unsupported-format message, which differs from the "not an image" given for empty input.
  std::vector<std::uint8_t> bmp = {'B', 'M', 0x3a, 0, 0, 0, 0, 0, 0, 0, 0x36, 0, 0, 0};
  std::vector<std::uint8_t> tiff = {'I', 'I', 42, 0, 8, 0, 0, 0};
  // The PNG signature survives the cut, so this has to be reported as a damaged image and not as
  // an unknown format.
  std::vector<std::uint8_t> truncated = make_png(8, 8);
  truncated.resize(truncated.size() / 2);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  // The sizes sit just past one limit at a time. 10001 x 10000 is 100,010,000 pixels with both
  // sides under 20,000, while 20001 x 10 is only 200,010 pixels and fails on width alone. 30000 x
  // 30000 breaks the side limits as well but is reported by its pixel count, so the order of the
  // checks is part of what is tested.
  const Case cases[] = {
      {"empty", {}, "this file can't be shown: not an image"},
      {"bmp", bmp, "this file can't be shown: only PNG, JPEG, GIF and WebP images can be shown"},
      {"tiff", tiff, "this file can't be shown: only PNG, JPEG, GIF and WebP images can be shown"},
      // Refused from the header alone: nothing the size of the picture is made.
      // Each size refusal names the limit and the picture's own size.
      {"30000 x 30000", png_claiming(30'000, 30'000),
       "this file is too large to show (image size: 30000 x 30000 pixels, more than 100,000,000 pixels)"},
      {"10001 x 10000", png_claiming(10'001, 10'000),
       "this file is too large to show (image size: 10001 x 10000 pixels, more than 100,000,000 pixels)"},
      {"20001 x 10", png_claiming(20'001, 10),
       "this file is too large to show (image width: 20001 x 10 pixels, wider than 20,000 pixels)"},
      {"10 x 20001", png_claiming(10, 20'001),
       "this file is too large to show (image height: 10 x 20001 pixels, taller than 20,000 pixels)"},
      {"0 x 10", png_claiming(0, 10), "this file can't be shown: damaged image"},
      {"header without pixels", png_claiming(4, 4), "this file can't be shown: damaged image"},
      {"cut in half", truncated, "this file can't be shown: damaged image"},
      {"jpeg marker only", {0xFF, 0xD8, 0xFF, 0xE0}, "this file can't be shown: damaged image"},
      {"gif signature only", {'G', 'I', 'F', '8', '9', 'a'}, "this file can't be shown: damaged image"},
      {"webp signature only",
       {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'},
       "this file can't be shown: damaged image"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(open_error(c.bytes), c.error) << c.what;
  }
}

// A frame of 2 x 2 on a logical screen of 11778 x 5633 (35 bytes): only
// the frame is decoded and drawn, at what a 2 x 2 picture costs.
TEST(ImageDocument, SmallFrameOnALargeScreenCostsTheFrame) {
  // The screen is 66,345,474 pixels with both sides under 20,000, so the size limits let it
  // through. Held whole at 4 bytes a pixel it would take about 265 MB, against 16 bytes for the
  // frame.
  const std::vector<std::uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a', 0x02, 0x2E, 0x01, 0x16, 0x80, 0,
                                         0,   255, 0,   0,   0,   0,   255,  0x2C, 0,    0,    0,    0,
                                         2,   0,   2,   0,   0,   2,   2,    0x84, 0x51, 0,    0x3B};
  auto image = open_image_document(gif);
  ASSERT_TRUE(image) << fmt_viewer_error(image.error());
  EXPECT_EQ(image->width, 11778U);
  EXPECT_EQ(image->height, 5633U);
  // The document reports the full screen as its size, while its pixel buffer holds just the area
  // shown_part names. Code that indexes pixels by width and height would run far past the end
  // here.
  EXPECT_EQ(shown_part(*image), (ImageArea{0, 0, 2, 2}));
  EXPECT_EQ(image->pixels.size(), 2U * 2 * 4);
  // At 816 wide, one page pixel covers about 14 picture pixels, so the 2 x 2 frame is about a
  // seventh of a pixel across. The check below reads the first pixel of row 200, well away from
  // it.
  auto page = draw_image_page(*image, 816, 390);
  ASSERT_TRUE(page) << fmt_viewer_error(page.error());
  // The frame is a fraction of a pixel there: all but the corner is paper.
  EXPECT_EQ(std::vector<int>(page->pixels.begin() + 4 * 816 * 200, page->pixels.begin() + 4 * 816 * 200 + 4),
            (std::vector<int>{255, 255, 255, 255}));
}

// Frames placed off the canvas' corner, made by ImageMagick (GIF) and by
// gif2webp from it (an animated WebP): drawn at any size, the page is the
// one ImageMagick's flattening of the first frame onto a clear canvas draws.
TEST(ImageDocument, PlacedFramesDrawAsTheirWholeCanvas) {
  // Both tools are needed, since the WebP is converted from the GIF that ImageMagick writes. The
  // three commands below must therefore run in this order.
  if (!tuq::testing::have_tool("convert") || !tuq::testing::have_tool("gif2webp")) {
    GTEST_SKIP() << "ImageMagick or gif2webp is not installed";
  }
  tuq::testing::TempFolder folder("tuq-placed-frames");
  const auto gif = folder / "anim.gif";
  const auto webp = folder / "anim.webp";
  const auto flat = folder / "first.png";
  using tuq::testing::shell_quoted;
  // Both frames sit at (10, 5) on a 40 x 30 canvas. The second differs in size and colour (6 x 2,
  // lime), so drawing the wrong frame cannot match the reference.
  ASSERT_TRUE(
      tuq::testing::run_quietly("convert -size 4x3 gradient:red-blue \\( -size 6x2 xc:lime \\) -set page 40x30+10+5"
                                " -loop 0 " +
                                shell_quoted(gif)));
  ASSERT_TRUE(tuq::testing::run_quietly("gif2webp " + shell_quoted(gif) + " -o " + shell_quoted(webp)));
  // The "[0]" selects the first frame, and flattening onto "none" spreads it over the full canvas
  // with clear surroundings. That gives a reference that does not depend on how placed frames are
  // handled.
  ASSERT_TRUE(tuq::testing::run_quietly("convert " + shell_quoted(gif.string() + "[0]") +
                                        " -background none -flatten " + shell_quoted(flat)));
  // A file that cannot be read gives an empty vector, which open_image_document refuses, so the
  // assertions below fail instead of comparing nothing.
  auto read = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
  };
  auto whole = open_image_document(read(flat));
  ASSERT_TRUE(whole) << fmt_viewer_error(whole.error());
  // The reference must not be a placed part itself, or both sides of the comparison would go
  // through the same placement code.
  ASSERT_FALSE(whole->part);
  for (const auto& path : {gif, webp}) {
    auto placed = open_image_document(read(path));
    ASSERT_TRUE(placed) << path << ": " << fmt_viewer_error(placed.error());
    ASSERT_EQ(placed->width, 40U) << path;
    ASSERT_EQ(placed->height, 30U) << path;
    // The frame is 4 x 3, 12 pixels, against a bound of 120. The slack matters for WebP, whose
    // animation frames can only start at even offsets, so the top edge at 5 cannot be kept exactly
    // and the stored frame may be larger.
    EXPECT_LT(std::size_t{shown_part(*placed).width} * shown_part(*placed).height, 40U * 30 / 10) << path;
    // One size is the canvas' own, one enlarges by 2.5 and one shrinks by ratios that differ
    // slightly by axis (17/40 and 13/30). The pages must match byte for byte, so the edges of the
    // frame have to blend with the clear canvas just as they do in the flattened picture.
    for (const auto& [width, height] : {std::pair(40U, 30U), std::pair(100U, 75U), std::pair(17U, 13U)}) {
      auto ours = draw_image_page(*placed, width, height);
      auto theirs = draw_image_page(*whole, width, height);
      ASSERT_TRUE(ours && theirs) << path << " at " << width;
      EXPECT_TRUE(ours->pixels == theirs->pixels) << path << " at " << width;
    }
  }
}

// A PNG with an eXIf chunk (after IHDR) whose TIFF says `orientation`, in
// either byte order.
std::vector<std::uint8_t> png_with_orientation(std::uint32_t w, std::uint32_t h, int orientation, bool big_endian) {
  std::vector<std::uint8_t> png = make_png(w, h);
  // Both versions carry the same content, and only the order of bytes within each number differs.
  // The orientation is a two-byte value, so its zero byte comes before it in the "MM" form and
  // after it in the "II" form.
  std::vector<std::uint8_t> tiff =
      big_endian
          ? std::vector<std::uint8_t>{'M',  'M',  0, 42, 0, 0, 0, 8, 0, 1,
                                      0x01, 0x12, 0, 3,  0, 0, 0, 1, 0, static_cast<std::uint8_t>(orientation),
                                      0,    0,    0, 0,  0, 0}
          : std::vector<std::uint8_t>{
                'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, static_cast<std::uint8_t>(orientation),
                0,   0,   0,  0, 0, 0, 0};
  std::vector<std::uint8_t> chunk;
  put32_be(chunk, static_cast<std::uint32_t>(tiff.size()));
  chunk.insert(chunk.end(), {'e', 'X', 'I', 'f'});
  chunk.insert(chunk.end(), tiff.begin(), tiff.end());
  // A PNG chunk's checksum covers its type and data but not the four length bytes, hence the + 4
  // and - 4. The length written first counts the data alone.
  put32_be(chunk, static_cast<std::uint32_t>(crc32(0, chunk.data() + 4, static_cast<uInt>(chunk.size() - 4))));
  png.insert(png.begin() + 33, chunk.begin(), chunk.end());  // signature (8) and IHDR (25)
  return png;
}

// Each orientation puts the stored pixel (sx, sy) at (x, y) of the upright picture.
TEST(ImageDocument, ExifOrientationTurnsThePictureUpright) {
  // Unequal sides reveal a missed swap of width and height. At this size x * 40 reaches 160 and y
  // * 40 reaches 80, so no colour wraps and each pixel differs from the others, which pins down
  // where it came from.
  const std::uint32_t w = 5;
  const std::uint32_t h = 3;
  const auto stored = test_pixels(w, h);
  for (int orientation = 1; orientation <= 8; ++orientation) {
    for (bool big_endian : {false, true}) {
      auto image = open_image_document(png_with_orientation(w, h, orientation, big_endian));
      ASSERT_TRUE(image) << orientation;
      // Orientations 5 to 8 exchange rows and columns, so the upright picture is 3 x 5 instead of
      // 5 x 3.
      const bool swapped = orientation >= 5;
      ASSERT_EQ(image->width, swapped ? h : w) << orientation;
      ASSERT_EQ(image->height, swapped ? w : h) << orientation;
      for (std::uint32_t y = 0; y < image->height; ++y) {
        for (std::uint32_t x = 0; x < image->width; ++x) {
          // Where the picture's upright (x, y) was stored, by the EXIF table.
          const std::uint32_t sx[9] = {0, x, w - 1 - x, w - 1 - x, x, y, y, w - 1 - y, w - 1 - y};
          // Index 0 is filler, as orientations start at 1. For orientation 6, upright (0, 0) reads
          // sx = 0 and sy = 3 - 1 - 0 = 2, the stored bottom left corner. Entries for the other
          // orientations may wrap below zero, which is harmless because only the selected one is
          // used as an index.
          const std::uint32_t sy[9] = {0, y, y, h - 1 - y, h - 1 - y, x, h - 1 - x, h - 1 - x, x};
          const std::uint8_t* got = image->pixels.data() + (static_cast<std::size_t>(y) * image->width + x) * 4;
          const std::uint8_t* want =
              stored.data() + (static_cast<std::size_t>(sy[orientation]) * w + sx[orientation]) * 4;
          // All four channels are compared, including the colour under the transparent pixel, so
          // the PNG path has to keep that colour too.
          ASSERT_EQ(std::vector<int>(got, got + 4), std::vector<int>(want, want + 4))
              << "orientation " << orientation << " at " << x << "," << y;
        }
      }
    }
  }
}

// A JPEG with an APP1 Exif segment (first after the start marker) whose
// TIFF says `orientation`.
std::vector<std::uint8_t> jpeg_with_orientation(std::vector<std::uint8_t> jpeg, int orientation) {
  const std::vector<std::uint8_t> body = {'E', 'x',  'i',  'f', 0,
                                          0,   'I',  'I',  42,  0,
                                          8,   0,    0,    0,   1,
                                          0,   0x12, 0x01, 3,   0,
                                          1,   0,    0,    0,   static_cast<std::uint8_t>(orientation),
                                          0,   0,    0,    0,   0,
                                          0,   0};
  // A JPEG segment's length includes its own two bytes: 32 bytes of body give 34. The high byte is
  // fixed at 0, so the body may not grow beyond 253 bytes.
  std::vector<std::uint8_t> segment = {0xFF, 0xE1, 0, static_cast<std::uint8_t>(body.size() + 2)};
  segment.insert(segment.end(), body.begin(), body.end());
  jpeg.insert(jpeg.begin() + 2, segment.begin(), segment.end());
  return jpeg;
}

// Returns an empty vector when the file cannot be opened, leaving the caller's own assertions to
// report it.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A JPEG is decoded at the fewest eighths of its size that cover the page
// upright, never fewer: a 4000 x 3000 photograph, and the same turned right.
TEST(ImageDocument, JpegScaleCoversThePage) {
  if (!tuq::testing::have_tool("convert")) GTEST_SKIP() << "ImageMagick is not installed";
  tuq::testing::TempFolder folder("tuq-jpeg-scale");
  const auto path = folder / "photo.jpg";
  ASSERT_TRUE(tuq::testing::run_quietly("convert -size 4000x3000 xc:white " + tuq::testing::shell_quoted(path)));
  const std::vector<std::uint8_t> photo = read_file(path);
  struct Case {
    int orientation;
    std::uint32_t width, height;
    unsigned eighths;
  };
  // One eighth of 4000 x 3000 is 500 x 375, so 500 x 375 needs 1 and 501 x 376 already needs 2.
  // Pages larger than the picture stay at 8. Orientations 6 and 8 compare against an upright 3000
  // x 4000: for 816 x 1088, two eighths give 750 x 1000, too small, so the answer is 3.
  const Case cases[] = {
      {1, 64, 48, 1},     {1, 500, 375, 1},   {1, 501, 376, 2},   {1, 816, 612, 2},
      {1, 1224, 918, 3},  {1, 2048, 1536, 5}, {1, 3500, 2625, 7}, {1, 3501, 2626, 8},
      {1, 4096, 3072, 8}, {6, 816, 1088, 3},  {8, 2048, 2731, 6}, {3, 816, 612, 2},
  };
  for (const Case& c : cases) {
    auto image = open_image_document(jpeg_with_orientation(photo, c.orientation));
    ASSERT_TRUE(image) << fmt_viewer_error(image.error());
    EXPECT_EQ(jpeg_draw_eighths(*image, c.width, c.height), c.eighths)
        << "orientation " << c.orientation << " at " << c.width << " x " << c.height;
  }
  // Formats other than JPEG have no reduced decoding, which is reported as no value and not as 8.
  auto png = open_image_document(make_png(5, 3));
  ASSERT_TRUE(png);
  EXPECT_EQ(jpeg_draw_eighths(*png, 5, 3), std::nullopt);
}

// Four colours, one a quarter, written by ImageMagick as RGB and as CMYK
// (Adobe's inverted inks) and stored turned: drawn from any scale, each
// quarter of the upright page has the colour the EXIF table puts there, and
// a scale kept from an earlier draw gives the same page again.
TEST(ImageDocument, ScaledJpegKeepsColoursAndOrientation) {
  if (!tuq::testing::have_tool("convert")) GTEST_SKIP() << "ImageMagick is not installed";
  tuq::testing::TempFolder folder("tuq-jpeg-scaled");
  using tuq::testing::shell_quoted;
  const std::uint32_t w = 640;
  const std::uint32_t h = 480;
  // Red and lime form the top row, blue and yellow the bottom. The colours array below lists them
  // in that same order, and the index calculation depends on it.
  const std::string quarters =
      "-size 320x240 xc:red xc:lime +append \\( -size 320x240 xc:blue xc:yellow +append \\) -append";
  const std::vector<int> colours[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0}};
  for (const char* colour_space : {"sRGB", "CMYK"}) {
    const auto path = folder / (std::string(colour_space) + ".jpg");
    ASSERT_TRUE(tuq::testing::run_quietly("convert " + quarters + " -colorspace " + colour_space + " -quality 95 " +
                                          shell_quoted(path)));
    const std::vector<std::uint8_t> stored = read_file(path);
    for (int orientation : {1, 3, 6, 8}) {
      auto image = open_image_document(jpeg_with_orientation(stored, orientation));
      ASSERT_TRUE(image) << colour_space << ": " << fmt_viewer_error(image.error());
      const bool swapped = orientation >= 5;
      // By the rule tested above, the unturned 640 x 480 picture is decoded at 1, 3 and 8 eighths
      // for these widths. The same document serves all three, so whatever a draw keeps is present
      // for the next one.
      for (std::uint32_t width : {80U, 200U, 816U}) {
        const std::uint32_t height = width * (swapped ? w : h) / (swapped ? h : w);
        auto page = draw_image_page(*image, width, height);
        ASSERT_TRUE(page) << fmt_viewer_error(page.error());
        for (std::uint32_t qy = 0; qy < 2; ++qy) {
          for (std::uint32_t qx = 0; qx < 2; ++qx) {
            // Samples the middle of each quarter, at 1/4 and 3/4 of the page. Near the borders,
            // JPEG compression and resampling mix neighbouring colours.
            const std::uint32_t x = width * (1 + 2 * qx) / 4;
            const std::uint32_t y = height * (1 + 2 * qy) / 4;
            // Where the upright (x, y) was stored, by the EXIF table, in stored pixels.
            const std::uint32_t ux = x * (swapped ? h : w) / width;
            const std::uint32_t uy = y * (swapped ? w : h) / height;
            const std::uint32_t sx[9] = {0, ux, w - 1 - ux, w - 1 - ux, ux, uy, uy, w - 1 - uy, w - 1 - uy};
            const std::uint32_t sy[9] = {0, uy, uy, h - 1 - uy, h - 1 - uy, ux, h - 1 - ux, h - 1 - ux, ux};
            // The index is 2 for the lower half plus 1 for the right half. With orientation 6 on
            // an 80 x 106 page, the first sample (20, 26) maps to ux = 120 and uy = 156, hence
            // stored (156, 359): left and lower, index 2, so blue is expected at the upright top
            // left.
            const std::vector<int>& want =
                colours[(sy[orientation] < h / 2 ? 0 : 2) + (sx[orientation] < w / 2 ? 0 : 1)];
            const std::uint8_t* got = page->pixels.data() + (std::size_t{y} * width + x) * 4;
            for (int c = 0; c < 3; ++c) {
              // The margin absorbs JPEG loss and the CMYK conversion. It cannot hide a misplaced
              // quarter, since any two of the four colours differ by 255 in at least one channel.
              EXPECT_NEAR(got[c], want[static_cast<std::size_t>(c)], 24)
                  << colour_space << ", orientation " << orientation << ", " << width << " wide, at " << x << "," << y
                  << " channel " << c;
            }
          }
        }
        auto again = draw_image_page(*image, width, height);
        ASSERT_TRUE(again);
        EXPECT_TRUE(again->pixels == page->pixels) << colour_space << " at " << width;
      }
    }
  }
}

// A JPEG cut short is refused when opened; one whose picture data lost its
// middle but kept its end opens, and each draw of it is refused as damaged.
TEST(ImageDocument, DamagedJpegData) {
  const std::vector<std::uint8_t> photo = make_jpeg(400, 300);
  std::vector<std::uint8_t> cut(photo.begin(), photo.begin() + static_cast<long>(photo.size() / 2));
  EXPECT_EQ(open_error(cut), "this file can't be shown: damaged image");
  std::vector<std::uint8_t> hollow(photo.begin(), photo.begin() + static_cast<long>(photo.size() / 2));
  // The last 16 bytes include the JPEG end marker. They are the only difference from the cut file
  // above, yet they are enough for the open to succeed, so the gap comes to light when the data is
  // decoded for a draw.
  hollow.insert(hollow.end(), photo.end() - 16, photo.end());
  auto image = open_image_document(hollow);
  ASSERT_TRUE(image) << fmt_viewer_error(image.error());
  // These widths call for 1, 2 and 8 eighths, so the damage must be noticed at reduced scales as
  // well as at full size, and again on each draw after a failed one.
  for (std::uint32_t width : {50U, 100U, 400U}) {
    auto page = draw_image_page(*image, width, width * 3 / 4);
    ASSERT_FALSE(page) << width;
    EXPECT_EQ(fmt_viewer_error(page.error()), "this file can't be shown: damaged image") << width;
  }
}

// The colour type, bit depth, whether a tRNS chunk is present and whether
// the picture is interlaced (Adam7), as written in a PNG file.
struct PngLayout {
  // The -1 defaults match no real PNG, so a file too short to parse compares unequal to each
  // expected layout.
  int colour_type = -1;
  int depth = -1;
  bool key = false;
  bool interlaced = false;
  bool operator==(const PngLayout&) const = default;
};

PngLayout png_layout(const std::vector<std::uint8_t>& png) {
  PngLayout layout;
  // 33 bytes are the signature (8) and the whole IHDR chunk (25). Depth, colour type and
  // interlacing are at fixed offsets within them, so this check covers the three reads below.
  if (png.size() < 33) return layout;
  layout.depth = png[24];
  layout.colour_type = png[25];
  layout.interlaced = png[28] == 1;
  // Walks the chunks from just after the signature. The condition keeps the length and type
  // readable, and a length that points past the end simply stops the loop.
  for (std::size_t at = 8; at + 8 <= png.size();) {
    const std::size_t length =
        std::size_t{png[at]} << 24 | std::size_t{png[at + 1]} << 16 | std::size_t{png[at + 2]} << 8 | png[at + 3];
    if (std::memcmp(png.data() + at + 4, "tRNS", 4) == 0) layout.key = true;
    // The 12 bytes are the length, type and checksum around the data. IHDR has 13 bytes of data,
    // so the first step goes from 8 to 33.
    at += 12 + length;
  }
  return layout;
}

// Every colour type at every bit depth it allows, with and without
// transparency, written by ImageMagick both as it writes PNGs (with a gAMA
// chunk of 1/2.2) and with no colour chunks at all (as many programs export),
// and interlaced (Adam7): each shows, on white, the samples ImageMagick reads
// from it, within one step of 255.
TEST(ImageDocument, PngOfEveryLayoutShowsItsSamples) {
  if (!tuq::testing::have_tool("convert")) GTEST_SKIP() << "ImageMagick is not installed";
  const std::string grey = "-size 16x8 gradient:black-white -colorspace gray";
  const std::string colour = "-size 16x8 gradient:'#204060'-'#e0c0a0'";
  const std::string alpha = " \\( -size 16x8 gradient:white-black \\) -alpha off -compose copy_opacity -composite";
  // Gives each column or row its own opacity through a gradient, which needs a real alpha channel.
  // The next string instead makes one colour, red, wholly transparent, which a tRNS chunk can
  // express without one.
  const std::string red_key = " -fill red -draw 'point 3,3' -draw 'point 9,5' -transparent red";
  // Two colours and one clear pixel make three palette entries, which need a depth of 2 and leave
  // room for the transparent entry.
  const std::string two_colours =
      "-size 16x8 xc:'#336699' -fill '#c83214' -draw 'rectangle 0,0 7,3' -fill none -draw 'color 15,7 point'";
  const auto as = [](int colour_type, int depth) {
    return " -define png:color-type=" + std::to_string(colour_type) + " -define png:bit-depth=" + std::to_string(depth);
  };
  struct Case {
    std::string what;
    std::string made_by;  // convert's arguments, before the output file
    PngLayout layout;
    std::string format = "";  // the output's prefix, when not the plain PNG writer
  };
  std::vector<Case> cases;
  for (int depth : {1, 2, 4, 8, 16}) {
    // Limits the greys to what the depth can hold: 2 levels at depth 1, 16 at depth 4. Depths 8
    // and 16 both use 256.
    const std::string levels = " -posterize " + std::to_string(1 << std::min(depth, 8));
    cases.push_back({"grey " + std::to_string(depth), grey + levels + as(0, depth), {0, depth, false}});
    cases.push_back({"grey " + std::to_string(depth) + " with tRNS",
                     grey + levels + " -transparent black" + as(0, depth),
                     {0, depth, true}});
  }
  // PNG allows these colour types at 8 and 16 bits only, while palettes, below, stop at 8.
  for (int depth : {8, 16}) {
    const std::string bits = std::to_string(depth);
    cases.push_back({"grey and alpha " + bits, grey + alpha + as(4, depth), {4, depth, false}});
    cases.push_back({"rgb " + bits, colour + as(2, depth), {2, depth, false}});
    cases.push_back({"rgb " + bits + " with tRNS", colour + red_key + as(2, depth), {2, depth, true}});
    cases.push_back({"rgba " + bits, colour + alpha + as(6, depth), {6, depth, false}});
  }
  for (int depth : {1, 2, 4, 8}) {
    const std::string bits = std::to_string(depth);
    cases.push_back(
        {"palette " + bits, colour + " -colors " + std::to_string(1 << depth) + as(3, depth), {3, depth, false}});
  }
  cases.push_back({"palette 2 with tRNS", two_colours + " -define png:bit-depth=2", {3, 2, true}, "PNG8:"});
  cases.push_back({"palette 8 with tRNS", colour + red_key + " -define png:bit-depth=8", {3, 8, true}, "PNG8:"});

  tuq::testing::TempFolder folder("tuq-png-layouts");
  using tuq::testing::shell_quoted;
  auto read = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
  };
  struct Variant {
    std::string what;
    std::string chunks;  // left out; a background colour would take a palette entry of its own
    bool interlaced;
  };
  const std::vector<Variant> variants = {
      {"", "bKGD", false},
      {" without colour chunks", "bKGD,gAMA,cHRM,sRGB,iCCP", false},
      {" interlaced", "bKGD", true},
  };
  for (const Case& c : cases) {
    for (const Variant& variant : variants) {
      const std::string what = c.what + variant.what;
      const auto png = folder / "picture.png";
      const auto flat = folder / "flat.rgb";
      ASSERT_TRUE(tuq::testing::run_quietly("convert " + c.made_by + " -define png:exclude-chunks=" + variant.chunks +
                                            (variant.interlaced ? " -interlace PNG " : " ") +
                                            shell_quoted(c.format + png.string())))
          << what;
      const std::vector<std::uint8_t> bytes = read(png);
      PngLayout layout = c.layout;
      layout.interlaced = variant.interlaced;
      // Without this check, ImageMagick could choose another layout and the case would pass while
      // testing something else.
      ASSERT_EQ(png_layout(bytes), layout) << what << ": ImageMagick wrote another layout";
      // The reference is raw RGB without a header, three bytes a pixel, flattened onto white
      // because the drawn page is also on white.
      ASSERT_TRUE(tuq::testing::run_quietly("convert " + shell_quoted(png) + " -background white -flatten -depth 8 " +
                                            shell_quoted("rgb:" + flat.string())))
          << what;
      const std::vector<std::uint8_t> theirs = read(flat);
      auto image = open_image_document(bytes);
      ASSERT_TRUE(image) << what << ": " << fmt_viewer_error(image.error());
      // The loop below takes its bounds from the reference, so equal sizes must be established
      // before it indexes the page.
      ASSERT_EQ(theirs.size(), std::size_t{image->width} * image->height * 3) << what;
      auto page = draw_image_page(*image, image->width, image->height);
      ASSERT_TRUE(page) << what;
      int worst = 0;
      for (std::size_t i = 0; i < theirs.size(); ++i) {
        // Maps a 3-byte index to the page's 4-byte pixels, skipping alpha: i = 7 is pixel 2,
        // channel 1, at page index 9. Working in int keeps the difference signed until abs.
        worst = std::max(worst, std::abs(int{page->pixels[i / 3 * 4 + i % 3]} - int{theirs[i]}));
      }
      EXPECT_LE(worst, 1) << what;
    }
  }
}

TEST(ImagePage, OwnSizeIsNotResampledAndTransparencyIsWhite) {
  auto image = open_image_document(make_png(5, 3));
  ASSERT_TRUE(image);
  PageImage page = draw_image_page(*image, 5, 3).value();
  auto expected = test_pixels(5, 3);
  expected[0] = expected[1] = expected[2] = 255;  // alpha 0 is paper
  // The page is opaque throughout, whatever alpha the picture had.
  for (std::size_t i = 3; i < expected.size(); i += 4) expected[i] = 255;
  EXPECT_EQ(std::vector<std::uint8_t>(page.pixels.begin(), page.pixels.end()), expected);

  PageImage larger = draw_image_page(*image, 50, 30).value();
  EXPECT_EQ(larger.width, 50u);
  EXPECT_EQ(larger.height, 30u);
  ASSERT_EQ(larger.pixels.size(), 50u * 30 * 4);
  // Enlarged colours depend on the resampling, so only the page size and full opacity are fixed
  // here.
  for (std::size_t i = 3; i < larger.pixels.size(); i += 4) ASSERT_EQ(larger.pixels[i], 255);
}

TEST(ImagePage, HalfTransparentPixelsBlendWithWhite) {
  // Filled in by hand to test the blending without a decoder. The pixel buffer must hold width x
  // height x 4 bytes, here 4.
  ImageDocument image;
  image.width = 1;
  image.height = 1;
  image.pixels = crypto::WipingBytes{200, 100, 0, 128};
  PageImage page = draw_image_page(image, 1, 1).value();
  // floor(((255 - a) * 255 + c * a) / 255)
  EXPECT_EQ(page.pixels[0], (127 * 255 + 200 * 128) / 255);
  // Works out as (32385 + 12800) / 255 = 177 after the integer division drops the fraction. The
  // red channel above gives 227 in the same way, and a colour of 0 leaves the paper's share alone,
  // 127.
  EXPECT_EQ(page.pixels[1], (127 * 255 + 100 * 128) / 255);
  EXPECT_EQ(page.pixels[2], 127);
  EXPECT_EQ(page.pixels[3], 255);
}

}  // namespace
}  // namespace tuq::viewer
