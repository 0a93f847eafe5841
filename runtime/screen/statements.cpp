// The screen statements: clear, colour, cursor position and shape, print window, read-back.
//
// Each checks every given argument before it changes anything, so a failing statement leaves the
// page as it was. The one exception is the 80 x 50 switch of set_cursor_position, which is a
// one-shot permission: it is used up (and the screen switched) before the later checks run.
#include <cstring>

#include "runtime/frame/frame.h"
#include "runtime/screen/fonts.h"
#include "runtime/screen/screen.h"

namespace {

// Rows are 1-based and inclusive, so rows 2 to 3 on an 80-column page fill cells 80 through 239;
// callers pass rows inside the page.
void fill_rows(ScreenImage* d, int32_t first_row, int32_t last_row, TextCell blank) {
  TextCell* cells = text_cells(d);
  for (int32_t i = (first_row - 1) * d->width; i < last_row * d->width; ++i) cells[i] = blank;
}

// Graphics pages have no view of their own here: the whole page is the view.
void fill_pixel_rows(ScreenImage* d, int32_t first_pixel_row, int32_t end_pixel_row, uint32_t colour) {
  // The range is clipped to the page, and a missing buffer or an empty range leaves the pixels
  // untouched.
  if (end_pixel_row > d->height) end_pixel_row = d->height;
  if (first_pixel_row < 0) first_pixel_row = 0;
  if (!d->buffer || first_pixel_row >= end_pixel_row) return;
  size_t first = static_cast<size_t>(first_pixel_row) * d->width;
  size_t count = static_cast<size_t>(end_pixel_row - first_pixel_row) * d->width;
  if (d->bytes_per_pixel == 4) {
    uint32_t* pixels = static_cast<uint32_t*>(d->buffer) + first;
    for (size_t i = 0; i < count; ++i) pixels[i] = colour;
  } else {
    // Any pixel size other than 4 bytes is filled one byte per pixel, with the colour cut to
    // colour_mask.
    std::memset(static_cast<uint8_t*>(d->buffer) + first, static_cast<int>(colour & d->colour_mask), count);
  }
}

bool is_screen_page(const ScreenImage* image) { return image->image_flags & ImageIsScreenPage; }

// Visits each non-empty slot of PageTable in slot order, giving the action the image that slot
// names.
template <typename Action>
void for_each_screen_page(Action action) {
  for (int32_t page = 0; page < PageTable.length; ++page)
    if (PageTable.slots[page]) action(image_at(PageTable.slots[page]));
}

// The largest foreground and background each mode accepts; 0xFFFFFFFF lets any value pass the
// range check.
struct ColourRule {
  uint16_t mode;
  uint32_t foreground_max;
  uint32_t background_max;
};

// A mode missing from this table makes every colour statement fail. Mode 1 takes any background
// because only its lowest bit is used.
constexpr ColourRule ColourRules[] = {
    {0, 31, 15},   {1, 15, 0xFFFFFFFFu}, {2, 1, 15},     {7, 15, 15},     {8, 15, 15},
    {9, 15, 63},   {10, 3, 8},           {11, 1, 1},     {12, 15, 15},    {13, 255, 255},
    {256, 255, 255}, {32, 0xFFFFFFFFu, 0xFFFFFFFFu},
};

// Recognises the glyph in one cell of a graphics page (fonts 8, 14 and 16).
uint32_t read_graphics_cell(const ScreenImage* s, int32_t row, int32_t column, bool colour_form) {
  int32_t font = s->font;
  if (font != 8 && font != 14 && font != 16) {
    raise_error(ErrorIllegalFunctionCall);
    return 0;
  }
  // The cell grid is 8 pixels wide and font pixels tall, so a 640 x 350 page with font 14 has 80
  // columns and 25 rows.
  int32_t rows = s->height / font, columns = s->width / 8;
  if (row < 1 || row > rows || column < 1 || column > columns || !s->buffer) {
    raise_error(ErrorIllegalFunctionCall);
    return 0;
  }
  auto pixel = [&](int32_t y, int32_t x) -> uint32_t {
    size_t index = static_cast<size_t>((row - 1) * font + y) * s->width + (column - 1) * 8 + x;
    return s->bytes_per_pixel == 4 ? static_cast<const uint32_t*>(s->buffer)[index]
                                   : static_cast<const uint8_t*>(s->buffer)[index];
  };
  uint32_t background = s->background;
  // The colour form scans the cell row by row from its top-left corner and returns the first pixel
  // that differs from the background; a cell of background alone returns the background.
  if (colour_form) {
    for (int32_t y = 0; y < font; ++y)
      for (int32_t x = 0; x < 8; ++x)
        if (pixel(y, x) != background) return pixel(y, x);
    return background;
  }
  const uint8_t* glyphs = font == 8 ? Glyphs8x8 : Glyphs8x16;
  int32_t glyph_bytes = font == 8 ? Glyph8x8Bytes : Glyph8x16Bytes;
  // Font 14 compares against the 8 x 16 glyphs starting at their second row, so glyph rows 1 to 14
  // are the ones checked.
  int32_t first_row = font == 14 ? 1 : 0;
  auto matches = [&](int32_t code) {
    const uint8_t* glyph = glyphs + code * glyph_bytes + first_row * 8;
    for (int32_t y = 0; y < font; ++y)
      for (int32_t x = 0; x < 8; ++x)
        if ((glyph[y * 8 + x] != 0) != (pixel(y, x) != background)) return false;
    return true;
  };
  // The space is tried first so that a blank cell reads as 32 even when another code's glyph is
  // also empty; a cell that matches no glyph reads as 32 as well.
  if (matches(32)) return 32;
  for (int32_t code = 0; code < GlyphCount; ++code)
    if (matches(code)) return static_cast<uint32_t>(code);
  return 32;
}

}  // namespace

// Bit GivenFirst of passed marks the method and GivenSecond the colour. Both are checked before
// anything changes, so a refused clear leaves the cursor and drawing state as they were.
void clear_screen(int32_t method, uint32_t colour, GivenMask passed) {
  if (error_pending()) return;
  ScreenImage* d = dest_image();
  if (!d) return;
  bool method_given = passed & GivenFirst, colour_given = passed & GivenSecond;
  uint32_t fill = colour_given ? colour : d->background;
  if (colour_given && colour > d->colour_mask && d->bits_per_pixel != 32) {
    raise_error(ErrorIllegalFunctionCall);
    return;
  }
  // The unsigned cast turns a negative method into a huge value, so -1 is refused along with 3.
  if (method_given && static_cast<uint32_t>(method) > 2) {
    raise_error(ErrorIllegalFunctionCall);
    return;
  }
  // The cursor and drawing state reset even for method 1, which clears no text cells.
  d->print_row = d->top_row;
  d->print_column = 1;
  d->draw.turn_angle = 0;
  d->draw.draw_scale = 1;

  if (d->is_text) {
    // Only the low three bits of the fill count; the blink bit follows the foreground.
    TextCell blank{32, text_attribute(d->foreground, fill)};
    // Without a method, the print window and the last row of the page are cleared. Method 0 clears
    // every row, method 2 only the window, and method 1 leaves the cells alone.
    if (!method_given) {
      fill_rows(d, d->top_row, d->bottom_row, blank);
      fill_rows(d, d->height, d->height, blank);
    } else if (method == 0) {
      fill_rows(d, 1, d->height, blank);
    } else if (method == 2) {
      fill_rows(d, d->top_row, d->bottom_row, blank);
    }
    return;
  }
  // Method 2 clears the pixel rows under the print window. With font height 8 and window rows 3 to
  // 5, that is pixel rows 16 to 39; a missing or non-positive font height counts as 1.
  if (method_given && method == 2) {
    int32_t font_height = d->font >= 0 && d->font < FontTableSize ? FontHeightTable[d->font] : 0;
    if (font_height <= 0) font_height = 1;
    fill_pixel_rows(d, (d->top_row - 1) * font_height, d->bottom_row * font_height, fill);
  } else {
    fill_pixel_rows(d, 0, d->height, fill);
  }
}

void set_color_general(uint32_t foreground, uint32_t background, int32_t border, GivenMask passed) {
  (void)border;  // only its presence matters: text mode ignores it, other modes refuse it
  // A call with no arguments returns without checking the mode.
  if (error_pending() || passed == 0) return;
  ScreenImage* d = dest_image();
  if (!d) return;
  bool foreground_given = passed & GivenFirst, background_given = passed & GivenSecond;
  bool border_given = passed & GivenThird;
  const ColourRule* rule = nullptr;
  for (const ColourRule& r : ColourRules)
    if (r.mode == d->mode) rule = &r;
  // A border is accepted only in mode 0, and its value is never used.
  if (!rule || (foreground_given && foreground > rule->foreground_max) ||
      (background_given && background > rule->background_max) || (border_given && d->mode != 0)) {
    raise_error(ErrorIllegalFunctionCall);
    return;
  }

  if (foreground_given) {
    // In mode 1 the foreground picks palette entry 0 from DefaultPalette; it is always at most 15
    // here, by the table.
    if (d->mode == 1) {
      if (d->palette) d->palette[0] = DefaultPalette[foreground];
    } else {
      d->foreground = foreground;
    }
  }
  if (!background_given) return;
  switch (d->mode) {
    case 0:
      // Only the low three bits are kept, so a background of 9 stores 1.
      d->background = background & 7;
      break;
    case 1:
      if (d->palette) {
        // The background's parity picks the palette: an even value loads DefaultPalette 2, 4 and 6
        // into entries 1 to 3, and an odd value loads 3, 5 and 7.
        bool odd = background & 1;
        d->palette[1] = DefaultPalette[odd ? 3 : 2];
        d->palette[2] = DefaultPalette[odd ? 5 : 4];
        d->palette[3] = DefaultPalette[odd ? 7 : 6];
      }
      break;
    case 2: case 7: case 8:
      if (d->palette) d->palette[0] = DefaultPalette[background];
      break;
    case 9:
      if (d->palette) d->palette[0] = EgaPalette[background];
      break;
    case 10:
      if (d->palette) d->palette[4] = background;
      break;
    default:  // 11, 12, 13, 256, 32
      d->background = background;
      break;
  }
}

void set_cursor_position_general(int32_t row, int32_t column, int32_t cursor, int32_t start,
                                 int32_t stop, GivenMask passed) {
  if (error_pending()) return;
  ScreenImage* d = dest_image();
  if (!d) return;
  bool row_given = passed & GivenFirst, column_given = passed & GivenSecond;
  bool cursor_given = passed & GivenThird;
  bool start_given = passed & GivenFourth, stop_given = passed & GivenFifth;
  int32_t rows = text_rows(d), columns = text_columns(d);

  if (row_given) {
    if (row < d->top_row) {
      raise_error(ErrorIllegalFunctionCall);
      return;
    }
    // The last row of the page may always be chosen; any other row below the window needs the 80 x
    // 50 permission.
    if (row != rows && row > d->bottom_row) {
      if (!AutoTallText) {
        raise_error(ErrorIllegalFunctionCall);
        return;
      }
      AutoTallText = 0;
      if (row > 50 || (column_given && (column < 1 || column > columns))) {
        raise_error(ErrorIllegalFunctionCall);
        return;
      }
      // Grow to 80 x 50 with the old 80 x 25 screen kept in the top half.
      uint8_t saved[4000];
      // set_text_size may replace the image and reset its colours. The text bytes and colours are
      // therefore saved first, and d is fetched again afterwards.
      std::memcpy(saved, TextVideoMemory, sizeof saved);
      uint32_t saved_foreground = d->foreground, saved_background = d->background;
      set_text_size(0, 80, 50, 3);
      if (error_pending()) return;
      std::memcpy(TextVideoMemory, saved, sizeof saved);
      d = dest_image();
      if (!d) return;
      d->foreground = saved_foreground;
      d->background = saved_background;
      rows = text_rows(d);
      columns = text_columns(d);
      // The row is checked again against the new height, in case the resize gave fewer than the
      // requested rows.
      if (row > rows) {
        raise_error(ErrorIllegalFunctionCall);
        return;
      }
    }
  }
  // The unsigned casts make negative cursor, start and stop values fail the upper-bound test.
  if ((column_given && (column < 1 || column > columns)) ||
      (cursor_given && static_cast<uint32_t>(cursor) > 1) || (start_given && static_cast<uint32_t>(start) > 31) ||
      (stop_given && static_cast<uint32_t>(stop) > 31)) {
    raise_error(ErrorIllegalFunctionCall);
    return;
  }

  if (row_given) {
    d->print_row = static_cast<int16_t>(row);
    d->line_hold = 0;
  }
  if (column_given) {
    d->print_column = static_cast<int16_t>(column);
    d->line_hold = 0;
  }
  // A call that moves neither row nor column turns a held line end into state 2 rather than
  // clearing it.
  if (!row_given && !column_given && d->line_hold) d->line_hold = 2;

  if (cursor_given) {
    uint8_t visible = cursor ? 1 : 0;
    d->cursor_visible = visible;
    // When d is a screen page, the visibility and cursor shape are copied to every page in
    // PageTable.
    if (is_screen_page(d)) for_each_screen_page([&](ScreenImage* page) { page->cursor_visible = visible; });
  }
  if (start_given) d->cursor_start = static_cast<uint8_t>(start);
  if (stop_given) d->cursor_stop = static_cast<uint8_t>(stop);
  if ((start_given || stop_given) && is_screen_page(d)) {
    for_each_screen_page([&](ScreenImage* page) {
      page->cursor_start = d->cursor_start;
      page->cursor_stop = d->cursor_stop;
    });
  }
}

// With given zero, the window becomes the whole page. Otherwise 1 <= top <= bottom <= rows must
// hold, so top 5 with bottom 3 is refused.
void set_print_window(int32_t top, int32_t bottom, int32_t given) {
  if (error_pending()) return;
  ScreenImage* d = dest_image();
  if (!d) return;
  int32_t rows = text_rows(d);
  if (!given) {
    top = 1;
    bottom = rows;
  } else if (top < 1 || top > rows || bottom < top || bottom > rows) {
    raise_error(ErrorIllegalFunctionCall);
    return;
  }
  d->top_row = static_cast<int16_t>(top);
  d->bottom_row = static_cast<int16_t>(bottom);
  d->print_row = static_cast<int16_t>(top);
  d->print_column = 1;
  d->line_hold = 0;
}

uint32_t read_screen_cell_general(int32_t row, int32_t column, int32_t colour_flag, GivenMask passed) {
  const ScreenImage* s = source_image();
  if (!s) {
    raise_error(ErrorIllegalFunctionCall);
    return 0;
  }
  // The colour form is used only when arguments were passed and colour_flag is non-zero.
  bool colour_form = passed && colour_flag;
  if (!s->is_text) return read_graphics_cell(s, row, column, colour_form);
  // Text cells are checked against the whole page, not the print window, and either the cell's
  // attribute or its character code is returned.
  if (row < 1 || row > s->height || column < 1 || column > s->width) {
    raise_error(ErrorIllegalFunctionCall);
    return 0;
  }
  TextCell cell = text_cells(s)[(row - 1) * s->width + (column - 1)];
  return colour_form ? cell.attribute : cell.code;
}
