// Built-in glyphs and colour tables: the constant data behind the text screen's look.
//
// The glyph tables hold one byte per pixel (0 background, 255 ink), rows top to bottom, pixels
// left to right, glyph after glyph in character-code order, so that drawing a cell is a straight
// walk over bytes with one test per pixel. They are unpacked at start-up (fonts_init) from the
// packed constant bitmaps in font_data.cpp, which tools/make_font_tables.py generates.
//
// Colours are 0xAARRGGBB with the alpha byte forced to 0xFF. The palettes are filled once at
// start-up; later palette changes touch only the palettes of individual images, never these.
//
// Threads: written by fonts_init on the start-up thread before any other thread exists; read-only
// afterwards, by the program thread and the display refresh alike.
#pragma once

#include <cstdint>

// ---- Constants ---------------------------------------------------------------------------------

constexpr int GlyphCount = 256;
constexpr int Glyph8x8Bytes = 64;     // bytes per glyph at run time
constexpr int Glyph8x16Bytes = 128;
constexpr uint8_t GlyphInk = 255;

// ---- Global state (defined in fonts.cpp; the packed sources in font_data.cpp) -------------------

extern uint8_t Glyphs8x8[GlyphCount * Glyph8x8Bytes];     // 16,384 bytes
extern uint8_t Glyphs8x16[GlyphCount * Glyph8x16Bytes];   // 32,768 bytes
extern uint32_t DefaultPalette[256];
extern uint32_t EgaPalette[64];

// Packed sources: one byte per glyph row, leftmost pixel in the top bit.
extern const uint8_t PackedGlyphs8x8[GlyphCount * 8];
extern const uint8_t PackedGlyphs8x16[GlyphCount * 16];

// ---- Operations --------------------------------------------------------------------------------

// Unpacks the glyphs and fills both palettes from their constant tables.
void fonts_init();

// The constant palettes as computed from their construction rules (alpha 0xFF), for fonts_init
// and for tests that compare against the rules.
uint32_t default_palette_entry(int index);
uint32_t ega_palette_entry(int index);
