// The glyph tables are generated from DejaVu Sans Mono (tools/make_builtin_font.cpp)
// and kept under data/, out of the way of the code people read and compare.
#include "builtin_font_data.inc"
