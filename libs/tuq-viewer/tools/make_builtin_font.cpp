// Writes the glyph tables of the viewer's built-in font from DejaVu Sans Mono,
// rasterised by FreeType into the four fixed cells the viewer draws with.
//
//   tuq-make-builtin-font /usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf data/builtin_font_data.inc
//
// The program checks the metrics it promises (where "A" and "g" sit, which
// rows carry ink) and refuses to write a table that misses them.

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct SizeSpec {
  int advance;
  int cell_height;
  int a_top, a_bottom;  // rows of "A"
  int g_top, g_bottom;  // rows of "g"
  int ink_bottom;       // last row that may carry ink
};

constexpr std::array<SizeSpec, 4> sizes = {{
    {.advance = 7, .cell_height = 16, .a_top = 3, .a_bottom = 10, .g_top = 5, .g_bottom = 13, .ink_bottom = 13},
    {.advance = 9, .cell_height = 20, .a_top = 3, .a_bottom = 13, .g_top = 6, .g_bottom = 17, .ink_bottom = 17},
    {.advance = 11, .cell_height = 24, .a_top = 4, .a_bottom = 16, .g_top = 7, .g_bottom = 21, .ink_bottom = 21},
    {.advance = 14, .cell_height = 32, .a_top = 6, .a_bottom = 22, .g_top = 10, .g_bottom = 28, .ink_bottom = 28},
}};

constexpr char32_t first_code_point = 0x20;
constexpr int code_points = 224;

// U+007F to U+00A0 and the soft hyphen have no picture of their own: they
// show the question mark, as does everything outside the table.
bool shows_question_mark(char32_t c) { return (c >= 0x7F && c <= 0xA0) || c == 0xAD; }

struct Glyph {
  std::vector<std::uint8_t> coverage;
};

// How a glyph is drawn: moved down by `shift` (26.6 pixels), with what lies
// below the baseline stretched by `descent` percent and what rises above the
// capitals (accents) by `ascent` percent.
struct Placement {
  FT_Pos shift = 0;
  long descent = 100;
  long ascent = 100;
  FT_Pos cap_height = 0;
};

FT_Pos cap_height(FT_Face face) {
  if (FT_Load_Char(face, 'H', FT_LOAD_NO_BITMAP | FT_LOAD_NO_HINTING) != 0) return 0;
  FT_BBox box{};
  FT_Outline_Get_CBox(&face->glyph->outline, &box);
  return box.yMax;
}

Glyph render(FT_Face face, const SizeSpec& size, const Placement& placement, char32_t c) {
  Glyph glyph;
  glyph.coverage.assign(static_cast<std::size_t>(size.advance * size.cell_height), 0);
  if (FT_Load_Char(face, c, FT_LOAD_NO_BITMAP | FT_LOAD_NO_HINTING) != 0) return glyph;
  FT_GlyphSlot slot = face->glyph;
  FT_Outline& outline = slot->outline;
  for (int i = 0; i < outline.n_points; ++i) {
    FT_Pos& y = outline.points[i].y;
    if (y < 0) y = y * placement.descent / 100;
    if (y > placement.cap_height) y = placement.cap_height + (y - placement.cap_height) * placement.ascent / 100;
    y -= placement.shift;
  }
  if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) return glyph;
  const FT_Bitmap& bitmap = slot->bitmap;
  int baseline = size.a_bottom + 1;
  // Centre the drawn advance in the cell: the font's advance is fractional.
  int pen = (size.advance * 64 - static_cast<int>(slot->advance.x)) / 128;
  for (unsigned row = 0; row < bitmap.rows; ++row) {
    int y = baseline - slot->bitmap_top + static_cast<int>(row);
    if (y < 0 || y > size.ink_bottom) continue;
    for (unsigned column = 0; column < bitmap.width; ++column) {
      int x = pen + slot->bitmap_left + static_cast<int>(column);
      if (x < 0 || x >= size.advance) continue;
      std::uint8_t value = bitmap.buffer[row * static_cast<unsigned>(bitmap.pitch) + column];
      auto& cell = glyph.coverage[static_cast<std::size_t>(y * size.advance + x)];
      cell = std::max(cell, value);
    }
  }
  return glyph;
}

// First and last rows with ink, or (-1, -1).
std::pair<int, int> ink_rows(const Glyph& glyph, const SizeSpec& size) {
  int top = -1;
  int bottom = -1;
  for (int y = 0; y < size.cell_height; ++y) {
    for (int x = 0; x < size.advance; ++x) {
      if (glyph.coverage[static_cast<std::size_t>(y * size.advance + x)] != 0) {
        if (top < 0) top = y;
        bottom = y;
      }
    }
  }
  return {top, bottom};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FONT.ttf OUTPUT.cpp\n", argv[0]);
    return 2;
  }
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  if (FT_Init_FreeType(&library) != 0 || FT_New_Face(library, argv[1], 0, &face) != 0) {
    std::fprintf(stderr, "cannot load %s\n", argv[1]);
    return 1;
  }
  // The distinct glyphs, in code point order, and each code point's glyph.
  std::vector<char32_t> distinct;
  std::array<int, code_points> index{};
  for (int i = 0; i < code_points; ++i) {
    char32_t c = first_code_point + static_cast<char32_t>(i);
    if (shows_question_mark(c)) continue;
    index[static_cast<std::size_t>(i)] = static_cast<int>(distinct.size());
    distinct.push_back(c);
  }
  for (int i = 0; i < code_points; ++i) {
    if (shows_question_mark(first_code_point + static_cast<char32_t>(i)))
      index[static_cast<std::size_t>(i)] = '?' - 0x20;
  }

  std::string out;
  out +=
      "// Generated by tools/make_builtin_font.cpp from DejaVu Sans Mono (see\n"
      "// builtin_font_LICENSE.txt); run it again rather than editing this file.\n\n"
      "#include \"builtin_font_data.hpp\"\n\nnamespace tuq::viewer::font_data {\n\n";
  out += "const std::uint8_t glyph_index[224] = {";
  for (int i = 0; i < code_points; ++i)
    out += (i % 32 == 0 ? "\n    " : "") + std::to_string(index[static_cast<std::size_t>(i)]) + ",";
  out += "\n};\n";

  int status = 0;
  for (std::size_t s = 0; s < sizes.size(); ++s) {
    const SizeSpec& size = sizes[s];
    // The smallest FreeType size and rendering whose glyphs sit in the cell as
    // promised: "A" and "g" on their rows, ink from row 0 to the last row.
    std::vector<Glyph> glyphs;
    bool found = false;
    // Sizes around the one whose advance fills the cell, each moved down by
    // up to a pixel and with descenders lengthened by up to 40 %: the other
    // rasterisation's descenders are longer than this font's.
    long fitting = static_cast<long>(size.advance * 64 / 0.602);
    for (long descent = 100; !found && descent <= 140; descent += 5) {
      for (long ascent = 100; !found && ascent <= 160; ascent += 10) {
        for (long char_size = fitting * 85 / 100; !found && char_size <= fitting * 115 / 100; ++char_size) {
          for (FT_Pos shift = 0; !found && shift < 64; shift += 4) {
            FT_Set_Char_Size(face, 0, char_size, 72, 72);
            Placement placement{.shift = shift, .descent = descent, .ascent = ascent, .cap_height = cap_height(face)};
            auto a = ink_rows(render(face, size, placement, 'A'), size);
            auto g = ink_rows(render(face, size, placement, 'g'), size);
            if (a != std::pair(size.a_top, size.a_bottom) || g != std::pair(size.g_top, size.g_bottom)) continue;
            glyphs.clear();
            for (char32_t c : distinct) glyphs.push_back(render(face, size, placement, c));
            int highest = size.cell_height;
            int lowest = 0;
            for (const Glyph& glyph : glyphs) {
              auto rows = ink_rows(glyph, size);
              if (rows.first < 0) continue;
              highest = std::min(highest, rows.first);
              lowest = std::max(lowest, rows.second);
            }
            if (highest == 0 && lowest == size.ink_bottom) {
              std::fprintf(stderr,
                           "size %zu: FreeType size %ld/64, moved down %ld/64, descenders %ld %%, accents %ld %%\n", s,
                           char_size, static_cast<long>(shift), descent, ascent);
              found = true;
            }
          }
        }
      }
    }
    if (!found) {
      std::fprintf(stderr, "size %zu: no rendering meets its metrics\n", s);
      status = 1;
      continue;
    }
    out += "\nconst std::uint8_t size" + std::to_string(s) + "[" + std::to_string(glyphs.size()) + " * " +
           std::to_string(size.advance * size.cell_height) + "] = {";
    for (std::size_t i = 0; i < glyphs.size(); ++i) {
      out += "\n    // U+00" + [&] {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned>(distinct[i]));
        return std::string(hex);
      }();
      for (int y = 0; y < size.cell_height; ++y) {
        out += "\n    ";
        for (int x = 0; x < size.advance; ++x) {
          out += std::to_string(glyphs[i].coverage[static_cast<std::size_t>(y * size.advance + x)]) + ",";
        }
      }
    }
    out += "\n};\n";
  }
  out += "\n}  // namespace tuq::viewer::font_data\n";
  FT_Done_Face(face);
  FT_Done_FreeType(library);
  if (status != 0) return status;
  std::ofstream(argv[2], std::ios::binary) << out;
  return 0;
}
