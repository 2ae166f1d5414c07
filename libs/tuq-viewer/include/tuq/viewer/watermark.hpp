#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "tuq/viewer/page_image.hpp"

namespace tuq::viewer {

// The tile's geometry for a page of this width.
struct WatermarkStep {
  int font_size;
  long margin;
  long advance;
  long line_height;
};
WatermarkStep watermark_step(std::uint32_t page_width) noexcept;
// Width and height of the tile the lines are drawn into.
std::pair<std::size_t, std::size_t> watermark_tile_size(const std::vector<std::string>& lines,
                                                        std::uint32_t page_width);

// Lays the lines, drawn once into a small tile, over the whole page at 30
// degrees, darkening light pixels and lightening dark ones by at most a fifth.
// Alpha is left as it is.
void apply_watermark(PageImage& page, const std::vector<std::string>& lines);

}  // namespace tuq::viewer
