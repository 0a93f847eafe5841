// Screen images, pages and the screen mode: the start-up screen, rebuilds against page switches,
// text sizes and their page layout, image slots and handles, and refused arguments.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/frame/frame.h"
#include "runtime/screen/fonts.h"
#include "runtime/screen/screen.h"
#include "tests/support/page_dump.h"

namespace {

// Every test starts from reset_runtime_for_screen_tests, so the page table, cursor, colours and
// pending error begin in the start-up state that StartUpScreen checks.
class Mode : public ::testing::Test {
 protected:
  void SetUp() override { reset_runtime_for_screen_tests(); }
  // Looks a page up by number through PageTable.slots, so the number must be below
  // PageTable.length; pages never created hold slot 0, as PagesBeyondEightAreCreatedOnDemand
  // shows.
  static ScreenImage* page(int number) { return image_at(PageTable.slots[number]); }
  // Wraps the bytes in a StringDescriptor and prints them; end_of_line 1 also ends the line, while
  // 0 leaves the cursor just after the text.
  static void print(std::string_view bytes, int end_of_line) {
    StringDescriptor s = text_view(bytes);
    print_string(&s, end_of_line);
  }
};

TEST_F(Mode, StartUpScreen) {
  ASSERT_EQ(PageTable.length, 8);
  for (int p = 0; p < 8; ++p) {
    SCOPED_TRACE(p);
    ScreenImage* image = page(p);
    EXPECT_EQ(image->valid, 1);
    EXPECT_EQ(image->is_text, 1);
    EXPECT_EQ(image->mode, 0);
    EXPECT_EQ(image->width, 80);
    EXPECT_EQ(image->height, 25);
    EXPECT_EQ(image->bytes_per_pixel, 2);
    EXPECT_EQ(image->bits_per_pixel, 16);
    EXPECT_EQ(image->colour_mask, 0xFFFFu);
    EXPECT_EQ(image->font, 16);
    EXPECT_EQ(image->foreground, 7u);
    EXPECT_EQ(image->background, 0u);
    EXPECT_EQ(image->top_row, 1);
    EXPECT_EQ(image->bottom_row, 24);
    EXPECT_EQ(image->print_row, 1);
    EXPECT_EQ(image->print_column, 1);
    EXPECT_EQ(image->cursor_visible, 0);
    EXPECT_EQ(image->cursor_start, 4);
    EXPECT_EQ(image->cursor_stop, 4);
    // Pages sit 4096 bytes apart, since 80 x 25 cells of two bytes is 4000 rounded up, so page 3
    // starts at byte 12288.
    EXPECT_EQ(image->buffer, TextVideoMemory + p * 4096) << "standard pages are views of the video memory";
    EXPECT_EQ(image->image_flags, ImageIsScreenPage | ImageOwnsPalette);
    EXPECT_EQ(image->palette[6], DefaultPalette[6]);
    // Only the text colours are filled in on a text page; entry 16 and later read 0.
    EXPECT_EQ(image->palette[16], 0u);
    for (const std::string& row : page_attributes(image)) ASSERT_EQ(row, attribute_row(7));
    for (const std::string& row : page_text(image)) ASSERT_EQ(row, padded(""));
  }
  EXPECT_EQ(dest_image(), page(0));
  EXPECT_EQ(source_image(), page(0));
  EXPECT_EQ(display_image(), page(0));
  // The destination handle is page 0's slot negated; slots 0 and 1 are never handed out, so the
  // handle is at most -2.
  EXPECT_EQ(dest_image_handle(), -PageTable.slots[0]);
  EXPECT_LE(dest_image_handle(), -2);
  // Starts at 1; the mode-0-only call of screen_mode keeps it, while the other forms in
  // RefusedModesAndPages and set_text_size clear it.
  EXPECT_EQ(AutoTallText, 1);
  uint16_t first_cell;
  // memcpy reads the first two-byte cell without a type-punned load; a fresh page starts every
  // cell blank.
  std::memcpy(&first_cell, TextVideoMemory, 2);
  EXPECT_EQ(first_cell, BlankCellValue);
}

TEST_F(Mode, SameModeChangesNothing) {
  // The last argument of these calls flags which arguments were given, one bit each; 31 marks all
  // five as given.
  set_cursor_position(5, 9, 1, 2, 3, 31);
  set_color(20, 3, 0, 3);
  print("keep me", 0);
  ScreenImage* before = dest_image();
  auto text = page_text(before);
  // Passed 1 gives the mode alone, and asking for the mode already in force rebuilds nothing, so
  // text, colours and cursor survive.
  screen_mode(0, 0, 0, 0, 0, 1);
  EXPECT_EQ(PendingError.load(), 0u);
  EXPECT_EQ(dest_image(), before);
  EXPECT_EQ(page_text(dest_image()), text);
  EXPECT_EQ(dest_image()->foreground, 20u);
  EXPECT_EQ(dest_image()->background, 3u);
  EXPECT_EQ(dest_image()->print_row, 5);
  // The cursor was put at column 9 and "keep me" is seven characters, so printing left it at
  // column 16.
  EXPECT_EQ(dest_image()->print_column, 16);
  EXPECT_EQ(AutoTallText, 1);
}

TEST_F(Mode, RefusedModesAndPages) {
  struct Case {
    const char* name;
    int mode, active, visual, passed;
    uint32_t error;
  };
  // Error 5 marks an unsupported mode or a negative page, 258 a negative handle whose slot holds
  // no image, and 7 a page number too large for any table.
  const Case cases[] = {
      {"mode 3", 3, 0, 0, 1, 5},          {"mode 4", 4, 0, 0, 1, 5},
      {"mode 6", 6, 0, 0, 1, 5},          {"mode 14", 14, 0, 0, 1, 5},
      {"mode 32 is for images", 32, 0, 0, 1, 5},
      {"handle -1", -1, 0, 0, 1, 258},    {"handle of a never-used slot", -4000, 0, 0, 1, 258},
      {"most negative handle", INT32_MIN, 0, 0, 1, 258},
      {"negative active page", 0, -1, 0, 5, 5}, {"negative visual page", 0, 0, -1, 9, 5},
      {"page beyond any table", 0, INT32_MAX, 0, 5, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case resets first, so AutoTallText is 1 again and no error is left over from the
    // previous case.
    reset_runtime_for_screen_tests();
    print("still here", 0);
    ScreenImage* dest = dest_image();
    auto text = page_text(dest);
    int32_t pages = PageTable.length;
    // Passed 5 names the mode and active page and 9 the mode and visual page, so each negative
    // page really is passed in.
    screen_mode(c.mode, 0, c.active, c.visual, 0, c.passed);
    EXPECT_EQ(PendingError.load(), c.error);
    EXPECT_EQ(dest_image(), dest);
    EXPECT_EQ(page_text(dest_image()), text);
    EXPECT_EQ(PageTable.length, pages);
    EXPECT_EQ(AutoTallText, 0) << "any form but the mode-0-only one clears it, even when failing";
  }
}

TEST_F(Mode, PageSwitches) {
  // Active page alone: becomes the visual page too.
  screen_mode(0, 0, 2, 0, 0, 4);
  ASSERT_EQ(PendingError.load(), 0u);
  // Passed 4 named the active page alone, so destination, source and display all moved to page 2.
  EXPECT_EQ(dest_image(), page(2));
  EXPECT_EQ(source_image(), page(2));
  EXPECT_EQ(display_image(), page(2));
  EXPECT_EQ(ActivePageNumber, 2);

  // Visual page alone: only the display moves, but the DestImage gets its colours and window reset.
  reset_runtime_for_screen_tests();
  set_color(14, 2, 0, 3);
  set_print_window(3, 9, 1);
  // Passed 8 names only the visual page; the colours and print window set just above are undone on
  // page 0 even though it stays the destination.
  screen_mode(0, 0, 0, 5, 0, 8);
  ASSERT_EQ(PendingError.load(), 0u);
  EXPECT_EQ(display_image(), page(5));
  EXPECT_EQ(dest_image(), page(0));
  EXPECT_EQ(dest_image()->foreground, 7u);
  EXPECT_EQ(dest_image()->background, 0u);
  EXPECT_EQ(dest_image()->top_row, 1);
  EXPECT_EQ(dest_image()->bottom_row, 24);

  // Text written to one page stays on it.
  reset_runtime_for_screen_tests();
  screen_mode(0, 0, 1, 0, 0, 12);
  print("on page one", 0);
  EXPECT_EQ(page_text(page(1))[0], padded("on page one"));
  EXPECT_EQ(page_text(page(0))[0], padded(""));
  // Page 1's cells start 4096 bytes into video memory, each a character byte followed by its
  // attribute, here 7.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(TextVideoMemory) + 4096, 3), std::string("o\x07n", 3));
}

TEST_F(Mode, PagesBeyondEightAreCreatedOnDemand) {
  // Passed 12 names both pages; asking for page 12 grows the table to 13 entries.
  screen_mode(0, 0, 12, 12, 0, 12);
  ASSERT_EQ(PendingError.load(), 0u);
  EXPECT_EQ(PageTable.length, 13);
  // Pages 8 to 11 were never asked for and keep an empty slot.
  EXPECT_EQ(PageTable.slots[9], 0);
  ScreenImage* p12 = page(12);
  EXPECT_EQ(p12->width, 80);
  EXPECT_EQ(p12->height, 25);
  // Pages past the standard eight own a heap buffer instead of viewing video memory, and do not
  // own their palette.
  EXPECT_EQ(p12->image_flags, ImageIsScreenPage | ImageOwnsBuffer);
  EXPECT_EQ(p12->palette, page(0)->palette) << "later pages share page 0's palette";
  for (const std::string& row : page_text(p12)) ASSERT_EQ(row, padded(""));
  for (const std::string& row : page_attributes(p12)) ASSERT_EQ(row, attribute_row(7));
}

TEST_F(Mode, ModeChangeRebuildsAndResetsTheSelections) {
  // Moving to page 3 first lets the checks below show the mode change resetting destination,
  // source and display to the new page 0.
  screen_mode(0, 0, 3, 3, 0, 12);
  screen_mode(12, 0, 0, 0, 0, 1);
  ASSERT_EQ(PendingError.load(), 0u);
  ScreenImage* g = dest_image();
  EXPECT_EQ(g->mode, 12);
  EXPECT_EQ(g->width, 640);
  EXPECT_EQ(g->height, 480);
  EXPECT_EQ(g->bits_per_pixel, 4);
  EXPECT_EQ(g->colour_mask, 15u);
  EXPECT_EQ(g->font, 16);
  EXPECT_EQ(g->foreground, 15u);
  // 480 pixel rows in font 16 make 30 text rows; the window stops one short at 29, as text mode's
  // 25 rows stop at 24.
  EXPECT_EQ(g->bottom_row, 29);
  EXPECT_EQ(source_image(), g);
  EXPECT_EQ(display_image(), g);
  // The graphics mode keeps a single page.
  EXPECT_EQ(PageTable.length, 1);
  EXPECT_EQ(ActivePageNumber, 0);

  screen_mode(13, 0, 0, 0, 0, 1);
  EXPECT_EQ(dest_image()->buffer, Mode13Memory);
  EXPECT_EQ(dest_image()->palette[200], DefaultPalette[200]);

  // 320 x 200 in font 8 is 40 x 25 cells: text mode keeps that size.
  screen_mode(0, 0, 0, 0, 0, 1);
  // Leaving mode 13 keeps its 40 x 25 cell size, which text mode draws with font 17.
  EXPECT_EQ(dest_image()->width, 40);
  EXPECT_EQ(dest_image()->height, 25);
  EXPECT_EQ(dest_image()->font, 17);
  // Returning to text mode rebuilds all eight pages.
  EXPECT_EQ(PageTable.length, 8);

  // 640 x 480 in font 16 is 80 x 30: not a kept size, so back to 80 x 25.
  screen_mode(12, 0, 0, 0, 0, 1);
  screen_mode(0, 0, 0, 0, 0, 1);
  EXPECT_EQ(dest_image()->width, 80);
  EXPECT_EQ(dest_image()->height, 25);
  EXPECT_EQ(dest_image()->font, 16);
}

TEST_F(Mode, DefaultPalettesByMode) {
  struct Case {
    int mode;
    std::vector<uint32_t> first;  // the leading entries
  };
  // Each list ends with an entry expected to read 0; modes 2 and 11 store their two entries
  // without the 0xFF top byte that DefaultPalette entries carry.
  const Case cases[] = {
      {1, {DefaultPalette[0], DefaultPalette[3], DefaultPalette[5], DefaultPalette[7], 0}},
      {2, {0x00000000u, 0x00FFFFFFu, 0}},
      {9, {EgaPalette[0], EgaPalette[5], EgaPalette[20], EgaPalette[7], EgaPalette[56]}},
      {10, {0, 0, 0, 0, 0, 4, 6, 8, 0}},
      {11, {0x00000000u, 0x00FFFFFFu, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    screen_mode(c.mode, 0, 0, 0, 0, 1);
    ASSERT_EQ(PendingError.load(), 0u);
    const uint32_t* p = dest_image()->palette;
    // Mode 9 fills entries 5 to 8 from scattered EgaPalette entries (5, 20, 7, 56), so those
    // indices are compared one by one rather than as a leading run.
    if (c.mode == 9) {
      EXPECT_EQ(p[0], c.first[0]);
      EXPECT_EQ(p[5], c.first[1]);
      EXPECT_EQ(p[6], c.first[2]);
      EXPECT_EQ(p[7], c.first[3]);
      EXPECT_EQ(p[8], c.first[4]);
    } else {
      EXPECT_EQ(std::vector<uint32_t>(p, p + c.first.size()), c.first);
    }
  }
}

TEST_F(Mode, TextSizesAndTheirPages) {
  struct Case {
    int columns, rows;
    int font;
    int pages_in_memory;
  };
  const Case cases[] = {
      {80, 25, 16, 8}, {40, 25, 17, 8}, {80, 43, 14, 8}, {80, 50, 8, 8},
      {40, 50, 9, 8},  {100, 60, 8, 5}, {255, 255, 8, 0}, {1, 1, 17, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.columns << "x" << c.rows);
    reset_runtime_for_screen_tests();
    set_text_size(0, c.columns, c.rows, 3);
    ASSERT_EQ(PendingError.load(), 0u);
    EXPECT_EQ(AutoTallText, 0);
    // A page takes columns x rows x 2 bytes, except the two standard sizes at 4096 and 2048; 100 x
    // 60 needs 12000 bytes, and only five such pages fit in video memory.
    size_t page_size = c.columns == 80 && c.rows == 25   ? 4096
                       : c.columns == 40 && c.rows == 25 ? 2048
                                                         : size_t(c.columns) * c.rows * 2;
    for (int p = 0; p < 8; ++p) {
      ScreenImage* image = page(p);
      EXPECT_EQ(image->width, c.columns);
      EXPECT_EQ(image->height, c.rows);
      EXPECT_EQ(image->font, c.font);
      // A one-row screen keeps bottom_row at 1 rather than 0.
      EXPECT_EQ(image->bottom_row, c.rows > 1 ? c.rows - 1 : 1);
      // Pages that fit are consecutive views of video memory; the rest get their own buffers,
      // blank with attribute 7.
      if (p < c.pages_in_memory) {
        EXPECT_EQ(image->buffer, TextVideoMemory + p * page_size) << p;
        EXPECT_FALSE(image->image_flags & ImageOwnsBuffer) << p;
      } else {
        EXPECT_TRUE(image->image_flags & ImageOwnsBuffer) << p;
        for (const std::string& row : page_attributes(image)) ASSERT_EQ(row, attribute_row(7, c.columns));
      }
    }
    // The bottom-right cell of the last page is writable and reads back.
    screen_mode(0, 0, 7, 0, 0, 4);
    // Passed 3 gives row and column, placing the cursor on the bottom-right cell, below the print
    // window.
    set_cursor_position(c.rows, c.columns, 0, 0, 0, 3);
    print("Z", 0);
    EXPECT_EQ(read_screen_cell(c.rows, c.columns, 0, 1), uint32_t('Z'));
    EXPECT_EQ(PendingError.load(), 0u);
  }
}

TEST_F(Mode, TextSizeRefusals) {
  struct Case {
    int device, columns, rows, passed;
    uint32_t error;
  };
  // Zero, negative, over 255 or huge sizes, no size flag, and device 1 all raise 5; device 2 with
  // only a column count raises nothing and changes nothing.
  const Case cases[] = {
      {0, 0, 25, 3, 5}, {0, 80, 0, 3, 5}, {0, -80, 25, 1, 5}, {0, 80, 256, 2, 5}, {0, 100000, 25, 1, 5},
      {0, 80, 25, 0, 5}, {1, 80, 25, 3, 5}, {2, 132, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.device << ": " << c.columns << "x" << c.rows);
    reset_runtime_for_screen_tests();
    print("kept", 0);
    ScreenImage* dest = dest_image();
    set_text_size(c.device, c.columns, c.rows, c.passed);
    EXPECT_EQ(PendingError.load(), c.error);
    EXPECT_EQ(dest_image(), dest);
    // Every case leaves page 0 at 80 x 25 with its text intact.
    EXPECT_EQ(dest->width, 80);
    EXPECT_EQ(dest->height, 25);
    EXPECT_EQ(page_text(dest)[0], padded("kept"));
  }
}

// Freed slots are reused last-freed first, so the order pages are discarded in decides the slots
// the next mode's pages get: pages 1 up, then page 0.
TEST_F(Mode, DiscardedPagesHandTheirSlotsOnInOrder) {
  std::vector<int32_t> before;
  for (int p = 0; p < 8; ++p) before.push_back(PageTable.slots[p]);
  // Mode 13 discards the eight text pages, pages 1 up and then page 0, so its single page takes
  // back page 0's old slot.
  screen_mode(13, 0, 0, 0, 0, 1);
  ASSERT_EQ(PendingError.load(), 0u);
  EXPECT_EQ(PageTable.slots[0], before[0]);  // freed last, taken first
  // Mode 0 frees that slot again, then takes eight off the free list: before[0] first, then
  // before[7] down to before[1].
  screen_mode(0, 0, 0, 0, 0, 1);
  ASSERT_EQ(PendingError.load(), 0u);
  // Page 0 gets its old slot back, page 1 the slot page 7 gave up, and so on down.
  std::vector<int32_t> after;
  for (int p = 0; p < 8; ++p) after.push_back(PageTable.slots[p]);
  EXPECT_EQ(after, (std::vector<int32_t>{before[0], before[7], before[6], before[5], before[4],
                                         before[3], before[2], before[1]}));

  // The re-font of a graphics screen discards pages 1 up in the same order.
  screen_mode(12, 0, 0, 0, 0, 1);
  // Pages 1 to 3 are created on demand so the refont below has pages to discard.
  for (int p = 1; p <= 3; ++p) ensure_page(p);
  const std::vector<int32_t> upper{PageTable.slots[1], PageTable.slots[2], PageTable.slots[3]};
  set_text_size(0, 80, 60, 3);
  ASSERT_EQ(PendingError.load(), 0u);
  ASSERT_EQ(PageTable.length, 1);
  // Pages 1, 2 and 3 were freed in that order, so page 3's slot comes back first.
  EXPECT_EQ(alloc_image_slot(), upper[2]);
  EXPECT_EQ(alloc_image_slot(), upper[1]);
  EXPECT_EQ(alloc_image_slot(), upper[0]);
}

TEST_F(Mode, TextSizeFromGraphicsScreens) {
  // From 80 x 43 text, mode 9 takes font 8 (43 rows of 8 pixels); back in text mode that is
  // 80 x 43 with font 8.
  set_text_size(0, 80, 43, 3);
  screen_mode(9, 0, 0, 0, 0, 1);
  ASSERT_EQ(PendingError.load(), 0u);
  EXPECT_EQ(dest_image()->font, 8);
  EXPECT_EQ(dest_image()->bottom_row, 42);
  screen_mode(0, 0, 0, 0, 0, 1);
  EXPECT_EQ(dest_image()->width, 80);
  EXPECT_EQ(dest_image()->height, 43);
  EXPECT_EQ(dest_image()->font, 8);

  // Asking text mode for 80 x 43 gives font 14.
  reset_runtime_for_screen_tests();
  set_text_size(0, 80, 43, 3);
  // Asking text mode for 80 x 43 picks font 14, not the font 8 carried back from mode 9 above.
  EXPECT_EQ(dest_image()->font, 14);

  // A size the page's pixels tile exactly refonts the graphics screen and drops pages 1 up.
  reset_runtime_for_screen_tests();
  screen_mode(12, 0, 0, 0, 0, 1);
  // Passed 5 keeps mode 12 and makes page 1 active, creating it so the refont has a page to drop.
  screen_mode(12, 0, 1, 0, 0, 5);
  ASSERT_NE(PageTable.slots[1], 0);
  // 640 / 8 = 80 columns and 480 / 8 = 60 rows, so font 8 tiles the page and mode 12 stays.
  set_text_size(0, 80, 60, 3);
  ASSERT_EQ(PendingError.load(), 0u);
  EXPECT_EQ(dest_image()->mode, 12);
  EXPECT_EQ(dest_image()->font, 8);
  EXPECT_EQ(dest_image()->bottom_row, 59);
  EXPECT_EQ(PageTable.length, 1);
  EXPECT_EQ(dest_image(), image_at(PageTable.slots[0]));
  EXPECT_EQ(display_image(), dest_image());

  // A text size a graphics page cannot tile switches to text mode; other sizes are refused.
  reset_runtime_for_screen_tests();
  screen_mode(12, 0, 0, 0, 0, 1);
  // 480 / 25 is not whole, so 40 x 25 cannot tile mode 12 and text mode with font 17 takes over.
  set_text_size(0, 40, 25, 3);
  EXPECT_EQ(dest_image()->mode, 0);
  EXPECT_EQ(dest_image()->font, 17);
  screen_mode(12, 0, 0, 0, 0, 1);
  // 33 x 20 is refused with 5 and mode 12 stays.
  set_text_size(0, 33, 20, 3);
  EXPECT_EQ(PendingError.load(), 5u);
  EXPECT_EQ(dest_image()->mode, 12);

  // Output directed to a graphics image leaves the text screen alone.
  reset_runtime_for_screen_tests();
  int32_t image = new_image(640, 480, 12);
  ASSERT_NE(image, 0);
  ScreenImage* text_page = page(0);
  // A negative handle names an image slot; with an image as destination set_text_size raises 5 and
  // refonts neither the image nor the text pages.
  set_dest_image(-image);
  set_text_size(0, 80, 60, 3);
  EXPECT_EQ(PendingError.load(), 5u);
  EXPECT_EQ(text_page->font, 16);
  EXPECT_EQ(PageTable.length, 8);
  EXPECT_EQ(image_at(image)->font, 16);
}

TEST_F(Mode, ImageSlotsAndHandles) {
  int32_t a = new_image(10, 5, 256);
  int32_t b = new_image(10, 5, 32);
  ASSERT_GE(a, 2);
  ASSERT_GE(b, 2);
  EXPECT_NE(a, b);
  // The image made with 32 has no palette, a full 32-bit colour mask and opaque white on opaque
  // black.
  EXPECT_EQ(image_at(b)->palette, nullptr);
  EXPECT_EQ(image_at(b)->foreground, 0xFFFFFFFFu);
  EXPECT_EQ(image_at(b)->background, 0xFF000000u);
  EXPECT_EQ(image_at(b)->colour_mask, 0xFFFFFFFFu);
  EXPECT_EQ(image_at(a)->transparent_colour, -1);

  // Freed slots are reused last-freed first; slots 0 and 1 never.
  std::free(image_at(a)->buffer);
  std::free(image_at(a)->palette);
  EXPECT_TRUE(free_image_slot(a));
  // Freeing a slot that is already free returns false, as do slots 0 and 1, a negative number and
  // a number far past the table.
  EXPECT_FALSE(free_image_slot(a));
  EXPECT_FALSE(free_image_slot(0));
  EXPECT_FALSE(free_image_slot(1));
  EXPECT_FALSE(free_image_slot(-7));
  EXPECT_FALSE(free_image_slot(1 << 30));
  // The slot just freed is the next one handed out.
  EXPECT_EQ(alloc_image_slot(), a);

  // Zero width, negative height or an unsupported third argument make new_image return 0.
  EXPECT_EQ(new_image(0, 5, 256), 0);
  EXPECT_EQ(new_image(5, -1, 256), 0);
  EXPECT_EQ(new_image(5, 5, 3), 0);

  // Handles: pages by number, images by negative slot; bad ones raise 258.
  set_dest_image(-b);
  EXPECT_EQ(PendingError.load(), 0u);
  EXPECT_EQ(dest_image_handle(), -b);
  // A non-negative handle names a page; the source handle is still reported as that page's negated
  // slot.
  set_source_image(4);
  EXPECT_EQ(source_image(), page(4));
  EXPECT_EQ(source_image_handle(), -PageTable.slots[4]);
  // -1, the slot numbered by ImageTable.handed_out and the most negative value each raise 258 and
  // leave the destination on image b.
  for (int32_t handle : {-1, 0 - ImageTable.handed_out, INT32_MIN}) {
    SCOPED_TRACE(handle);
    frame_init();
    set_dest_image(handle);
    EXPECT_EQ(PendingError.load(), 258u);
    EXPECT_EQ(dest_image_handle(), -b);
  }
}

TEST_F(Mode, ManyImagesGrowTheTableWithoutMovingRecords) {
  ScreenImage* first_page = page(0);
  std::vector<int32_t> slots;
  // Allocating ten more slots than one block holds forces a second block.
  for (int i = 0; i < ImageTableBlockSlots + 10; ++i) {
    int32_t slot = alloc_image_slot();
    ASSERT_NE(slot, 0);
    slots.push_back(slot);
  }
  EXPECT_GE(ImageTable.block_count, 2);
  // Page 0's record keeps its address while the table grows, so pointers taken before stay usable.
  EXPECT_EQ(page(0), first_page);
  EXPECT_EQ(display_image(), first_page);
  EXPECT_EQ(image_at(slots.back())->valid, 1);
}

TEST_F(Mode, ImageBecomesTheScreen) {
  int32_t slot = new_image(40, 10, 0);
  ASSERT_NE(slot, 0);
  ScreenImage* old_page0 = page(0);
  // A negative mode is an image handle: the 40 x 10 image becomes page 0 and the standard text
  // pages are discarded.
  screen_mode(-slot, 0, 0, 0, 0, 1);
  EXPECT_EQ(old_page0->valid, 0) << "the text pages were discarded";
  ASSERT_EQ(PendingError.load(), 0u);
  EXPECT_EQ(ScreenIsImage, 1);
  EXPECT_EQ(PageTable.slots[0], slot);
  EXPECT_EQ(display_image(), image_at(slot));
  EXPECT_TRUE(image_at(slot)->image_flags & ImageIsScreenPage);

  // Mode 0 on a mode-0 image screen changes nothing; another mode returns the image intact.
  print("mine", 0);
  // Mode 0 again on a mode-0 image screen keeps the image as page 0.
  screen_mode(0, 0, 0, 0, 0, 1);
  EXPECT_EQ(PageTable.slots[0], slot);
  // Another mode hands the image back as an ordinary image with its text intact and builds the new
  // page in a different slot.
  screen_mode(12, 0, 0, 0, 0, 1);
  ASSERT_EQ(PendingError.load(), 0u);
  EXPECT_EQ(ScreenIsImage, 0);
  EXPECT_EQ(image_at(slot)->valid, 1);
  EXPECT_FALSE(image_at(slot)->image_flags & ImageIsScreenPage);
  EXPECT_EQ(page_text(image_at(slot))[0], padded("mine", 40));
  EXPECT_NE(PageTable.slots[0], slot);
}

TEST_F(Mode, HandleOfAnotherPageCannotBecomeTheScreen) {
  // The rebuild would discard the very page it is asked to show.
  int32_t third = PageTable.slots[3];
  // Page 3's slot is a live page that the rebuild would discard, so the call raises 5 and page 3
  // stays.
  screen_mode(-third, 0, 0, 0, 0, 1);
  EXPECT_EQ(PendingError.load(), 5u);
  EXPECT_EQ(PageTable.slots[3], third);
  EXPECT_EQ(image_at(third)->valid, 1);
}

}  // namespace
