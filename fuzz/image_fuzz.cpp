// The picture decoders behind the viewer, with their limits: whatever the
// bytes claim, a picture that opens stays within the limits and can be drawn.

#include <png.h>
#include <webp/encode.h>

#include <chrono>
#include <utility>

#include "fuzz_target.hpp"
#include "tuq/viewer/image_document.hpp"

int tuq_fuzz_one(const std::uint8_t* data, std::size_t size) {
  using namespace tuq::viewer;
  auto image = open_image_document({data, size});
  if (!image) return 0;
  tuq_fuzz_require(image->width > 0 && image->height > 0);
  tuq_fuzz_require(image->width <= ImageLimits::widest && image->height <= ImageLimits::tallest);
  tuq_fuzz_require(static_cast<std::uint64_t>(image->width) * image->height <= ImageLimits::most_pixels);
  // Only the part that holds pixels is decoded, and it lies on the picture;
  // a JPEG is decoded when drawn, at the scale the page needs.
  const ImageArea part = shown_part(*image);
  tuq_fuzz_require(part.left + part.width <= image->width && part.top + part.height <= image->height);
  const std::size_t decoded = image->jpeg ? 0 : static_cast<std::size_t>(part.width) * part.height * 4;
  tuq_fuzz_require(image->pixels.size() == decoded);
  for (const auto& [width, height] : {std::pair(64U, 48U), std::pair(image->width, image->height)}) {
    if (std::uint64_t{width} * height > 4'000'000) continue;
    // The viewer's own drawing, with time enough that only damage can end it.
    auto page = draw_image_page(*image, width, height, nullptr, std::chrono::hours(1));
    // Damage inside a JPEG's picture data shows only once it is decoded.
    tuq_fuzz_require(page.has_value() || image->jpeg != nullptr);
    if (page) tuq_fuzz_require(page->pixels.size() == std::size_t{width} * height * 4);
  }
  return 0;
}

std::vector<std::vector<std::uint8_t>> tuq_fuzz_seeds() {
  std::vector<std::vector<std::uint8_t>> seeds;
  std::vector<std::uint8_t> pixels(4 * 3 * 4, 0x80);
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = 4;
  png.height = 3;
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t png_size = 0;
  png_image_write_to_memory(&png, nullptr, &png_size, 0, pixels.data(), 0, nullptr);
  std::vector<std::uint8_t> png_bytes(png_size);
  png_image_write_to_memory(&png, png_bytes.data(), &png_size, 0, pixels.data(), 0, nullptr);
  seeds.push_back(png_bytes);

  std::uint8_t* webp = nullptr;
  std::size_t webp_size = WebPEncodeLosslessRGBA(pixels.data(), 4, 3, 16, &webp);
  seeds.emplace_back(webp, webp + webp_size);
  WebPFree(webp);

  // GIF89a, 2 x 1, global palette of two colours, one image, LZW minimum code size 2.
  seeds.push_back({'G', 'I',  'F', '8', '9', 'a', 2, 0, 1, 0, 0x80, 0, 0, 255,  0,    0, 0,   0,
                   255, 0x2C, 0,   0,   0,   0,   2, 0, 1, 0, 0,    2, 2, 0x44, 0x01, 0, 0x3B});
  // JPEG: the start of a baseline file, enough for the header reader to run.
  seeds.push_back({0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0, 0xFF, 0xD9});
  return seeds;
}
