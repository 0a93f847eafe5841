// Working glyph tables and palettes, filled at start-up from the constant sources.
#include "runtime/screen/fonts.h"

alignas(64) uint8_t Glyphs8x8[GlyphCount * Glyph8x8Bytes];
alignas(64) uint8_t Glyphs8x16[GlyphCount * Glyph8x16Bytes];
uint32_t DefaultPalette[256];
uint32_t EgaPalette[64];
