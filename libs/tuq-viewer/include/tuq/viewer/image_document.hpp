#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "tuq/crypto/bytes.hpp"
#include "tuq/crypto/wiping_bytes.hpp"
#include "tuq/viewer/draw_stop.hpp"
#include "tuq/viewer/error.hpp"
#include "tuq/viewer/page_image.hpp"

namespace tuq::viewer {

// Limits of a picture, all checked from its header before pixels are made.
struct ImageLimits {
  static constexpr std::uint64_t most_pixels = 100'000'000;
  static constexpr std::uint32_t widest = 20'000;
  static constexpr std::uint32_t tallest = 20'000;
  static constexpr std::uint64_t decoder_memory = 536'870'912;
};

enum class ImageFormat : std::uint8_t { Png, Jpeg, Gif, WebP };

// A part of a picture: `width` x `height` pixels from (left, top).
struct ImageArea {
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ImageArea&, const ImageArea&) = default;
};

// A JPEG's bytes and the scales it has been decoded at so far.
struct JpegScales;

// A picture decoded once: 8-bit RGBA, straight alpha. Only the part that
// holds pixels is decoded: for a GIF or an animated WebP, its first frame on
// the canvas (`part`; the rest of the canvas is clear), so that a small frame
// on a large canvas costs what the frame costs. Without a part, the pixels
// are the whole picture.
//
// A JPEG is kept as its bytes instead (`jpeg`, and no pixels): libjpeg
// decodes it at eighths of its size for a fraction of the work, so each draw
// decodes it at the smallest of those scales that still covers the page, and
// each scale's pixels are kept for the draws after it.
struct ImageDocument {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  crypto::WipingBytes pixels;
  std::optional<ImageArea> part;
  std::shared_ptr<const JpegScales> jpeg;
};

// The part of the picture its pixels cover.
ImageArea shown_part(const ImageDocument& image) noexcept;

// Recognises the picture's format from its first bytes.
std::expected<ImageFormat, ViewerError> decode_image(crypto::ByteView bytes);
std::expected<ImageDocument, ViewerError> open_image_document(crypto::ByteView bytes);
// For a JPEG, the eighths of its size it is decoded at to be drawn at
// w x h: the fewest whose upright picture is at least that wide and tall,
// or all eight. Nothing for other pictures.
std::optional<unsigned> jpeg_draw_eighths(const ImageDocument& image, std::uint32_t width, std::uint32_t height);
// The picture as a viewer's page of w x h (resampled only when that is not its
// own size), flattened onto white, within the processor-time budget of a page
// and ended early by `stop`: "this page can't be drawn" when either ends it,
// "damaged image" for a JPEG whose data is damaged.
std::expected<PageImage, ViewerError> draw_image_page(const ImageDocument& image, std::uint32_t width,
                                                      std::uint32_t height, DrawStop* stop = nullptr,
                                                      std::chrono::milliseconds budget = draw_budget);

}  // namespace tuq::viewer
