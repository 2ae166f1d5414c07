#pragma once

#include <cstdint>

#include "tuq/crypto/wiping_bytes.hpp"

namespace tuq::viewer {

// One rendered page: width x height opaque sRGB RGBA pixels, rows from the
// top. A picture of the content, so its storage is wiped like the content.
struct PageImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  crypto::WipingBytes pixels;
};

}  // namespace tuq::viewer
