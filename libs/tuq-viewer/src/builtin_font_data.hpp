#pragma once

#include <cstdint>

namespace tuq::viewer::font_data {

// The table entry (0 to 188) of each code point from U+0020 on.
extern const std::uint8_t glyph_index[224];
// 189 glyphs per size, each advance x cell height bytes.
extern const std::uint8_t size0[189 * 112];
extern const std::uint8_t size1[189 * 180];
extern const std::uint8_t size2[189 * 264];
extern const std::uint8_t size3[189 * 448];

}  // namespace tuq::viewer::font_data
