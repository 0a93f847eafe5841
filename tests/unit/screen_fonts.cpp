// The built-in glyphs and palettes: the check glyph, the blank and full glyphs, and the palette
// entries that can be worked out by hand from the construction rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "runtime/screen/fonts.h"
#include "runtime/screen/screen.h"
#include "tests/support/page_dump.h"

namespace {

class Fonts : public ::testing::Test {
 protected:
  void SetUp() override { reset_runtime_for_screen_tests(); }
};

// One glyph back as packed row bytes (leftmost pixel in the top bit), read from the working
// one-byte-per-pixel table; every pixel must be exactly 0 or 255.
std::string packed_rows(const uint8_t* glyph, int rows) {
  std::string out;
  for (int r = 0; r < rows; ++r) {
    unsigned byte = 0;
    for (int x = 0; x < 8; ++x) {
      uint8_t pixel = glyph[r * 8 + x];
      EXPECT_TRUE(pixel == 0 || pixel == GlyphInk) << "pixel value " << int(pixel);
      if (pixel) byte |= 0x80u >> x;
    }
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02X ", byte);
    out += hex;
  }
  out.pop_back();
  return out;
}

TEST_F(Fonts, CheckGlyphOfCode65) {
  EXPECT_EQ(packed_rows(Glyphs8x16 + 65 * Glyph8x16Bytes, 16), "00 00 10 38 6C C6 C6 FE C6 C6 C6 C6 00 00 00 00");
  EXPECT_EQ(packed_rows(Glyphs8x8 + 65 * Glyph8x8Bytes, 8), "30 78 CC CC FC CC CC 00");
}

TEST_F(Fonts, BlankAndFullGlyphs) {
  struct Case {
    int code;
    uint8_t every_pixel;
  };
  for (Case c : {Case{0, 0}, Case{32, 0}, Case{255, 0}, Case{219, GlyphInk}}) {
    SCOPED_TRACE(c.code);
    for (int i = 0; i < Glyph8x16Bytes; ++i) ASSERT_EQ(Glyphs8x16[c.code * Glyph8x16Bytes + i], c.every_pixel) << i;
    for (int i = 0; i < Glyph8x8Bytes; ++i) ASSERT_EQ(Glyphs8x8[c.code * Glyph8x8Bytes + i], c.every_pixel) << i;
  }
}

TEST_F(Fonts, GlyphsAreDistinctWhereTheyShouldBe) {
  // A table filled with one glyph repeated, or shifted by a code, would still pass the checks above.
  auto glyph16 = [](int code) { return std::string(reinterpret_cast<const char*>(Glyphs8x16 + code * 128), 128); };
  EXPECT_NE(glyph16(65), glyph16(66));
  EXPECT_NE(glyph16(1), glyph16(2));
  EXPECT_NE(glyph16(176), glyph16(177));
  EXPECT_EQ(packed_rows(Glyphs8x16 + 66 * Glyph8x16Bytes, 16).substr(0, 8), "00 00 FC");
}

TEST_F(Fonts, DefaultPaletteEntries) {
  struct Case {
    int index;
    uint32_t rgb;
  };
  const Case cases[] = {
      // the text colours
      {0, 0x000000}, {1, 0x0000AA}, {2, 0x00AA00}, {3, 0x00AAAA}, {4, 0xAA0000}, {5, 0xAA00AA},
      {6, 0xAA5500}, {7, 0xAAAAAA}, {8, 0x555555}, {9, 0x5555FF}, {10, 0x55FF55}, {11, 0x55FFFF},
      {12, 0xFF5555}, {13, 0xFF55FF}, {14, 0xFFFF55}, {15, 0xFFFFFF},
      // greys, the hue blocks and the black tail
      {16, 0x000000}, {19, 0x2D2D2D}, {31, 0xFFFFFF}, {32, 0x0000FF}, {33, 0x4100FF}, {36, 0xFF00FF},
      {40, 0xFF0000}, {104, 0x000071}, {247, 0x2D3141}, {248, 0x000000}, {255, 0x000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(DefaultPalette[c.index], 0xFF000000u | c.rgb);
  }
}

TEST_F(Fonts, EgaPaletteEntries) {
  const std::pair<int, uint32_t> cases[] = {
      {0, 0x000000}, {1, 0x0000AA}, {4, 0xAA0000}, {7, 0xAAAAAA}, {20, 0xAA5500},
      {56, 0x555555}, {57, 0x5555FF}, {62, 0xFFFF55}, {63, 0xFFFFFF}, {9, 0x0000FF}, {18, 0x00FF00}, {36, 0xFF0000}, {42, 0x55AA55},
  };
  for (auto [index, rgb] : cases) {
    SCOPED_TRACE(index);
    EXPECT_EQ(EgaPalette[index], 0xFF000000u | rgb);
  }
}

TEST_F(Fonts, BuiltInFontTable) {
  struct Case {
    int font, width, height;
  };
  for (Case c : {Case{8, 8, 8}, Case{9, 16, 8}, Case{14, 8, 14}, Case{15, 16, 14}, Case{16, 8, 16}, Case{17, 16, 16}}) {
    SCOPED_TRACE(c.font);
    EXPECT_EQ(FontWidthTable[c.font], c.width);
    EXPECT_EQ(FontHeightTable[c.font], c.height);
    EXPECT_EQ(FontFlagsTable[c.font], FontFlagMonospace);
  }
  EXPECT_EQ(FontWidthTable[10], 0);
  EXPECT_EQ(FontHeightTable[32], 0);
}

}  // namespace
