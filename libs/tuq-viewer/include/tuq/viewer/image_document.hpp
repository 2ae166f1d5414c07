#pragma once

#include <cstdint>
#include <expected>

#include "tuq/crypto/bytes.hpp"
#include "tuq/crypto/wiping_bytes.hpp"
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

// A picture decoded once: 8-bit RGBA, straight alpha.
struct ImageDocument {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  crypto::WipingBytes pixels;
};

// Recognises the picture's format from its first bytes.
std::expected<ImageFormat, ViewerError> decode_image(crypto::ByteView bytes);
std::expected<ImageDocument, ViewerError> open_image_document(crypto::ByteView bytes);
// The picture at w x h (resampled only when that is not its own size),
// flattened onto white.
PageImage scale_image_page(const ImageDocument& image, std::uint32_t width, std::uint32_t height);

}  // namespace tuq::viewer
