// Text screen: screen images (the numbered pages of the screen mode and off-screen images), the
// screen mode, text output with wrap and scroll, and the statements that clear, colour, position
// and read the screen.
//
// Layer 4 of 8 (runtime/screen/): includes runtime/services/ and the layers below.
//
// Threads and ownership:
// - ProgramThread owns everything here and is the only writer. The display refresh on
//   MainLoopThread reads the DisplayImage (pointer, geometry, cells, palette, cursor fields) and
//   the font tables.
// - The cells of a page are written by the program thread and read by the display refresh with
//   no lock at all: an intended race (the register in runtime/display/frame_ring.h lists them
//   all). A torn or stale cell only delays that cell's redraw to the next refresh. Every such
//   access goes through the plain page `buffer`.
// - Replacing or resizing pages is fenced by the ScreenChangeState handshake: the program thread
//   moves it 0 -> 1 and waits for the display refresh to answer 2 (it builds no frame while the
//   word is not 0), changes the pages, and stores 0 again. The wait is skipped while no display
//   thread serves it (AutoDisplay or DisplayThreadStarted clear) and abandoned once StopRequested
//   is set, because the exit path no longer refreshes and would otherwise wait for us for ever.
// - DisplayImage's pointer is an atomic so that a page switch without a rebuild (which takes no
//   handshake) hands the display a whole pointer. A record never moves once its slot exists:
//   the ImageTable grows by adding blocks, never by moving old ones, so a pointer the display
//   loaded stays valid until the page is discarded, which only happens inside the handshake.
//
// Invariants:
// - A slot is in use exactly when its `valid` is 1. Slots 0 and 1 are never handed out, so slot
//   0 means "no image" and image handles are -2 and below.
// - A text page (mode 0) has is_text 1, bytes_per_pixel 2, bits_per_pixel 16, colour_mask 0xFFFF
//   and `buffer` holds width x height TextCells, row by row.
// - 1 <= top_row <= bottom_row <= text rows; 1 <= print_row <= text rows and
//   1 <= print_column <= text columns on every page output writes to; no argument value moves
//   the cursor outside the page or stores outside `buffer`.
// - Page 0 exists whenever the screen has been set up; the pages of a text mode are 0..7 at least.
// - Text pages of the standard sizes need no allocation: they are views into TextVideoMemory.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "runtime/frame/frame.h"
#include "runtime/services/low_memory.h"
#include "runtime/services/strings.h"

// ---- Records -----------------------------------------------------------------------------------

// One character cell of a text page: the code, then the attribute (foreground bits 0..3,
// background bits 4..6, blink bit 7). A page buffer is a flat array of these so that storing a
// character is one indexed two-byte write.
struct TextCell {
  uint8_t code;
  uint8_t attribute;
};
static_assert(sizeof(TextCell) == 2, "a text cell is exactly two bytes, as in the video memory");

// Graphics drawing state: copied as one block between graphics pages. Only its reset values
// matter to the text screen; graphics drawing itself lives elsewhere.
struct GraphicsDrawState {
  int32_t view_left, view_top, view_right, view_bottom;  // view rectangle in pixels
  int32_t view_active;
  double window_scale_x, window_scale_y, window_offset_x, window_offset_y;
  int32_t window_active;
  double last_x, last_y;                                  // last graphics point
  double turn_angle;                                      // reset to 0
  double draw_scale;                                      // reset to 1
};

struct ScreenImage {
  void* lock_record;            // memory-block lock record referring to this image, or null
  uint64_t lock_id;             // identity of that lock record; 0 when none
  uint8_t valid;                // 1 while the slot is in use
  uint8_t is_text;              // 1 for a text page (mode 0)
  uint16_t width;               // columns (text) or pixels (graphics)
  uint16_t height;              // rows (text) or pixels (graphics)
  uint8_t bytes_per_pixel;      // 2 text, 1 palette modes, 4 in 32-bit images
  uint8_t bits_per_pixel;       // 16 text; 1, 2, 4 or 8 palette modes; 32
  uint32_t colour_mask;         // (1 << bits) - 1, 0xFFFFFFFF for 32 bits, 0xFFFF in text mode
  uint16_t mode;                // screen mode number (0 text, 1, 2, 7..13, 32, 256)
  uint32_t foreground;          // text mode 0..31, 16..31 the blinking forms of 0..15
  uint32_t background;          // text mode 0..7
  uint32_t draw_colour;         // colour of graphics primitives
  int32_t font;                 // font number (FontWidthTable and friends)
  int16_t top_row;              // print window, 1-based rows
  int16_t bottom_row;
  int16_t print_column;         // cursor, 1-based
  int16_t print_row;
  uint8_t cursor_visible;       // 0 or 1
  uint8_t cursor_start;         // cursor block scan lines 0..31
  uint8_t cursor_stop;
  void* buffer;                 // TextCells (text) or pixels, row by row
  uint32_t image_flags;         // ImageOwnsPalette | ImageIsScreenPage | ImageOwnsBuffer
  uint32_t* palette;            // 256 colours 0xAARRGGBB; null only in 32-bit images
  int32_t transparent_colour;   // -1 (none) in palette images
  uint8_t alpha_disabled;       // 32-bit images: store colours without blending
  uint8_t line_hold;            // 0 none; 1 wrap owed after a last-column character; 2 the same,
                                // with the cursor shown at the start of the next row
  uint8_t print_mode;           // graphics text: 1 foreground pixels, 2 background pixels, 3 both
  GraphicsDrawState draw;       // the remaining graphics drawing state
};

// Image slots live in blocks of ImageTableBlockSlots records. Growing adds blocks; a record never
// moves, so pointers held by the selections (and by the display thread) survive growth.
struct ImageTableRecord {
  ScreenImage** blocks;     // block_count pointers to blocks of ImageTableBlockSlots records
  int32_t block_count;
  int32_t handed_out;       // slots 0..handed_out-1 have been handed out at least once
  int32_t* free_slots;      // stack of freed slot numbers, reused last-freed first
  int32_t free_count;
  int32_t free_capacity;
};

// Page number -> slot number; 0 means the page does not exist.
struct PageTableRecord {
  int32_t* slots;
  int32_t length;
  int32_t capacity;
};

// The image output writes to, read-back reads from, or the window shows. The slot is for the
// program's handles; the pointer is what the display thread loads. Stores are release, so the
// display sees a page created just before a switch whole.
struct ImageSelection {
  std::atomic<int32_t> slot;
  std::atomic<ScreenImage*> image;
};

// ---- Constants ---------------------------------------------------------------------------------

constexpr uint32_t ImageOwnsPalette = 1;
constexpr uint32_t ImageIsScreenPage = 2;
constexpr uint32_t ImageOwnsBuffer = 4;

constexpr int32_t ImageTableBlockSlots = 4096;
constexpr int32_t FreeSlotStackStep = 4096;
constexpr int32_t MaxPages = 1 << 20;         // page numbers beyond this cannot be created (error 7)
constexpr int32_t MaxTextExtent = 255;        // largest text columns or rows: eight pages are built at once

constexpr size_t TextVideoSize = 65536;
constexpr size_t Mode13Size = 64000;
constexpr uint16_t BlankCellValue = 0x0720;   // character 32, attribute 7 (little-endian)
constexpr uint8_t DefaultAttribute = 7;

constexpr int32_t FontTableSize = 49;
constexpr int32_t FontFlagMonospace = 16;
constexpr int32_t FontFlagUnicode = 32;


// ---- Global state (defined in screen_state.cpp) -------------------------------------------------

extern ImageTableRecord ImageTable;
extern PageTableRecord PageTable;
extern ImageSelection DestImage;
extern ImageSelection SourceImage;
extern ImageSelection DisplayImage;
extern int32_t ActivePageNumber;

// The 64 KB of emulated low memory that hold the first pages of a text mode.
inline uint8_t* const TextVideoMemory = LowMemory + TextVideoOffset;
inline uint8_t* const Mode13Memory = LowMemory + Mode13Offset;

extern int32_t AutoTallText;          // one-shot permission to grow to 80 x 50 (set_cursor_position)
extern int32_t PendingTextColumns;    // -1 none; consumed by the next text-mode creation
extern int32_t PendingTextRows;
extern int32_t PendingTextFont;
extern int32_t ScreenIsImage;         // page 0 is a program image made the screen by handle

// The steps of the page-change handshake held in ScreenChangeState (see the threads note above).
enum ScreenChangeStep : uint32_t {
  ScreenChangeIdle = 0,       // pages may be read; the program thread may ask
  ScreenChangeRequested = 1,  // the program thread waits; the refresh answers between frames
  ScreenChangeGranted = 2,    // the refresh makes no frame until the word is idle again
};
extern std::atomic<uint32_t> ScreenChangeState;     // a ScreenChangeStep
extern std::atomic<uint32_t> AutoDisplay;           // 1: the display refresh runs by itself
extern std::atomic<uint32_t> DisplayThreadStarted;  // set by start-up once the display thread runs
// Counts page rebuilds and switches of the visible screen. Only ever increases; the display refresh
// (a layer above) compares it with the count it last saw and redraws the whole frame on a change.
extern std::atomic<uint32_t> PageChanges;

extern int32_t FontWidthTable[FontTableSize];    // 0 for a proportional font
extern int32_t FontHeightTable[FontTableSize];
extern int32_t FontFlagsTable[FontTableSize];

// ---- Inline helpers (hot paths and the display) -------------------------------------------------

inline ScreenImage* image_at(int32_t slot) {
  return &ImageTable.blocks[slot / ImageTableBlockSlots][slot % ImageTableBlockSlots];
}
inline ScreenImage* dest_image() { return DestImage.image.load(std::memory_order_relaxed); }
inline ScreenImage* source_image() { return SourceImage.image.load(std::memory_order_relaxed); }
// Acquire: a page switch publishes a page it may have just created (a plain load on x86).
inline ScreenImage* display_image() { return DisplayImage.image.load(std::memory_order_acquire); }
inline TextCell* text_cells(const ScreenImage* image) { return static_cast<TextCell*>(image->buffer); }

// The attribute of the current colours: the blink bit comes from foregrounds 16..31.
inline uint8_t text_attribute(uint32_t foreground, uint32_t background) {
  return static_cast<uint8_t>((foreground & 15) | ((background & 7) << 4) | ((foreground & 16) << 3));
}

// Text rows and columns of an image: cells in text mode, pixels over the font's cell size in
// graphics modes (a font without a height or width leaves the pixel count).
inline int32_t text_rows(const ScreenImage* image) {
  if (image->is_text) return image->height;
  int32_t h = (image->font >= 0 && image->font < FontTableSize) ? FontHeightTable[image->font] : 0;
  return h > 0 ? image->height / h : image->height;
}
inline int32_t text_columns(const ScreenImage* image) {
  if (image->is_text) return image->width;
  int32_t w = (image->font >= 0 && image->font < FontTableSize) ? FontWidthTable[image->font] : 0;
  return w > 0 ? image->width / w : image->width;
}

// ---- Operations --------------------------------------------------------------------------------

// (Re)creates the start-up state: tables, fonts, palettes, glyphs, the 80 x 25 text mode with
// pages 0..7 and AutoTallText set; the handshake idle, AutoDisplay 1, DisplayThreadStarted 0.
// Frees whatever an earlier call left behind, so tests can call it before every case.
void screen_init();

// Screen images and the screen mode.
void screen_mode(int32_t mode, int32_t colour_switch, int32_t active_page, int32_t visual_page,
                 int32_t fifth, GivenMask passed);
void set_text_size(int32_t device, int32_t columns, int32_t rows, GivenMask passed);
int32_t ensure_page(int32_t page);
int32_t new_image_over(void* buffer, int32_t width, int32_t height, int32_t mode);
int32_t new_image(int32_t width, int32_t height, int32_t mode);
int32_t alloc_image_slot();
bool free_image_slot(int32_t slot);
void set_image_font(int32_t font, ScreenImage* image);
void set_default_palette(ScreenImage* image);
void reset_page_colours();
void set_dest_image(int32_t handle);
void set_source_image(int32_t handle);
int32_t dest_image_handle();
int32_t source_image_handle();
int32_t display_image_handle();

// Text output into the DestImage. The benchmark runs these (and the statements below) once or
// twice per character, so the common case of each is inline and everything else goes to the
// general form, which implements the whole rule; both therefore always agree.
void print_string(const StringDescriptor* text, int32_t end_of_line);
void fit_on_line(const StringDescriptor* text);
void new_line();
void put_glyph(int32_t code);

// Screen statements.
void clear_screen(int32_t method, uint32_t colour, GivenMask passed);
void set_color(uint32_t foreground, uint32_t background, int32_t border, GivenMask passed);
void set_cursor_position(int32_t row, int32_t column, int32_t cursor, int32_t start, int32_t stop,
                         GivenMask passed);
void set_print_window(int32_t top, int32_t bottom, int32_t given);
uint32_t read_screen_cell(int32_t row, int32_t column, int32_t colour_flag, GivenMask passed);
int32_t cursor_row();
int32_t cursor_column();

// The general forms behind the inline fast paths.
void print_string_general(const StringDescriptor* text, int32_t end_of_line);
void new_line_general();
void set_color_general(uint32_t foreground, uint32_t background, int32_t border, GivenMask passed);
void set_cursor_position_general(int32_t row, int32_t column, int32_t cursor, int32_t start,
                                 int32_t stop, GivenMask passed);
uint32_t read_screen_cell_general(int32_t row, int32_t column, int32_t colour_flag, GivenMask passed);

// ---- Inline fast paths ---------------------------------------------------------------------------

inline void new_line() {
  ScreenImage* d = dest_image();
  if (d && d->is_text && d->print_row < d->bottom_row) [[likely]] {
    ++d->print_row;
    d->print_column = 1;
    return;
  }
  new_line_general();
}

inline void print_string(const StringDescriptor* text, int32_t end_of_line) {
  ScreenImage* d = dest_image();
  if (!error_pending() && d && d->is_text && !d->line_hold && text) [[likely]] {
    // One ordinary character that does not reach the last column: no wrap, no hold.
    if (text->length == 1 && end_of_line == 0 && d->print_column < d->width) {
      uint8_t c = text->data[0];
      if (c >= 32) [[likely]] {
        uint32_t row = static_cast<uint32_t>(d->print_row - 1), column = static_cast<uint32_t>(d->print_column - 1);
        if (row < d->height) [[likely]] {
          text_cells(d)[row * d->width + column] = TextCell{c, text_attribute(d->foreground, d->background)};
          ++d->print_column;
          return;
        }
      }
    }
    // The line end alone.
    if (text->length == 0 && end_of_line != 0) {
      new_line();
      return;
    }
  }
  print_string_general(text, end_of_line);
}

inline void fit_on_line(const StringDescriptor* text) {
  if (error_pending()) return;
  ScreenImage* d = dest_image();
  if (!d || !d->is_text || d->line_hold || d->print_column == 1) return;
  int64_t length = text ? text->length : 0;
  if (d->print_column + length - 1 > d->width) new_line();
}

inline void set_color(uint32_t foreground, uint32_t background, int32_t border, GivenMask passed) {
  ScreenImage* d = dest_image();
  if (passed == GivenFirst && d && d->mode == 0 && foreground <= 31 && !error_pending()) [[likely]] {
    d->foreground = foreground;
    return;
  }
  set_color_general(foreground, background, border, passed);
}

inline void set_cursor_position(int32_t row, int32_t column, int32_t cursor, int32_t start, int32_t stop,
                                GivenMask passed) {
  ScreenImage* d = dest_image();
  if (passed == (GivenFirst | GivenSecond) && d && d->is_text && !error_pending() &&
      row >= d->top_row && (row <= d->bottom_row || row == d->height) && column >= 1 &&
      column <= d->width) [[likely]] {
    d->print_row = static_cast<int16_t>(row);
    d->print_column = static_cast<int16_t>(column);
    d->line_hold = 0;
    return;
  }
  set_cursor_position_general(row, column, cursor, start, stop, passed);
}

inline uint32_t read_screen_cell(int32_t row, int32_t column, int32_t colour_flag, GivenMask passed) {
  const ScreenImage* s = source_image();
  if (s && s->is_text && static_cast<uint32_t>(row - 1) < s->height &&
      static_cast<uint32_t>(column - 1) < s->width) [[likely]] {
    TextCell cell = text_cells(s)[(row - 1) * s->width + (column - 1)];
    return passed && colour_flag ? cell.attribute : cell.code;
  }
  return read_screen_cell_general(row, column, colour_flag, passed);
}

inline int32_t cursor_row() {
  const ScreenImage* d = dest_image();
  if (!d) return 0;
  if (!d->line_hold) return d->print_row;
  return d->print_row < d->bottom_row ? d->print_row + 1 : d->bottom_row;
}

inline int32_t cursor_column() {
  const ScreenImage* d = dest_image();
  if (!d) return 0;
  return d->line_hold ? 1 : d->print_column;
}
