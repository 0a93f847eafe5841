// Random byte strings printed into random print windows on pages of several sizes: whatever the
// bytes, the cursor stays inside the window, rows outside the window never change, and the held
// line end appears only where the rules allow it.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "runtime/frame/frame.h"
#include "runtime/screen/screen.h"
#include "tests/support/page_dump.h"

namespace {

struct Size {
  int columns, rows;
};

TEST(ScreenRandom, PrintingKeepsTheInvariants) {
  std::mt19937 random(20261213);
  auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };

  for (Size size : {Size{80, 25}, Size{40, 25}, Size{7, 3}, Size{100, 60}, Size{1, 1}}) {
    SCOPED_TRACE(testing::Message() << size.columns << "x" << size.rows);
    reset_runtime_for_screen_tests();
    if (size.columns != 80 || size.rows != 25) set_text_size(0, size.columns, size.rows, 3);
    ASSERT_EQ(PendingError.load(), 0u);
    ScreenImage* page = dest_image();
    ASSERT_EQ(page->width, size.columns);
    ASSERT_EQ(page->height, size.rows);

    for (int round = 0; round < 1000; ++round) {
      int top = pick(1, size.rows), bottom = pick(top, size.rows);
      set_print_window(top, bottom, 1);
      set_cursor_position(pick(top, bottom), pick(1, size.columns), 0, 0, 0, 3);
      set_color(pick(0, 31), pick(0, 7), 0, 3);
      if (pick(0, 3) == 0) {  // sometimes start with a held line end
        set_cursor_position(0, size.columns, 0, 0, 0, 2);
        std::string one(1, 'h');
        StringDescriptor s = text_view(one);
        print_string(&s, 0);
      }
      ASSERT_EQ(PendingError.load(), 0u);

      // Mostly characters, with every control code but the bell (which sleeps).
      std::string bytes(pick(0, 3 * size.columns), '\0');
      for (char& b : bytes) {
        b = static_cast<char>(pick(0, 255));
        if (pick(0, 3) == 0) b = "\t\n\r\x0b\x0c\x1c\x1d\x1e\x1f"[pick(0, 8)];
        if (b == 7) b = 'b';
      }
      int end_of_line = pick(0, 1);
      uint8_t hold_before = page->line_hold;
      auto before = page_text(page);
      auto attributes_before = page_attributes(page);
      StringDescriptor s = text_view(bytes);
      if (pick(0, 1)) fit_on_line(&s);
      print_string(&s, end_of_line);
      ASSERT_EQ(PendingError.load(), 0u);

      ASSERT_GE(page->print_row, top);
      ASSERT_LE(page->print_row, bottom);
      ASSERT_GE(page->print_column, 1);
      ASSERT_LE(page->print_column, size.columns);
      ASSERT_GE(cursor_row(), 1);
      ASSERT_LE(cursor_row(), size.rows);

      bool form_feed = bytes.find('\x0c') != std::string::npos;
      auto after = page_text(page);
      auto attributes_after = page_attributes(page);
      for (int row = 1; row <= size.rows; ++row) {
        if (row >= top && row <= bottom) continue;
        if (form_feed && row == size.rows) continue;  // a form feed also blanks the last row
        ASSERT_EQ(after[row - 1], before[row - 1]) << "row " << row << " outside " << top << ".." << bottom;
        ASSERT_EQ(attributes_after[row - 1], attributes_before[row - 1]) << "row " << row;
      }

      // The held line end: only after a stored last byte in the last column, never with a line end.
      ASSERT_LE(page->line_hold, 1);
      if (end_of_line) {
        ASSERT_EQ(page->line_hold, 0);
      }
      if (page->line_hold) {
        ASSERT_EQ(page->print_column, size.columns);
        if (bytes.empty()) {
          ASSERT_EQ(hold_before, 1);
        } else {
          uint8_t last = static_cast<uint8_t>(bytes.back());
          bool acted_on = last == 10 || last == 11 || last == 12 || last == 13 || (last >= 28 && last <= 31);
          ASSERT_FALSE(acted_on) << "a control code cannot leave the line held";
        }
      }
    }
  }
}

}  // namespace
