#pragma once

// The built-in font: one monospaced design in four sizes, 224 code points
// (U+0020 to U+00FF) each, anti-aliased coverage from 0 to 255.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tuq::viewer {

struct FontSize {
  int advance;
  int cell_height;
};

inline constexpr FontSize font_sizes[4] = {{.advance = 7, .cell_height = 16},
                                           {.advance = 9, .cell_height = 20},
                                           {.advance = 11, .cell_height = 24},
                                           {.advance = 14, .cell_height = 32}};

// The glyph of a code point at a size (0 to 3): advance x cell height
// coverage bytes, row by row. Outside U+0020 to U+00FF: the question mark.
std::span<const std::uint8_t> glyph_coverage(int size, char32_t code_point) noexcept;

// Draws UTF-8 text into a one-byte-per-pixel coverage buffer of the given
// width (its row count is its length / width), one cell per character from
// (x, y), clipped to the buffer. Ink only ever raises a pixel's coverage.
void draw_text(std::span<std::uint8_t> coverage, std::size_t width, long x, long y, std::string_view text,
               int size) noexcept;

}  // namespace tuq::viewer
