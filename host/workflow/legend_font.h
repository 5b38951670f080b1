/*
 * legend_font.h - a 5 x 7 bitmap font for the legends of the class-map
 * pictures: every printable ASCII character (labels, class names, pixel
 * counts).  Built in so the pictures need nothing beyond libpng.
 */
#ifndef QUINDOR_WORKFLOW_LEGEND_FONT_H
#define QUINDOR_WORKFLOW_LEGEND_FONT_H

#include <cstdint>

namespace quindor {

constexpr int kGlyphWidth = 5, kGlyphHeight = 7;

// Row y (0 = top) of the glyph for c, bit 4 the leftmost column; the space
// and characters outside printable ASCII are blank (names reach the
// legends through ascii_name, which turns those into '?').
uint8_t glyph_row(char c, int y);

}  // namespace quindor

#endif
