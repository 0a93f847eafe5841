// Built-in glyphs and colour tables: the constant data behind the text screen's look.
//
// Layer 4 of 8 (runtime/screen/): includes runtime/services/ and the layers below.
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

// ---- Built-in fonts: number -> cell -------------------------------------------------------------
// The one table of the fonts text is drawn with. screen_init fills FontWidthTable/FontHeightTable
// (screen.h) from it, which size the pages and count text rows; the display refresh picks glyphs
// with it; the mouse maps pixels to cells through those tables. Odd numbers are the doubled-width
// forms of the even number below them; 8-row cells use Glyphs8x8, the others Glyphs8x16.
struct BuiltinFont {
  int32_t number;
  int32_t cell_width;   // pixels
  int32_t cell_height;  // pixels, the glyph rows drawn
  int32_t first_row;    // glyph rows skipped at the top: a 14-row cell is the 16-row glyph's middle
};
constexpr BuiltinFont BuiltinFonts[] = {
  {8, 8, 8, 0}, {9, 16, 8, 0}, {14, 8, 14, 1}, {15, 16, 14, 1}, {16, 8, 16, 0}, {17, 16, 16, 0},
};
// The row of font number, or nullptr for a font that is not built in.
constexpr const BuiltinFont* builtin_font(int32_t number) {
  for (const BuiltinFont& font : BuiltinFonts)
    if (font.number == number) return &font;
  return nullptr;
}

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
