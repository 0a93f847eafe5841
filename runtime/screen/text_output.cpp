// Text output into the DestImage: cells, control codes, wrapping, the held line end and scrolling.
//
// The cursor never leaves the page: every path below keeps 1 <= print_row <= rows and
// 1 <= print_column <= width, and put_glyph refuses a position outside the page anyway, so no
// cursor state whatever can store outside the buffer.
//
// Graphics pages: drawing glyphs into pixels is not supported; output there leaves the page and
// its cursor exactly as they were.
#include <chrono>
#include <cstring>
#include <thread>

#include "runtime/frame/frame.h"
#include "runtime/screen/screen.h"
#include "runtime/services/strings.h"

namespace {

constexpr uint32_t ControlCodes = (1u << 7) | (1u << 9) | (1u << 10) | (1u << 11) | (1u << 12) |
                                  (1u << 13) | (1u << 28) | (1u << 29) | (1u << 30) | (1u << 31);

inline bool is_control(uint8_t c) { return c < 32 && ((ControlCodes >> c) & 1); }

inline void store_glyph(ScreenImage* d, uint8_t code) {
  uint32_t row = static_cast<uint32_t>(d->print_row - 1), column = static_cast<uint32_t>(d->print_column - 1);
  if (row >= d->height || column >= d->width) return;
  text_cells(d)[row * d->width + column] = TextCell{code, text_attribute(d->foreground, d->background)};
}

// One pass of a control code other than the tab.
void control_code(ScreenImage* d, uint8_t c) {
  switch (c) {
    case 28:
      if (d->print_row < d->bottom_row || d->print_column < d->width) {
        if (++d->print_column > d->width) {
          ++d->print_row;
          d->print_column = 1;
        }
      }
      break;
    case 29:
      if ((d->print_row != d->top_row && d->print_row <= d->bottom_row) || d->print_column != 1) {
        if (--d->print_column <= 0) {
          --d->print_row;
          d->print_column = static_cast<int16_t>(d->width);
        }
      }
      break;
    case 30:
      if (d->top_row < d->print_row && d->print_row <= d->bottom_row) --d->print_row;
      break;
    case 31:
      if (d->top_row <= d->print_row && d->print_row < d->bottom_row) ++d->print_row;
      break;
    case 12:
      clear_screen(0, 0, 0);
      break;
    case 11:
      d->print_column = 1;
      d->print_row = d->top_row;
      break;
    case 7:
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      break;
    default:  // 10 and 13
      new_line();
      break;
  }
}

}  // namespace

void new_line_general() {
  ScreenImage* d = dest_image();
  if (!d || !d->is_text) return;
  d->print_column = 1;
  if (++d->print_row <= d->bottom_row) return;
  int32_t width = d->width;
  TextCell* cells = text_cells(d);
  TextCell* top = cells + (d->top_row - 1) * width;
  TextCell* bottom = cells + (d->bottom_row - 1) * width;
  if (bottom > top) std::memmove(top, top + width, static_cast<size_t>(bottom - top) * sizeof(TextCell));
  TextCell blank{32, text_attribute(d->foreground, d->background)};
  for (int32_t i = 0; i < width; ++i) bottom[i] = blank;
  d->print_row = d->bottom_row;
}

void put_glyph(int32_t code) {
  ScreenImage* d = dest_image();
  if (!d || !d->is_text) return;
  store_glyph(d, static_cast<uint8_t>(code));
}

void print_string_general(const StringDescriptor* text, int32_t end_of_line) {
  if (error_pending()) return;
  ScreenImage* d = dest_image();
  if (!d || !d->is_text) return;
  int32_t length = text && text->length > 0 ? text->length : 0;
  const uint8_t* bytes = length ? text->data : nullptr;
  bool line_end = end_of_line != 0;

  if (d->line_hold) {
    if (length) {
      d->line_hold = 0;
      new_line();
    } else if (line_end) {
      d->line_hold = 0;
    }
  }

  bool wrapped = false;
  for (int32_t i = 0; i < length; ++i) {
    wrapped = false;
    uint8_t c = bytes[i];
    bool tab_again = false;
    if (is_control(c)) {
      if (c != 9) {
        control_code(d, c);
        continue;
      }
      // The tab prints spaces up to and including the next column that is a multiple of 8.
      tab_again = d->print_column % 8 != 0;
      if (tab_again) --i;
      c = 32;
    }
    store_glyph(d, c);
    if (++d->print_column > d->width) {
      if (line_end || i != length - 1) {
        new_line();
        wrapped = true;
        // A page narrower than 8 columns has no tab stop: the tab ends at the wrap.
        if (tab_again && d->width < 8) ++i;
      } else {
        d->print_column = static_cast<int16_t>(d->width);
        d->line_hold = 1;
      }
    }
  }
  if (line_end && !wrapped) new_line();
}
