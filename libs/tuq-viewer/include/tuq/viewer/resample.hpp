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

}  // namespace tuq::viewer
