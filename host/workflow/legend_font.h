/*
 * legend_font.h - a 5 x 7 bitmap font for the legends of the class-map
 * pictures: the digits and the few letters the legends use.  Built in so
 * the pictures need nothing beyond libpng.
 */
#ifndef QUINDOR_WORKFLOW_LEGEND_FONT_H
#define QUINDOR_WORKFLOW_LEGEND_FONT_H

#include <cstdint>

namespace quindor {

constexpr int kGlyphWidth = 5, kGlyphHeight = 7;

// Row y (0 = top) of the glyph for c, bit 4 the leftmost column; characters
// without a glyph are blank.
uint8_t glyph_row(char c, int y);

}  // namespace quindor

#endif
