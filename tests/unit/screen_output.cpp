// Text output: storing, wrapping, the held line end, control codes, fit_on_line and scrolling,
// asserted on whole rows of the page.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "runtime/frame/frame.h"
#include "runtime/screen/screen.h"
#include "tests/support/page_dump.h"

namespace {

// Each test starts from a reset 80 x 25 text screen; page() is the destination, at() places the
// cursor, and expect_cursor also checks line_hold, the line end still owed after writing the last
// column.
class Output : public ::testing::Test {
 protected:
  void SetUp() override { reset_runtime_for_screen_tests(); }
  static ScreenImage* page() { return dest_image(); }
  static void print(std::string_view bytes, int end_of_line) { print_bytes(bytes, end_of_line); }
  static void at(int row, int column) { place_cursor(row, column); }
  static void expect_cursor(int row, int column, int hold) {
    EXPECT_EQ(page()->print_row, row);
    EXPECT_EQ(page()->print_column, column);
    EXPECT_EQ(page()->line_hold, hold);
  }
};

TEST_F(Output, StoresCharacterAndAttributeAndAdvances) {
  // 18 is blink (16) plus green 2, on cyan 3, so the stored attribute is 0x80 | 3 << 4 | 2 = 0xB2.
  set_color(18, 3, 0, 3);  // blinking green on cyan
  at(7, 23);
  print("AB", 0);
  auto text = page_text(page());
  EXPECT_EQ(text[6], padded(std::string(22, ' ') + "AB"));
  auto attributes = page_attributes(page());
  // Each cell is two hex digits in the attribute dump, so column 23 starts at offset 44; the cell
  // after "AB" keeps the start-up attribute 07.
  EXPECT_EQ(attributes[6].substr(44, 4), "B2B2");
  EXPECT_EQ(attributes[6].substr(48, 2), "07");
  expect_cursor(7, 25, 0);
  EXPECT_EQ(PendingError.load(), 0u);
}

TEST_F(Output, WrapAndHeldLineEnd) {
  struct Case {
    const char* name;
    std::string text;
    int end_of_line;
    int row, column, hold;       // cursor afterwards
    std::string row5, row6;      // the two rows touched
  };
  // Writing into column 80 without a line end holds the wrap: the cursor stays at 5, 80 with
  // line_hold 1 until more text or a line end arrives.
  const std::vector<Case> cases = {
      {"one char, no line end, last column: held", "X", 0, 5, 80, 1, padded(std::string(79, ' ') + "X"), padded("")},
      {"one char with line end: next row once", "X", 1, 6, 1, 0, padded(std::string(79, ' ') + "X"), padded("")},
      {"two chars: second wraps", "XY", 0, 6, 2, 0, padded(std::string(79, ' ') + "X"), padded("Y")},
      {"two chars with line end: one row down", "XY", 1, 7, 1, 0, padded(std::string(79, ' ') + "X"), padded("Y")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_runtime_for_screen_tests();
    at(5, 80);
    print(c.text, c.end_of_line);
    expect_cursor(c.row, c.column, c.hold);
    auto text = page_text(page());
    EXPECT_EQ(text[4], c.row5);
    EXPECT_EQ(text[5], c.row6);
  }
}

TEST_F(Output, HeldLineEndIsPaidOnce) {
  at(5, 80);
  print("X", 0);
  // While the wrap is owed, cursor_row and cursor_column report where the next text would go, not
  // print_row and print_column.
  EXPECT_EQ(cursor_row(), 6);
  EXPECT_EQ(cursor_column(), 1);
  print("", 1);  // ends the line: the owed wrap and the line end are one move
  expect_cursor(6, 1, 0);

  at(5, 80);
  print("X", 0);
  print("Z", 0);  // the owed wrap happens before the next text
  expect_cursor(6, 2, 0);
  EXPECT_EQ(page_text(page())[5], padded("Z"));

  at(5, 80);
  print("X", 0);
  print("", 0);  // neither text nor line end: still owed
  expect_cursor(5, 80, 1);
}

TEST_F(Output, HeldLineEndOnBottomRowReadsBottomRow) {
  // On the window's bottom row the owed wrap would scroll, so the reported row stays 24 rather
  // than 25.
  at(24, 80);
  print("X", 0);
  EXPECT_EQ(page()->line_hold, 1);
  EXPECT_EQ(cursor_row(), 24);
  EXPECT_EQ(cursor_column(), 1);
}

TEST_F(Output, Tabs) {
  struct Case {
    int from_column;
    int to_column;
  };
  // Tab stops fall every eight columns from 1: column 12 goes to 17 and column 8 to 9, while from
  // column 80 the cursor stays at 80.
  for (Case c : {Case{1, 9}, Case{8, 9}, Case{9, 17}, Case{12, 17}, Case{80, 80}}) {
    SCOPED_TRACE(c.from_column);
    reset_runtime_for_screen_tests();
    at(3, c.from_column);
    // Writing a mark first lets the check below prove that the tab stored spaces rather than only
    // moving the cursor.
    print(std::string(1, '\x01'), 0);  // a visible mark before the tab's spaces
    at(3, c.from_column);
    print("\t", 0);
    EXPECT_EQ(page()->print_column, c.to_column);
    std::string row = page_text(page())[2];
    EXPECT_EQ(row, padded("")) << "the tab must have overwritten the mark with spaces";
  }
}

TEST_F(Output, TabOnPageNarrowerThanEightColumnsEnds) {
  // On a five-column page no stop at 9 fits, so the tab wraps to row 3, column 1, where 'A' lands;
  // the row dump is five characters wide.
  set_text_size(0, 5, 25, 3);
  ASSERT_EQ(PendingError.load(), 0u);
  ASSERT_EQ(page()->width, 5);
  at(2, 3);
  print("\tA", 0);  // no tab stop fits: the tab ends at the wrap instead of scrolling for ever
  EXPECT_EQ(page()->print_row, 3);
  EXPECT_EQ(page()->print_column, 2);
  EXPECT_EQ(page_text(page())[2], "A    ");
}

TEST_F(Output, CursorControlCodes) {
  struct Case {
    const char* name;
    int row, column;
    char code;
    int want_row, want_column;
  };
  // Codes 28, 29, 30 and 31 move right, left, up and down and 11 homes; none scrolls, and on row
  // 25, below the window, right, left and up do nothing.
  const Case cases[] = {
      {"right", 5, 10, 28, 5, 11},
      {"right at end of row wraps", 5, 80, 28, 6, 1},
      {"right at end of bottom row does nothing", 24, 80, 28, 24, 80},
      {"right on row 25 at last column does nothing", 25, 80, 28, 25, 80},
      {"left", 5, 10, 29, 5, 9},
      {"left at column 1 goes to end of previous row", 5, 1, 29, 4, 80},
      {"left at top of window does nothing", 1, 1, 29, 1, 1},
      {"left at column 1 of row 25 does nothing", 25, 1, 29, 25, 1},
      {"up", 5, 10, 30, 4, 10},
      {"up at top row does nothing", 1, 10, 30, 1, 10},
      {"up from row 25 does nothing", 25, 10, 30, 25, 10},
      {"down", 5, 10, 31, 6, 10},
      {"down at bottom row does nothing", 24, 10, 31, 24, 10},
      {"home", 5, 10, 11, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_runtime_for_screen_tests();
    at(c.row, c.column);
    auto before = page_text(page());
    print(std::string(1, c.code), 0);
    EXPECT_EQ(page()->print_row, c.want_row);
    EXPECT_EQ(page()->print_column, c.want_column);
    EXPECT_EQ(page_text(page()), before) << "a cursor code stores nothing";
  }
}

TEST_F(Output, OtherControlCodes) {
  at(3, 5);
  // Carriage return and line feed both start the next row at column 1, so "cd" and "ef" land on
  // rows 4 and 5.
  print("ab\rcd\nef", 0);
  auto text = page_text(page());
  EXPECT_EQ(text[2], padded("    ab"));
  EXPECT_EQ(text[3], padded("cd"));
  EXPECT_EQ(text[4], padded("ef"));

  // Stored as characters, not acted on.
  at(10, 1);
  // NUL, backspace, escape, 127 and 255 are stored as glyphs, each advancing the cursor one
  // column, from 1 to 6.
  print(std::string("\0\x08\x1b\x7f\xff", 5), 0);
  EXPECT_EQ(page_text(page())[9], padded(std::string("\0\x08\x1b\x7f\xff", 5)));
  expect_cursor(10, 6, 0);
}

TEST_F(Output, FormFeedClearsAndHomes) {
  at(10, 10);
  print("junk", 0);
  // The form feed clears the print window, rows 3 to 12, which holds the junk on row 10, and homes
  // to the window's top left.
  set_print_window(3, 12, 1);
  at(8, 8);
  print("\x0c", 0);
  EXPECT_EQ(page_text(page())[9], padded(""));
  expect_cursor(3, 1, 0);
}

TEST_F(Output, BellWaitsAndStoresNothing) {
  at(2, 2);
  auto before = page_text(page());
  auto start = std::chrono::steady_clock::now();
  print("\x07", 0);
  auto elapsed = std::chrono::steady_clock::now() - start;
  // The bell pauses at least 240 ms, measured on the steady clock.
  EXPECT_GE(elapsed, std::chrono::milliseconds(240));
  EXPECT_EQ(page_text(page()), before);
  expect_cursor(2, 2, 0);
}

TEST_F(Output, LineEndOnBottomRowScrollsWindowOnly) {
  for (int row = 1; row <= 25; ++row) {
    at(row, 1);
    print("r" + std::to_string(row), 0);
  }
  // Passed 1 sets only the foreground; 20 is blink plus red 4 on black, so the scrolled-in row
  // gets attribute 0x84.
  set_color(20, 0, 0, 1);  // blinking red: the new bottom row takes the blink bit
  at(24, 5);
  // A line end on row 24 scrolls rows 1 to 24 up one row: r1 is lost, row 24 blanks and row 25
  // stays.
  print("", 1);
  auto text = page_text(page());
  EXPECT_EQ(text[0], padded("r2"));
  EXPECT_EQ(text[22], padded("r24"));
  EXPECT_EQ(text[23], padded(""));
  EXPECT_EQ(text[24], padded("r25")) << "the row below the window never moves";
  EXPECT_EQ(page_attributes(page())[23], attribute_row(0x84));
  expect_cursor(24, 1, 0);

  // From row 25 (reached by positioning) a line end also scrolls rows 1..24.
  at(25, 5);
  // From row 25 the line end still scrolls only the window and lands on row 24, column 1.
  print("", 1);
  text = page_text(page());
  EXPECT_EQ(text[0], padded("r3"));
  EXPECT_EQ(text[24], padded("r25"));
  expect_cursor(24, 1, 0);
}

TEST_F(Output, ScrollInsideSmallAndOneRowWindows) {
  for (int row = 1; row <= 25; ++row) {
    at(row, 1);
    print("r" + std::to_string(row), 0);
  }
  // With the window at rows 5 to 7, the line end on row 7 scrolls only those rows; rows 4 and 8
  // keep r4 and r8.
  set_print_window(5, 7, 1);
  at(7, 1);
  print("", 1);
  auto text = page_text(page());
  EXPECT_EQ(text[3], padded("r4"));
  EXPECT_EQ(text[4], padded("r6"));
  EXPECT_EQ(text[5], padded("r7"));
  EXPECT_EQ(text[6], padded(""));
  EXPECT_EQ(text[7], padded("r8"));

  set_print_window(10, 10, 1);
  // The line end scrolls the one-row window, so row 10 ends blank with the cursor at 10, 1 and
  // rows 9 and 11 untouched.
  print("x", 1);
  text = page_text(page());
  EXPECT_EQ(text[8], padded("r9"));
  EXPECT_EQ(text[9], padded(""));
  EXPECT_EQ(text[10], padded("r11"));
  expect_cursor(10, 1, 0);
}

TEST_F(Output, FitOnLine) {
  struct Case {
    int column;
    int length;
    bool new_line;
  };
  // fit_on_line starts a new row when the text would run past column 80: 72 + 10 ends at 81 and
  // moves, 72 + 9 ends at 80 and stays, and at column 1 a 500-byte text stays put.
  for (Case c : {Case{72, 10, true}, Case{72, 9, false}, Case{1, 500, false}, Case{80, 1, false}, Case{80, 2, true}}) {
    SCOPED_TRACE(testing::Message() << c.column << "+" << c.length);
    reset_runtime_for_screen_tests();
    at(5, c.column);
    std::string text(c.length, 'x');
    StringDescriptor s = text_view(text);
    fit_on_line(&s);
    EXPECT_EQ(page()->print_row, c.new_line ? 6 : 5);
    EXPECT_EQ(page()->print_column, c.new_line ? 1 : c.column);
  }
  // While a line end is owed it does nothing.
  reset_runtime_for_screen_tests();
  at(5, 80);
  print("X", 0);
  std::string ten(10, 'x');
  StringDescriptor s = text_view(ten);
  fit_on_line(&s);
  expect_cursor(5, 80, 1);
}

TEST_F(Output, BenchmarkCharactersNeverWrapOrScroll) {
  // Every benchmark position and a sample of codes: one cell changes, the cursor lands on the
  // next row's column 1, nothing scrolls.
  for (int row = 1; row <= 23; row += 11) {
    for (int column = 1; column <= 79; ++column) {
      // Rows 1, 12 and 23 and columns 1 to 79 keep clear of column 80 and the bottom row, so
      // nothing can wrap or scroll; codes run from 33 to 255, and row 1, column 1 gives 33 + 81 %
      // 223 = 114.
      uint8_t code = static_cast<uint8_t>(33 + (row * 80 + column) % 223);
      set_color(1 + column % 15, 0, 0, 1);
      at(row, column);
      auto before = page_text(page());
      std::string one(1, static_cast<char>(code));
      StringDescriptor s = text_view(one);
      fit_on_line(&s);
      print_string(&s, 0);
      // Ending the line each time moves to the next row's column 1, which the cursor_row check
      // confirms.
      print_string(SharedEmptyString, 1);
      before[row - 1][column - 1] = static_cast<char>(code);
      ASSERT_EQ(page_text(page()), before) << row << "," << column;
      ASSERT_EQ(read_screen_cell(row, column, 0, 1), code);
      ASSERT_EQ(cursor_row(), row + 1);
    }
  }
}

TEST_F(Output, NothingHappensWhileAnErrorIsPending) {
  at(5, 5);
  // With error 5 pending, printing and fit_on_line leave both the text and the cursor unchanged.
  raise_error(5);
  auto before = page_text(page());
  print("hello", 1);
  std::string ten(10, 'x');
  StringDescriptor s = text_view(ten);
  fit_on_line(&s);
  EXPECT_EQ(page_text(page()), before);
  expect_cursor(5, 5, 0);
}

TEST_F(Output, GraphicsPagesAreLeftUntouched) {
  screen_mode(13, 0, 0, 0, 0, 1);
  ASSERT_EQ(PendingError.load(), 0u);
  ScreenImage* g = page();
  ASSERT_EQ(g->mode, 13);
  std::vector<uint8_t> before(Mode13Memory, Mode13Memory + Mode13Size);
  int16_t row = g->print_row, column = g->print_column;
  // On a mode 13 graphics page, text, control codes, put_glyph and new_line leave pixel memory and
  // the cursor unchanged and raise nothing.
  print("text into pixels\t\x0c\r\n", 1);
  put_glyph('A');
  new_line();
  EXPECT_EQ(std::vector<uint8_t>(Mode13Memory, Mode13Memory + Mode13Size), before);
  EXPECT_EQ(g->print_row, row);
  EXPECT_EQ(g->print_column, column);
  EXPECT_EQ(PendingError.load(), 0u);
}

}  // namespace
