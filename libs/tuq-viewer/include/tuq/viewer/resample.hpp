#pragma once

#include <cstdint>

#include "tuq/crypto/bytes.hpp"
#include "tuq/crypto/wiping_bytes.hpp"

namespace tuq::viewer {

// Resizes 8-bit RGBA pixels to exactly the target size with the Catmull-Rom
// cubic, as two one-dimensional passes (across, then down). Each pass reaches
// two source pixels either side, widened by the reduction factor when
// shrinking; taps that fall outside the picture are left out and the others
// weighed up to one.
crypto::WipingBytes resample_rgba(crypto::ByteView pixels, std::uint32_t width, std::uint32_t height,
                                  std::uint32_t target_width, std::uint32_t target_height);

// Pixels that cover only part of a clear canvas: `width` x `height` of them
// at (left, top) of a `canvas_width` x `canvas_height` canvas, which they
// must lie within.
struct PlacedPixels {
  crypto::ByteView pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  std::uint32_t canvas_width = 0;
  std::uint32_t canvas_height = 0;
};

// The whole canvas resized as `resample_rgba` would resize it, at the cost
// of the placed pixels and the target alone: the clear rest adds nothing to
// any sum. Stops early, its result then unfinished, once `*abort` is set
// (from another thread: a page's stop or its spent budget).
crypto::WipingBytes resample_placed_rgba(const PlacedPixels& source, std::uint32_t target_width,
                                         std::uint32_t target_height, int* abort = nullptr);

}  // namespace tuq::viewer
