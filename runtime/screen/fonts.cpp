// Working glyph tables and palettes, filled at start-up from the constant sources. The palettes
// are computed at compile time from their construction rules, so no colour is typed by hand.
#include "runtime/screen/fonts.h"

#include <array>

alignas(64) uint8_t Glyphs8x8[GlyphCount * Glyph8x8Bytes];
alignas(64) uint8_t Glyphs8x16[GlyphCount * Glyph8x16Bytes];
uint32_t DefaultPalette[256];
uint32_t EgaPalette[64];

namespace {

constexpr uint32_t six_to_eight(uint32_t v) { return (v * 255 + 31) / 63; }  // nearest; no ties

constexpr uint32_t rgb6(uint32_t r, uint32_t g, uint32_t b) {
  return 0xFF000000u | (six_to_eight(r) << 16) | (six_to_eight(g) << 8) | six_to_eight(b);
}

constexpr std::array<uint32_t, 256> make_default_palette() {
  std::array<uint32_t, 256> p{};
  // The text colours: levels 0, 21, 42, 63, with colour 6 a brown (its green at the low level).
  for (uint32_t c = 0; c < 16; ++c) {
    uint32_t hi = (c & 8) ? 21 : 0;
    uint32_t r = ((c & 4) ? 42 : 0) + hi, g = ((c & 2) ? 42 : 0) + hi, b = ((c & 1) ? 42 : 0) + hi;
    if (c == 6) g = 21;
    p[c] = rgb6(r, g, b);
  }
  constexpr uint32_t greys[16] = {0, 5, 8, 11, 14, 17, 20, 24, 28, 32, 36, 40, 45, 50, 56, 63};
  for (uint32_t i = 0; i < 16; ++i) p[16 + i] = rgb6(greys[i], greys[i], greys[i]);
  // Nine blocks of 24 colours walking round the hue circle from blue, four steps per sixth.
  constexpr uint32_t levels[9][5] = {
      {0, 16, 31, 47, 63}, {31, 39, 47, 55, 63}, {45, 49, 54, 58, 63},
      {0, 7, 14, 21, 28},  {14, 17, 21, 24, 28}, {20, 22, 24, 26, 28},
      {0, 4, 8, 12, 16},   {8, 10, 12, 14, 16},  {11, 12, 13, 15, 16}};
  for (int block = 0; block < 9; ++block) {
    const uint32_t* L = levels[block];
    uint32_t* out = &p[32 + block * 24];
    for (int s = 0; s < 4; ++s) {
      out[s] = rgb6(L[s], L[0], L[4]);            // red rises, blue full
      out[4 + s] = rgb6(L[4], L[0], L[4 - s]);    // blue falls, red full
      out[8 + s] = rgb6(L[4], L[s], L[0]);        // green rises, red full
      out[12 + s] = rgb6(L[4 - s], L[4], L[0]);   // red falls, green full
      out[16 + s] = rgb6(L[0], L[4], L[s]);       // blue rises, green full
      out[20 + s] = rgb6(L[0], L[4 - s], L[4]);   // green falls, blue full
    }
  }
  for (int i = 248; i < 256; ++i) p[i] = 0xFF000000u;
  return p;
}

constexpr std::array<uint32_t, 64> make_ega_palette() {
  std::array<uint32_t, 64> p{};
  for (uint32_t n = 0; n < 64; ++n) {
    uint32_t r = 0xAA * ((n >> 2) & 1) + 0x55 * ((n >> 5) & 1);
    uint32_t g = 0xAA * ((n >> 1) & 1) + 0x55 * ((n >> 4) & 1);
    uint32_t b = 0xAA * (n & 1) + 0x55 * ((n >> 3) & 1);
    p[n] = 0xFF000000u | (r << 16) | (g << 8) | b;
  }
  return p;
}

constexpr std::array<uint32_t, 256> DefaultPaletteSource = make_default_palette();
constexpr std::array<uint32_t, 64> EgaPaletteSource = make_ega_palette();

void unpack(const uint8_t* packed, int rows, uint8_t* out) {
  for (int i = 0; i < GlyphCount * rows; ++i)
    for (int bit = 0; bit < 8; ++bit) out[i * 8 + bit] = (packed[i] & (0x80 >> bit)) ? GlyphInk : 0;
}

}  // namespace

uint32_t default_palette_entry(int index) { return DefaultPaletteSource[index & 255]; }
uint32_t ega_palette_entry(int index) { return EgaPaletteSource[index & 63]; }

void fonts_init() {
  unpack(PackedGlyphs8x8, 8, Glyphs8x8);
  unpack(PackedGlyphs8x16, 16, Glyphs8x16);
  for (int i = 0; i < 256; ++i) DefaultPalette[i] = DefaultPaletteSource[i] | 0xFF000000u;
  for (int i = 0; i < 64; ++i) EgaPalette[i] = EgaPaletteSource[i] | 0xFF000000u;
}
