// The screen statements: clear, colour, cursor position (with the one-shot 80 x 50 switch), print
// window and read-back. Every refused call must raise its error and leave the page as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/frame/frame.h"
#include "runtime/screen/fonts.h"
#include "runtime/screen/screen.h"
#include "tests/support/page_dump.h"

namespace {

// Each test starts from a freshly reset runtime. The helpers always act on whatever page
// dest_image returns, so after a screen_mode or size change, page() sees the new image.
class Statements : public ::testing::Test {
 protected:
  void SetUp() override { reset_runtime_for_screen_tests(); }
  static ScreenImage* page() { return dest_image(); }
  static void print(std::string_view bytes, int end_of_line) { print_bytes(bytes, end_of_line); }
  static void at(int row, int column) { place_cursor(row, column); }
  // Puts "rowN" at column 1 of every row, so later checks can tell which rows were cleared,
  // scrolled or kept.
  static void fill_page_with_marks() {
    for (int row = 1; row <= page()->height; ++row) {
      at(row, 1);
      print("row" + std::to_string(row), 0);
    }
  }
};

// Everything a failed statement must leave alone.
struct PageState {
  // One string per row, as page_text and page_attributes return them.
  std::vector<std::string> text, attributes;
  uint32_t foreground, background;
  int16_t top, bottom, row, column;
  uint8_t hold, visible, start, stop;
  bool operator==(const PageState&) const = default;
};

// The braced list fills PageState by position, so its order must follow the member declarations. A
// new member is compared by the defaulted == only once it is also filled here.
PageState state_of(const ScreenImage* p) {
  return {page_text(p), page_attributes(p), p->foreground, p->background, p->top_row, p->bottom_row,
          p->print_row, p->print_column, p->line_hold, p->cursor_visible, p->cursor_start, p->cursor_stop};
}

TEST_F(Statements, ClearScreenMethods) {
  struct Case {
    const char* name;
    // passed says whether the method was given: 0 means no method, 1 means use the method field.
    int method, passed;
    std::vector<int> cleared_rows;  // 1-based, with print window 5..10
  };
  const Case cases[] = {
      {"no method: window and last row", 0, 0, {5, 6, 7, 8, 9, 10, 25}},
      {"method 0: whole page", 0, 1, {}},
      {"method 1: nothing", 1, 1, {-1}},
      {"method 2: window only", 2, 1, {5, 6, 7, 8, 9, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_runtime_for_screen_tests();
    fill_page_with_marks();
    set_print_window(5, 10, 1);
    at(8, 8);
    clear_screen(c.method, 0, c.passed);
    ASSERT_EQ(PendingError.load(), 0u);
    auto text = page_text(page());
    for (int row = 1; row <= 25; ++row) {
      // An empty list means every row was cleared. The list {-1} matches no row, so it means
      // nothing was cleared.
      bool cleared = c.cleared_rows.empty() ||
                     std::find(c.cleared_rows.begin(), c.cleared_rows.end(), row) != c.cleared_rows.end();
      EXPECT_EQ(text[row - 1], padded(cleared ? "" : "row" + std::to_string(row))) << row;
    }
    // Every method, even method 1 that blanks nothing, sends the print position to the window's
    // top left.
    EXPECT_EQ(page()->print_row, 5);
    EXPECT_EQ(page()->print_column, 1);
  }
}

TEST_F(Statements, ClearScreenAttribute) {
  fill_page_with_marks();
  // clear_screen with no colour given uses the current colours, so every cell must take the
  // attribute this pair of colours produces.
  set_color(18, 3, 0, 3);
  clear_screen(0, 0, 0);
  auto text = page_text(page());
  auto attributes = page_attributes(page());
  for (int row = 0; row < 25; ++row) {
    EXPECT_EQ(text[row], padded(""));
    EXPECT_EQ(attributes[row], attribute_row(0xB2));
  }
  EXPECT_EQ(page()->print_row, 1);
  EXPECT_EQ(page()->print_column, 1);

  // A given colour counts with its low three bits only.
  set_color(7, 0, 0, 3);
  // 0xFFF9 & 7 is 1, so the clear uses colour 1 instead of the background 0 just set.
  clear_screen(0, 0xFFF9, 3);
  EXPECT_EQ(page_attributes(page())[0], attribute_row(0x17));
}

TEST_F(Statements, ClearScreenRefusesBadArguments) {
  struct Case {
    int method;
    uint32_t colour;
    int passed;
  };
  // Methods 3 and -1 fall outside 0..2. Colours of 65536 and 0xFFFFFFFF are refused, though 0xFFF9
  // above is accepted.
  for (Case c : {Case{3, 0, 1}, Case{-1, 0, 1}, Case{0, 65536, 2}, Case{0, 0xFFFFFFFF, 3}}) {
    SCOPED_TRACE(testing::Message() << c.method << " " << c.colour);
    reset_runtime_for_screen_tests();
    fill_page_with_marks();
    at(9, 9);
    // The snapshot is taken after at(9, 9), so a refused call must also leave the print position
    // there.
    PageState before = state_of(page());
    clear_screen(c.method, c.colour, c.passed);
    EXPECT_EQ(PendingError.load(), 5u);
    EXPECT_TRUE(state_of(page()) == before);
  }
  // Ignored arguments are not checked.
  reset_runtime_for_screen_tests();
  // With passed 0, neither method 7 nor colour 70000 is examined.
  clear_screen(7, 70000, 0);
  EXPECT_EQ(PendingError.load(), 0u);
}

TEST_F(Statements, SetColorTextMode) {
  struct Case {
    uint32_t foreground, background;
    int border, passed;
    uint32_t error;
    uint32_t want_foreground, want_background;
  };
  // After a reset the colours read 7 and 0, so a refused call shows 7/0. It keeps neither number,
  // even a valid background. A background of 15 is accepted but reads back as 7.
  const Case cases[] = {
      {31, 15, 0, 3, 0, 31, 7},
      {12, 0, 0, 1, 0, 12, 0},
      {0, 5, 0, 2, 0, 7, 5},
      {32, 1, 0, 3, 5, 7, 0},
      {1, 16, 0, 3, 5, 7, 0},
      {0xFFFFFFFF, 0, 0, 1, 5, 7, 0},  // negative numbers fail as large unsigned ones
      {99, 99, 12345, 4, 0, 7, 0},     // a border alone is accepted and ignored
      {3, 2, -1, 7, 0, 3, 2},
      {99, 99, 0, 0, 0, 7, 0},         // nothing given: nothing checked
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.foreground << "/" << c.background << " mask " << c.passed);
    reset_runtime_for_screen_tests();
    // Mask bit 1 is the foreground, 2 the background and 4 the border.
    set_color(c.foreground, c.background, c.border, c.passed);
    EXPECT_EQ(PendingError.load(), c.error);
    EXPECT_EQ(page()->foreground, c.want_foreground);
    EXPECT_EQ(page()->background, c.want_background);
  }
}

TEST_F(Statements, SetColorGraphicsModes) {
  struct Case {
    int mode;
    uint32_t foreground, background;
    int passed;
    uint32_t error;
  };
  // Each mode's limits are probed at their edge. For example, mode 13 takes 255 but not 256, mode
  // 9 takes a background of 63 but not 64, and mode 12 refuses any border.
  const Case cases[] = {
      {12, 15, 15, 3, 0}, {12, 16, 0, 1, 5}, {12, 0, 16, 2, 5}, {12, 1, 1, 4, 5},  // border refused
      {11, 1, 1, 3, 0},   {11, 2, 0, 1, 5},  {13, 255, 255, 3, 0}, {13, 256, 0, 1, 5},
      {9, 15, 63, 3, 0},  {9, 0, 64, 2, 5},  {10, 3, 8, 3, 0},     {10, 4, 0, 1, 5},
      {2, 1, 15, 3, 0},   {2, 2, 0, 1, 5},   {1, 15, 12345, 3, 0}, {1, 16, 0, 1, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " " << c.foreground << "/" << c.background);
    reset_runtime_for_screen_tests();
    screen_mode(c.mode, 0, 0, 0, 0, 1);
    ASSERT_EQ(PendingError.load(), 0u);
    ScreenImage* g = page();
    // The colours and all 256 palette entries are copied first, so a refused call can be checked
    // for touching none of them.
    uint32_t foreground = g->foreground, background = g->background;
    std::vector<uint32_t> palette(g->palette, g->palette + 256);
    set_color(c.foreground, c.background, 0, c.passed);
    EXPECT_EQ(PendingError.load(), c.error);
    if (c.error) {
      EXPECT_EQ(g->foreground, foreground);
      EXPECT_EQ(g->background, background);
      EXPECT_EQ(std::vector<uint32_t>(g->palette, g->palette + 256), palette);
    } else if (c.mode != 1) {
      EXPECT_EQ(g->foreground, c.foreground);
    }
  }
}

TEST_F(Statements, SetColorPaletteEffects) {
  screen_mode(1, 0, 0, 0, 0, 1);
  // In mode 1, the 4 lands in palette entry 0. The 3 fills entries 1 and 3 from DefaultPalette[3]
  // and [7]; below, 2 gives [2] and [6], four apart each time.
  set_color(4, 3, 0, 3);
  ScreenImage* g = page();
  EXPECT_EQ(g->foreground, 3u) << "mode 1 keeps its foreground; the first number is the backdrop";
  EXPECT_EQ(g->palette[0], DefaultPalette[4]);
  EXPECT_EQ(g->palette[1], DefaultPalette[3]);
  EXPECT_EQ(g->palette[3], DefaultPalette[7]);
  set_color(0, 2, 0, 2);
  EXPECT_EQ(g->palette[1], DefaultPalette[2]);
  EXPECT_EQ(g->palette[3], DefaultPalette[6]);

  screen_mode(9, 0, 0, 0, 0, 1);
  // In mode 9 the background indexes EgaPalette and is written to entry 0. In mode 12 it is stored
  // as the background number itself.
  set_color(0, 20, 0, 2);
  EXPECT_EQ(page()->palette[0], EgaPalette[20]);
  screen_mode(12, 0, 0, 0, 0, 1);
  set_color(0, 9, 0, 2);
  EXPECT_EQ(page()->background, 9u);
}

TEST_F(Statements, SetCursorPositionAcceptsWindowRowsAndLastRow) {
  struct Case {
    int row, column;
    uint32_t passed;
    uint32_t error;
  };
  // Row 25 lies below the default window, which ends at row 24 (see PrintWindow), yet it is
  // accepted as the last row. Rows 0 and -5 and columns 0 and 81 are refused.
  const Case cases[] = {
      {25, 1, 3, 0},  {24, 80, 3, 0}, {1, 1, 3, 0},   {0, 1, 3, 5},  {-5, 1, 3, 5},
      {5, 0, 3, 5},   {5, 81, 3, 5},  {5, 99, 1, 0},  // the column is ignored without its bit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.row << "," << c.column);
    reset_runtime_for_screen_tests();
    at(3, 3);
    set_cursor_position(c.row, c.column, 0, 0, 0, c.passed);
    EXPECT_EQ(PendingError.load(), c.error);
    // A refused call keeps the position set by at(3, 3). With only the row bit given, the column
    // also stays 3.
    EXPECT_EQ(page()->print_row, c.error ? 3 : c.row);
    EXPECT_EQ(page()->print_column, c.error ? 3 : (c.passed & 2 ? c.column : 3));
    EXPECT_EQ(page()->height, 25) << "no switch";
  }
}

TEST_F(Statements, CursorShapeAndVisibilityReachEveryPage) {
  // Mask bits 4, 8 and 16 mark the visibility, start and stop arguments as given.
  set_cursor_position(0, 0, 1, 6, 7, 4 | 8 | 16);
  ASSERT_EQ(PendingError.load(), 0u);
  // All eight PageTable slots must receive the shape, not only the page being printed to.
  for (int p = 0; p < 8; ++p) {
    ScreenImage* image = image_at(PageTable.slots[p]);
    EXPECT_EQ(image->cursor_visible, 1) << p;
    EXPECT_EQ(image->cursor_start, 6) << p;
    EXPECT_EQ(image->cursor_stop, 7) << p;
  }
  struct Case {
    int cursor, start, stop;
    uint32_t passed;
  };
  for (Case c : {Case{2, 0, 0, 4}, Case{-1, 0, 0, 4}, Case{0, 32, 0, 8}, Case{0, 0, 32, 16}, Case{0, -1, 0, 8}}) {
    SCOPED_TRACE(testing::Message() << c.cursor << " " << c.start << " " << c.stop);
    // frame_init runs between cases without a runtime reset, so the shape set above must survive
    // each refused call.
    frame_init();
    PageState before = state_of(page());
    set_cursor_position(0, 0, c.cursor, c.start, c.stop, c.passed);
    EXPECT_EQ(PendingError.load(), 5u);
    EXPECT_TRUE(state_of(page()) == before);
  }
}

TEST_F(Statements, LineHoldAndCursorArguments) {
  // A character printed into column 80 leaves the line held (line_hold 1) rather than moving to
  // the next row.
  at(5, 80);
  print("X", 0);
  ASSERT_EQ(page()->line_hold, 1);
  // Giving visibility turns the hold into state 2, and a call with nothing given keeps it. Giving
  // a column releases the hold without changing the row.
  set_cursor_position(0, 0, 1, 0, 0, 4);
  EXPECT_EQ(page()->line_hold, 2);
  set_cursor_position(0, 0, 0, 0, 0, 0);
  EXPECT_EQ(page()->line_hold, 2);
  set_cursor_position(0, 40, 0, 0, 0, 2);
  EXPECT_EQ(page()->line_hold, 0);
  EXPECT_EQ(page()->print_row, 5);

  // From column 40, 41 characters reach column 80 and hold again. Giving only a row also releases
  // the hold, and the column stays 80.
  print(std::string(41, 'y'), 0);
  ASSERT_EQ(page()->line_hold, 1);
  set_cursor_position(7, 0, 0, 0, 0, 1);
  EXPECT_EQ(page()->line_hold, 0);
  EXPECT_EQ(page()->print_column, 80);
}

TEST_F(Statements, TallTextSwitchKeepsOldScreen) {
  fill_page_with_marks();
  set_color(14, 1, 0, 3);
  // Row 40 is beyond the 25-row page, so this first such request switches to 80 x 50 with the
  // 8-pixel font. The colours and the old 25 rows of text are kept, and AutoTallText is cleared.
  set_cursor_position(40, 7, 0, 0, 0, 3);
  ASSERT_EQ(PendingError.load(), 0u);
  ScreenImage* p = page();
  EXPECT_EQ(p->width, 80);
  EXPECT_EQ(p->height, 50);
  EXPECT_EQ(p->font, 8);
  // As with 25 rows, the window ends one row above the last.
  EXPECT_EQ(p->bottom_row, 49);
  EXPECT_EQ(p->print_row, 40);
  EXPECT_EQ(p->print_column, 7);
  EXPECT_EQ(p->foreground, 14u);
  EXPECT_EQ(p->background, 1u);
  EXPECT_EQ(AutoTallText, 0);
  auto text = page_text(p);
  EXPECT_EQ(text[0], padded("row1"));
  EXPECT_EQ(text[24], padded("row25"));
  EXPECT_EQ(text[25], padded(""));
  EXPECT_EQ(text[49], padded(""));

  // The permission is used up: beyond the window (and not the last row) is refused now.
  set_print_window(1, 30, 1);
  // Row 45 is neither inside the 1..30 window nor the last row 50.
  set_cursor_position(45, 1, 0, 0, 0, 3);
  EXPECT_EQ(PendingError.load(), 5u);
}

TEST_F(Statements, TallTextPermissionIsOneShot) {
  struct Case {
    const char* name;
    void (*use_up)();
    int row, column;
    uint32_t error;
    int height;
  };
  // AutoTallText ends at 0 in every case. Only the mode-0-only form of screen_mode leaves the
  // permission in place, so row 30 then switches to 50 rows without error.
  const Case cases[] = {
      {"row 51 refused and uses the permission", nullptr, 51, 1, 5, 25},
      {"bad column refused and uses the permission", nullptr, 30, 81, 5, 25},
      {"used up by set_text_size", [] { set_text_size(0, 80, 25, 3); }, 30, 1, 5, 25},
      {"used up by screen_mode with a page", [] { screen_mode(0, 0, 0, 0, 0, 5); }, 30, 1, 5, 25},
      {"kept by the mode-0-only form", [] { screen_mode(0, 0, 0, 0, 0, 1); }, 30, 1, 0, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_runtime_for_screen_tests();
    // use_up runs before the snapshot, so its own changes are part of the state a refused call
    // must keep.
    if (c.use_up) c.use_up();
    ASSERT_EQ(PendingError.load(), 0u);
    PageState before = state_of(page());
    set_cursor_position(c.row, c.column, 0, 0, 0, 3);
    EXPECT_EQ(PendingError.load(), c.error);
    EXPECT_EQ(page()->height, c.height);
    EXPECT_EQ(AutoTallText, 0);
    if (c.error) {
      EXPECT_TRUE(state_of(page()) == before);
    }
    frame_init();
    // Whatever happened, a second try beyond the window is refused.
    set_print_window(0, 0, 0);
    set_print_window(1, 10, 1);
    set_cursor_position(20, 1, 0, 0, 0, 3);
    EXPECT_EQ(PendingError.load(), 5u);
  }
}

TEST_F(Statements, PrintWindow) {
  struct Case {
    int top, bottom, given;
    uint32_t error;
    int want_top, want_bottom;
  };
  // Given nothing, the window is the whole page 1..25. A refused call leaves the default 1..24,
  // and the cursor stays at 12,12.
  const Case cases[] = {
      {0, 0, 0, 0, 1, 25},  {5, 10, 1, 0, 5, 10}, {25, 25, 3, 0, 25, 25}, {0, 10, 1, 5, 1, 24},
      {5, 4, 1, 5, 1, 24},  {5, 26, 1, 5, 1, 24}, {26, 26, 1, 5, 1, 24},  {-3, 4, 1, 5, 1, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.top << ".." << c.bottom);
    reset_runtime_for_screen_tests();
    at(12, 12);
    set_print_window(c.top, c.bottom, c.given);
    EXPECT_EQ(PendingError.load(), c.error);
    EXPECT_EQ(page()->top_row, c.want_top);
    EXPECT_EQ(page()->bottom_row, c.want_bottom);
    EXPECT_EQ(page()->print_row, c.error ? 12 : c.want_top);
    EXPECT_EQ(page()->print_column, c.error ? 12 : 1);
  }
}

TEST_F(Statements, WholePageWindowScrollsRow25) {
  fill_page_with_marks();
  // With the window spanning all 25 rows, a line end on row 25 scrolls the whole page up one row.
  set_print_window(0, 0, 0);
  at(25, 1);
  print("", 1);
  auto text = page_text(page());
  EXPECT_EQ(text[0], padded("row2"));
  EXPECT_EQ(text[23], padded("row25"));
  EXPECT_EQ(text[24], padded(""));
}

TEST_F(Statements, ReadScreenCell) {
  set_color(18, 3, 0, 3);
  at(7, 23);
  print("Q", 1);
  struct Case {
    int row, column, flag, passed;
    uint32_t want, error;
  };
  // Flag 0 reads the character and flag 1 its attribute. Cell 7,24 was never written, so it reads
  // a space with attribute 0x07.
  const Case cases[] = {
      {7, 23, 0, 1, 'Q', 0},  {7, 23, 1, 1, 0xB2, 0}, {7, 23, 1, 0, 'Q', 0},  // flag ignored without its bit
      {7, 24, 0, 1, ' ', 0},  {7, 24, 1, 1, 0x07, 0}, {26, 1, 0, 1, 0, 5},
      {0, 1, 0, 1, 0, 5},     {1, 81, 0, 1, 0, 5},    {1, 0, 0, 1, 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.row << "," << c.column << " flag " << c.flag);
    // frame_init before each read gives every case a fresh error state, so the expected error
    // belongs to that read alone.
    frame_init();
    EXPECT_EQ(read_screen_cell(c.row, c.column, c.flag, c.passed), c.want);
    EXPECT_EQ(PendingError.load(), c.error);
  }
  frame_init();
  // print("Q", 1) left the cursor at row 8, column 1, and none of the reads moved it.
  EXPECT_EQ(cursor_row(), 8);
  EXPECT_EQ(cursor_column(), 1);
}

TEST_F(Statements, ReadScreenCellRecognisesGraphicsGlyphs) {
  screen_mode(13, 0, 0, 0, 0, 1);
  ScreenImage* g = page();
  ASSERT_EQ(g->font, 8);
  // Draw code 65 of the 8 x 8 glyphs into cell (2, 3) in colour 9.
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x)
      if (Glyphs8x8[65 * 64 + y * 8 + x]) Mode13Memory[(8 + y) * 320 + 16 + x] = 9;
  // The code is found by matching the drawn pixels against the glyphs. Flag 1 returns the pixels'
  // colour, and an undrawn cell reads as 32.
  EXPECT_EQ(read_screen_cell(2, 3, 0, 1), 65u);
  EXPECT_EQ(read_screen_cell(2, 3, 1, 1), 9u);
  EXPECT_EQ(read_screen_cell(1, 1, 0, 1), 32u);
  EXPECT_EQ(PendingError.load(), 0u);
  // Row 26 is refused here as in text mode.
  read_screen_cell(26, 1, 0, 1);
  EXPECT_EQ(PendingError.load(), 5u);
}

}  // namespace
