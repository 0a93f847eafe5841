// Screen images, the page table and the screen mode.
//
// Creating and discarding pages is the only place where the display thread must be kept away
// (see the handshake in screen.h); everything else here only changes which record a selection
// names, and records never move or disappear outside a rebuild.
#include <cstdlib>
#include <cstring>
#include <thread>

#include "runtime/frame/frame.h"
#include "runtime/screen/fonts.h"
#include "runtime/screen/screen.h"

namespace {

// One row per mode that images can be made in: its size (0 for modes 32 and 256, whose images take
// any size), its pixel layout, its default font number and its colours; new_image_over copies from
// it and reset_page_colours restores the defaults from it.
struct ModeRow {
  int32_t mode;
  int32_t width, height;        // 0 for "any"
  uint8_t bits_per_pixel, bytes_per_pixel;
  int32_t font;
  uint32_t foreground;          // after creation
  uint32_t default_foreground;  // what reset_page_colours restores
  uint32_t default_background;
};

// Modes not listed here make mode_row return nullptr, so new_image_over refuses them. Mode 0 is
// text, with two bytes per cell, and mode 32 is the only row with four bytes per pixel and an
// opaque black background.
constexpr ModeRow ModeTable[] = {
    {0, 80, 25, 16, 2, 16, 7, 7, 0},
    {1, 320, 200, 2, 1, 8, 3, 3, 0},
    {2, 640, 200, 1, 1, 8, 1, 1, 0},
    {7, 320, 200, 4, 1, 8, 15, 15, 0},
    {8, 640, 200, 4, 1, 8, 15, 15, 0},
    {9, 640, 350, 4, 1, 14, 15, 15, 0},
    {10, 640, 350, 2, 1, 14, 3, 3, 0},
    {11, 640, 480, 1, 1, 16, 1, 1, 0},
    {12, 640, 480, 4, 1, 16, 15, 15, 0},
    {13, 320, 200, 8, 1, 8, 15, 15, 0},
    {32, 0, 0, 32, 4, 16, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFF000000u},
    {256, 0, 0, 8, 1, 16, 15, 15, 0},
};

// A linear search over the twelve rows; nullptr means the mode has no row, and callers treat that
// as "no such mode".
const ModeRow* mode_row(int32_t mode) {
  for (const ModeRow& row : ModeTable)
    if (row.mode == mode) return &row;
  return nullptr;
}

// The default print window leaves the last row out: 25 rows give 24 and 3 rows give 2, while pages
// of one or two rows get 1, so top_row <= bottom_row always holds.
int16_t last_print_row(int32_t rows) { return static_cast<int16_t>(rows > 2 ? rows - 1 : 1); }

void set_selection(ImageSelection& selection, int32_t slot) {
  // The slot is stored first and the pointer last with release, so a display thread that acquires
  // the pointer also sees the record written before it; slot 0 stores nullptr without calling
  // image_at.
  selection.slot.store(slot, std::memory_order_relaxed);
  selection.image.store(slot ? image_at(slot) : nullptr, std::memory_order_release);
}

void fill_cells(TextCell* cells, size_t count, TextCell value) {
  for (size_t i = 0; i < count; ++i) cells[i] = value;
}

// Frees what the image owns and its slot.
void discard_image(int32_t slot) {
  // Only a buffer or palette the image owns is freed: text pages over TextVideoMemory and upper
  // pages sharing page 0's palette leave those alone. free_image_slot then zeroes the record and
  // pushes the slot.
  ScreenImage* image = image_at(slot);
  if (image->image_flags & ImageOwnsBuffer) std::free(image->buffer);
  if (image->image_flags & ImageOwnsPalette) std::free(image->palette);
  image->buffer = nullptr;
  image->palette = nullptr;
  free_image_slot(slot);
}

bool grow_page_table(int32_t length) {
  // The table only lengthens, and new entries are zeroed so they read as "no page". Capacity
  // starts at 8 and doubles until it fits: asking for 9 entries at capacity 8 gives 16, and asking
  // for 100 at capacity 0 gives 128. false means realloc failed and the table is unchanged.
  if (length <= PageTable.length) return true;
  if (length > PageTable.capacity) {
    int64_t capacity = PageTable.capacity ? PageTable.capacity : 8;
    while (capacity < length) capacity *= 2;
    void* slots = std::realloc(PageTable.slots, static_cast<size_t>(capacity) * sizeof(int32_t));
    if (!slots) return false;
    PageTable.slots = static_cast<int32_t*>(slots);
    PageTable.capacity = static_cast<int32_t>(capacity);
  }
  std::memset(PageTable.slots + PageTable.length, 0,
              static_cast<size_t>(length - PageTable.length) * sizeof(int32_t));
  PageTable.length = length;
  return true;
}

int32_t page_slot(int32_t page) {
  // Out-of-range page numbers, negatives included, read as 0; unlike ensure_page, this never
  // creates a page.
  return (page >= 0 && page < PageTable.length) ? PageTable.slots[page] : 0;
}

// After a page switch: the DestImage gets its mode's colours and the default print window, and
// a cursor below the page's rows goes back to row 1.
void reset_dest_window() {
  ScreenImage* dest = dest_image();
  if (!dest) return;
  // Colours are reset first, from the DestImage's mode row, before its rows are counted.
  reset_page_colours();
  int32_t rows = text_rows(dest);
  dest->top_row = 1;
  if (dest->print_row > rows) dest->print_row = 1;
  dest->bottom_row = last_print_row(rows);
}

int32_t text_font_for(int32_t columns, int32_t rows) {
  // Up to 42 rows use the 16-row font, 43..49 rows the 14-row font and 50 or more the 8-row font;
  // 40 columns or fewer take the doubled-width odd number. For example, 40 x 25 gives 17, 80 x 43
  // gives 14 and 80 x 50 gives 8.
  int32_t font = rows <= 42 ? 16 : rows <= 49 ? 14 : 8;
  return columns <= 40 ? font + 1 : font;
}

// The change fence: returns whether the display was asked (and must be released afterwards).
bool request_screen_change() {
  // With no display thread to answer, the change goes ahead unfenced and the caller has nothing to
  // release.
  if (!AutoDisplay.load(std::memory_order_relaxed) || !DisplayThreadStarted.load(std::memory_order_relaxed))
    return false;
  uint32_t idle = ScreenChangeIdle;
  // The exchange only ever moves Idle to Requested, and its result is ignored; the loop below
  // waits for the refresh to store Granted.
  ScreenChangeState.compare_exchange_strong(idle, ScreenChangeRequested, std::memory_order_acq_rel);
  wake_display_thread();  // the grant comes from its next refresh
  // The exit path stops refreshing for good; waiting for it then would keep this thread from
  // ever parking and the process from ever ending.
  while (ScreenChangeState.load(std::memory_order_acquire) != ScreenChangeGranted &&
         !StopRequested.load(std::memory_order_relaxed))
    std::this_thread::yield();
  return true;
}

void release_screen_change(bool requested) {
  // Storing Idle lets the refresh build frames again; an unfenced change never touches the word.
  if (requested) ScreenChangeState.store(ScreenChangeIdle, std::memory_order_release);
}

// Discards pages 1 and up, lowest first: freed slots are reused last-freed first, so this order
// decides which slots the next mode's pages get.
void discard_upper_pages() {
  for (int32_t page = 1; page < PageTable.length; ++page)
    if (PageTable.slots[page]) discard_image(PageTable.slots[page]);
  // The slots array keeps its capacity; entries past length 1 are zeroed again by grow_page_table
  // before they are reused.
  PageTable.length = 1;
}

// Discards every page; page 0 survives as an image when the program made it the screen.
void discard_pages() {
  discard_upper_pages();
  // A program image made the screen belongs to the program: only its screen-page mark is cleared,
  // and its slot and buffer survive.
  if (PageTable.length > 0 && PageTable.slots[0]) {
    if (ScreenIsImage)
      image_at(PageTable.slots[0])->image_flags &= ~ImageIsScreenPage;
    else
      discard_image(PageTable.slots[0]);
  }
  ScreenIsImage = 0;
  PageTable.length = 1;
  PageTable.slots[0] = 0;
  // Until build_pages runs, every selection is null and dest_image() returns nullptr, which the
  // output paths test for.
  set_selection(DestImage, 0);
  set_selection(SourceImage, 0);
  set_selection(DisplayImage, 0);
}

void make_screen_page(int32_t page, int32_t slot) {
  // The mark is what discard_pages and set_text_size test; the caller must already have grown the
  // table to cover page.
  image_at(slot)->image_flags |= ImageIsScreenPage;
  PageTable.slots[page] = slot;
}

// Builds the pages of a text mode; false when a page could not be made.
bool build_text_pages(int32_t old_columns, int32_t old_rows) {
  int32_t columns, rows, font;
  bool columns_pending = PendingTextColumns != -1, rows_pending = PendingTextRows != -1;
  // Sizes are chosen in this order: a full pending request from set_text_size; columns alone,
  // which keep a 43- or 50-row screen and otherwise get 25 rows; rows alone, which keep 40 columns
  // and otherwise get 80; an unchanged 80- or 40-column screen of 43 or 50 rows; 40 x 25; and
  // otherwise 80 x 25.
  if (columns_pending && rows_pending && PendingTextFont != -1) {
    columns = PendingTextColumns;
    rows = PendingTextRows;
    font = PendingTextFont;
  } else if (columns_pending) {
    columns = PendingTextColumns;
    rows = (old_rows == 43 || old_rows == 50) ? old_rows : 25;
    font = text_font_for(columns, rows);
  } else if (rows_pending) {
    rows = PendingTextRows;
    columns = old_columns == 40 ? 40 : 80;
    font = text_font_for(columns, rows);
  } else if ((old_columns == 80 || old_columns == 40) && (old_rows == 50 || old_rows == 43)) {
    columns = old_columns;
    rows = old_rows;
    // Here even 43 rows take the 8-row font, where text_font_for would pick 14.
    font = columns == 40 ? 9 : 8;
  } else if (old_columns == 40 && old_rows == 25) {
    columns = 40, rows = 25, font = 17;
  } else {
    columns = 80, rows = 25, font = 16;
  }
  // The pending values are consumed whether or not the pages are then built.
  PendingTextColumns = PendingTextRows = PendingTextFont = -1;

  size_t page_size = static_cast<size_t>(columns) * rows * 2;
  // The two standard sizes use fixed page strides and fonts, overriding any pending font: 80 x 25
  // is 4000 bytes of cells placed at 4096-byte steps.
  if (columns == 80 && rows == 25) font = 16, page_size = 4096;
  if (columns == 40 && rows == 25) font = 17, page_size = 2048;
  // This counts how many pages fit in the 64 KB, capped at 8: 80 x 25 fits 16, so 8; 100 x 100
  // (20000 bytes) fits 3; 255 x 255 fits none, so all eight pages are allocated.
  size_t pages_in_memory = TextVideoSize / page_size;
  if (pages_in_memory > 8) pages_in_memory = 8;

  // A text mode always has pages 0..7.
  if (!grow_page_table(8)) return false;
  // Pages that fit become views into video memory without an owned buffer; the rest are heap
  // images that new_image fills with blanks.
  for (int32_t page = 0; page < 8; ++page) {
    int32_t slot = static_cast<size_t>(page) < pages_in_memory
                       ? new_image_over(TextVideoMemory + page * page_size, columns, rows, 0)
                       : new_image(columns, rows, 0);
    if (!slot) return false;
    // For text pages, the reset print window follows the page height, not the font.
    set_image_font(font, image_at(slot));
    make_screen_page(page, slot);
  }
  // All 32768 cells of the video memory are blanked, including the gaps between padded pages and
  // any part no page covers.
  fill_cells(reinterpret_cast<TextCell*>(TextVideoMemory), TextVideoSize / 2, TextCell{32, DefaultAttribute});
  return true;
}

// Builds the pages of the given mode (or makes image slot -mode the screen); false on failure.
bool build_pages(int32_t mode, int32_t old_columns, int32_t old_rows) {
  int32_t slot = 0;
  if (mode < 0) {
    // The slot is negated in 64 bits so that INT32_MIN cannot overflow; screen_mode has already
    // checked that the slot is valid.
    slot = static_cast<int32_t>(-static_cast<int64_t>(mode));
    make_screen_page(0, slot);
    ScreenIsImage = 1;
  } else if (mode == 0) {
    if (!build_text_pages(old_columns, old_rows)) return false;
    slot = PageTable.slots[0];
  } else if (mode == 13) {
    // Mode 13 is a view over Mode13Memory, 320 x 200 at one byte per pixel, which is the 64000
    // bytes cleared next.
    slot = new_image_over(Mode13Memory, 320, 200, 13);
    if (!slot) return false;
    std::memset(Mode13Memory, 0, Mode13Size);
    make_screen_page(0, slot);
  } else {
    // The row exists: screen_mode rejects 3..6 and anything above 13, which leaves 1, 2 and 7..12,
    // all of them in ModeTable.
    const ModeRow* row = mode_row(mode);
    slot = new_image(row->width, row->height, mode);
    if (!slot) return false;
    // A tall text layout survives the switch to graphics through the 8-row font: from 80 x 60 to
    // mode 11 or 12 gives 480/8 = 60 rows, and from 80 x 43 to mode 9 or 10 gives 350/8 = 43 rows.
    bool tall = ((mode == 11 || mode == 12) && old_columns == 80 && old_rows == 60) ||
                ((mode == 9 || mode == 10) && old_columns == 80 && old_rows == 43);
    if (tall) set_image_font(8, image_at(slot));
    make_screen_page(0, slot);
  }
  set_selection(DisplayImage, slot);
  set_selection(DestImage, slot);
  set_selection(SourceImage, slot);
  return true;
}

void free_screen_tables() {
  // Every owned buffer and palette of every valid record is freed, then the blocks and both
  // stacks, and both records are zeroed so screen_init starts from nothing. Views over
  // TextVideoMemory and Mode13Memory own nothing and are not freed.
  for (int32_t block = 0; block < ImageTable.block_count; ++block) {
    for (int32_t i = 0; i < ImageTableBlockSlots; ++i) {
      ScreenImage& image = ImageTable.blocks[block][i];
      if (!image.valid) continue;
      if (image.image_flags & ImageOwnsBuffer) std::free(image.buffer);
      if (image.image_flags & ImageOwnsPalette) std::free(image.palette);
    }
    std::free(ImageTable.blocks[block]);
  }
  std::free(ImageTable.blocks);
  std::free(ImageTable.free_slots);
  std::free(PageTable.slots);
  ImageTable = ImageTableRecord{};
  PageTable = PageTableRecord{};
}

}  // namespace

// ---- Slots ---------------------------------------------------------------------------------------

int32_t alloc_image_slot() {
  int32_t slot;
  // Freed slots come back first, from the top of the stack. Otherwise the next never-used slot is
  // taken, and a block of 4096 zeroed records is added when every block is handed out. Blocks are
  // added but never moved, so pointers into earlier blocks stay valid. Each failure raises
  // ErrorImageTableFull and returns 0.
  if (ImageTable.free_count > 0) {
    slot = ImageTable.free_slots[--ImageTable.free_count];
  } else {
    if (ImageTable.handed_out == ImageTable.block_count * ImageTableBlockSlots) {
      // This keeps block_count * 4096 within int32, so slot numbers and their negated handles fit.
      if (ImageTable.block_count >= INT32_MAX / ImageTableBlockSlots) {
        raise_error(ErrorImageTableFull);
        return 0;
      }
      void* blocks = std::realloc(ImageTable.blocks, (ImageTable.block_count + 1) * sizeof(ScreenImage*));
      if (!blocks) {
        raise_error(ErrorImageTableFull);
        return 0;
      }
      ImageTable.blocks = static_cast<ScreenImage**>(blocks);
      void* block = std::calloc(ImageTableBlockSlots, sizeof(ScreenImage));
      if (!block) {
        raise_error(ErrorImageTableFull);
        return 0;
      }
      ImageTable.blocks[ImageTable.block_count++] = static_cast<ScreenImage*>(block);
    }
    slot = ImageTable.handed_out++;
  }
  ScreenImage* image = image_at(slot);
  // The record is zeroed and marked valid, so every field the creator leaves unset is 0 or null.
  std::memset(image, 0, sizeof *image);
  image->valid = 1;
  return slot;
}

bool free_image_slot(int32_t slot) {
  // No error is raised on refusal; a second free of a slot is refused because the first one
  // cleared valid.
  if (slot < 0 || slot >= ImageTable.handed_out || !image_at(slot)->valid) return false;
  // The stack grows by 4096 entries before the push, so a failed growth leaves the record and the
  // stack untouched.
  if (ImageTable.free_count == ImageTable.free_capacity) {
    void* grown = std::realloc(ImageTable.free_slots,
                               (static_cast<size_t>(ImageTable.free_capacity) + FreeSlotStackStep) * sizeof(int32_t));
    if (!grown) {
      raise_error(ErrorFreeSlotStackFull);
      return false;
    }
    ImageTable.free_slots = static_cast<int32_t*>(grown);
    ImageTable.free_capacity += FreeSlotStackStep;
  }
  // Memory blocks are not kept by this runtime, so releasing the lock record is forgetting it.
  ScreenImage* image = image_at(slot);
  std::memset(image, 0, sizeof *image);
  ImageTable.free_slots[ImageTable.free_count++] = slot;
  return true;
}

// ---- Images --------------------------------------------------------------------------------------

void set_default_palette(ScreenImage* image) {
  uint32_t* p = image->palette;
  if (!p) return;
  // All 256 entries are cleared first, so colours a mode does not define read as 0; mode 32 images
  // have no palette and return above.
  std::memset(p, 0, 256 * sizeof(uint32_t));
  switch (image->mode) {
    case 0: case 7: case 8: case 12:
      for (int i = 0; i < 16; ++i) p[i] = DefaultPalette[i];
      break;
    case 1:
      // Mode 1's four colours are DefaultPalette entries 0, 3, 5 and 7.
      p[0] = DefaultPalette[0], p[1] = DefaultPalette[3], p[2] = DefaultPalette[5], p[3] = DefaultPalette[7];
      break;
    case 2: case 11:
      p[0] = 0x00000000u, p[1] = 0x00FFFFFFu;
      break;
    case 9: {
      // Mode 9's sixteen colours are picked out of the 64-entry EGA palette by these indices.
      constexpr int ega[16] = {0, 1, 2, 3, 4, 5, 20, 7, 56, 57, 58, 59, 60, 61, 62, 63};
      for (int i = 0; i < 16; ++i) p[i] = EgaPalette[ega[i]];
      break;
    }
    case 10:
      p[4] = 0, p[5] = 4, p[6] = 6, p[7] = 8;
      break;
    case 13: case 256:
      for (int i = 0; i < 256; ++i) p[i] = DefaultPalette[i];
      break;
    default:
      break;
  }
}

void set_image_font(int32_t font, ScreenImage* image) {
  // In graphics modes the font sets text_rows, so the cursor and window are reset for the new row
  // count: 640 x 350 with font 8 gives 43 rows and bottom_row 42.
  image->font = font;
  image->print_column = 1;
  image->print_row = 1;
  image->top_row = 1;
  image->bottom_row = last_print_row(text_rows(image));
}

int32_t new_image_over(void* buffer, int32_t width, int32_t height, int32_t mode) {
  // The buffer is not owned and may be null, as when new_image supplies one afterwards.
  const ModeRow* row = mode_row(mode);
  // Empty sizes and modes without a row return 0 without raising an error.
  if (width < 1 || height < 1 || !row) return 0;
  // The size fields are 16-bit and text cursors 16-bit signed: refuse what they cannot hold.
  int32_t limit = mode == 0 ? MaxTextExtent : 65535;
  if (width > limit || height > limit) return 0;
  int32_t slot = alloc_image_slot();
  if (!slot) return 0;
  ScreenImage* image = image_at(slot);
  image->buffer = buffer;
  image->width = static_cast<uint16_t>(width);
  image->height = static_cast<uint16_t>(height);
  image->mode = static_cast<uint16_t>(mode);
  image->print_mode = 3;
  image->draw.turn_angle = 0;
  image->draw.draw_scale = 1;
  image->bits_per_pixel = row->bits_per_pixel;
  image->bytes_per_pixel = row->bytes_per_pixel;
  image->font = row->font;
  image->foreground = row->foreground;
  // Mode 32 starts on opaque black; palette modes start on colour index 0.
  image->background = mode == 32 ? 0xFF000000u : 0;
  if (mode == 0) {
    image->is_text = 1;
    image->cursor_visible = 0;
    image->cursor_start = 4;
    image->cursor_stop = 4;
  }
  image->draw_colour = image->foreground;
  // Every mode but 32 gets its own 256-entry palette, filled by set_default_palette, and no
  // transparent colour.
  if (mode != 32) {
    image->palette = static_cast<uint32_t*>(std::calloc(256, sizeof(uint32_t)));
    if (!image->palette) {
      free_image_slot(slot);
      return 0;
    }
    image->image_flags |= ImageOwnsPalette;
    set_default_palette(image);
    image->transparent_colour = -1;
  }
  // 4 bits give 15 and 8 bits give 255; the >= 32 branch avoids a shift by 32, which C++ leaves
  // undefined.
  image->colour_mask = mode == 0 ? 0xFFFFu
                       : image->bits_per_pixel >= 32 ? 0xFFFFFFFFu
                                                      : (1u << image->bits_per_pixel) - 1;
  image->print_column = 1;
  image->print_row = 1;
  image->top_row = 1;
  // A fresh graphics image counts its rows by the font number, which is the height of 8, 14, 16.
  int32_t rows = mode == 0 ? height : height / image->font;
  image->bottom_row = last_print_row(rows);
  image->draw.view_right = width - 1;
  image->draw.view_bottom = height - 1;
  image->draw.window_scale_x = image->draw.window_scale_y = 1;
  return slot;
}

int32_t new_image(int32_t width, int32_t height, int32_t mode) {
  // The size is width x height x bytes_per_pixel, so 80 x 25 text takes 4000 bytes. On failure,
  // discard_image frees the palette and the slot.
  int32_t slot = new_image_over(nullptr, width, height, mode);
  if (!slot) return 0;
  ScreenImage* image = image_at(slot);
  size_t bytes = static_cast<size_t>(width) * height * image->bytes_per_pixel;
  // Text buffers skip zeroing because every cell is written with a blank next; graphics buffers
  // start at colour 0.
  void* buffer = mode == 0 ? std::malloc(bytes) : std::calloc(bytes, 1);
  if (!buffer) {
    discard_image(slot);
    return 0;
  }
  if (mode == 0) fill_cells(static_cast<TextCell*>(buffer), bytes / 2, TextCell{32, DefaultAttribute});
  image->buffer = buffer;
  image->image_flags |= ImageOwnsBuffer;
  return slot;
}

int32_t ensure_page(int32_t page) {
  // This returns the slot of the page, creating a missing page as a heap image of page 0's size,
  // mode and font. A negative page, or a missing page 0, raises an illegal function call; page >=
  // MaxPages, or a failed allocation, raises out of memory.
  if (page < 0) {
    raise_error(ErrorIllegalFunctionCall);
    return 0;
  }
  if (page >= MaxPages || !grow_page_table(page + 1)) {
    raise_error(ErrorOutOfMemory);
    return 0;
  }
  if (PageTable.slots[page]) return PageTable.slots[page];
  int32_t page0 = PageTable.slots[0];
  if (!page0) {
    raise_error(ErrorIllegalFunctionCall);
    return 0;
  }
  ScreenImage* first = image_at(page0);
  int32_t slot = new_image(first->width, first->height, first->mode);
  if (!slot) {
    raise_error(ErrorOutOfMemory);
    return 0;
  }
  ScreenImage* image = image_at(slot);
  // The new page shares page 0's palette without owning it, so discarding the page leaves page 0's
  // palette alone; mode 32 has no palette to share.
  if (image->mode != 32) {
    if (image->image_flags & ImageOwnsPalette) std::free(image->palette);
    image->image_flags &= ~ImageOwnsPalette;
    image->palette = first->palette;
  }
  // This also resets the new page's cursor and print window for that font.
  set_image_font(first->font, image);
  make_screen_page(page, slot);
  return slot;
}

void reset_page_colours() {
  // A mode outside the table gets 15 on 0. For example, mode 1 gets 3 on 0, and mode 32 gets
  // 0xFFFFFFFF on 0xFF000000.
  ScreenImage* dest = dest_image();
  if (!dest) return;
  const ModeRow* row = mode_row(dest->mode);
  dest->foreground = row ? row->default_foreground : 15;
  dest->background = row ? row->default_background : 0;
  dest->draw_colour = dest->foreground;
}

// ---- Selections ----------------------------------------------------------------------------------

namespace {

// The slot a handle names, or 0 with the error raised.
int32_t slot_of_handle(int32_t handle) {
  // Non-negative handles are page numbers, created on demand; negative handles are -slot. Handle
  // -1 names slot 1, which is never valid, so it fails.
  if (handle >= 0) return ensure_page(handle);
  int64_t slot = -static_cast<int64_t>(handle);
  if (slot >= ImageTable.handed_out || !image_at(static_cast<int32_t>(slot))->valid) {
    raise_error(ErrorInvalidHandle);
    return 0;
  }
  return static_cast<int32_t>(slot);
}

}  // namespace

void set_dest_image(int32_t handle) {
  // Nothing happens while an error is pending; a failing handle leaves the selection as it was.
  if (error_pending()) return;
  if (int32_t slot = slot_of_handle(handle)) set_selection(DestImage, slot);
}

void set_source_image(int32_t handle) {
  if (error_pending()) return;
  if (int32_t slot = slot_of_handle(handle)) set_selection(SourceImage, slot);
}

// Handles are negated slots, so a selected page reads back as an image handle such as -2, not as
// its page number.
int32_t dest_image_handle() { return -DestImage.slot.load(std::memory_order_relaxed); }
int32_t source_image_handle() { return -SourceImage.slot.load(std::memory_order_relaxed); }
int32_t display_image_handle() { return -DisplayImage.slot.load(std::memory_order_relaxed); }

// ---- Screen mode ---------------------------------------------------------------------------------

void screen_mode(int32_t mode, int32_t colour_switch, int32_t active_page, int32_t visual_page,
                 int32_t fifth, GivenMask passed) {
  (void)colour_switch;  // accepted and ignored, like the fifth argument
  (void)fifth;
  if (error_pending()) return;
  bool mode_given = passed & GivenFirst, active_given = passed & GivenThird;
  bool visual_given = passed & GivenFourth;
  // Every call except one that passes only mode 0 withdraws the one-shot tall-text permission.
  if (AutoTallText && !(passed == GivenFirst && mode == 0)) AutoTallText = 0;

  int32_t page0 = page_slot(0);
  bool rebuild = false, switching = false;
  // A rebuild is needed for an image that is not already page 0, or for a mode when there is no
  // page 0, the mode differs or a text size is pending.
  if (mode_given) {
    if (mode < 0) {
      int64_t slot = -static_cast<int64_t>(mode);
      if (slot >= ImageTable.handed_out || !image_at(static_cast<int32_t>(slot))->valid) {
        raise_error(ErrorInvalidHandle);
        return;
      }
      // A page other than page 0 would be discarded by the rebuild that makes it the screen.
      if (slot != page0 && (image_at(static_cast<int32_t>(slot))->image_flags & ImageIsScreenPage)) {
        raise_error(ErrorIllegalFunctionCall);
        return;
      }
      rebuild = slot != page0;
    } else {
      // Modes 32 and 256 are rejected here too; images in them come only from new_image.
      if ((mode >= 3 && mode <= 6) || mode > 13) {
        raise_error(ErrorIllegalFunctionCall);
        return;
      }
      rebuild = !page0 || image_at(page0)->mode != mode || PendingTextColumns != -1 ||
                PendingTextRows != -1 || PendingTextFont != -1;
    }
  }
  // When only the active page is given, it is also shown: passing active page 2 writes to and
  // displays page 2.
  if (active_given && !visual_given) visual_page = active_page, visual_given = true;
  if ((active_given && active_page < 0) || (visual_given && visual_page < 0)) {
    raise_error(ErrorIllegalFunctionCall);
    return;
  }
  // Checked before anything changes, so a failing call leaves the screen as it was.
  if ((active_given && active_page >= MaxPages) || (visual_given && visual_page >= MaxPages)) {
    raise_error(ErrorOutOfMemory);
    return;
  }
  // Without a rebuild, any missing pages are created now, before the fence and before PageChanges,
  // and a call that would change no selection returns without a redraw.
  if (!rebuild) {
    if (active_given) {
      int32_t slot = ensure_page(active_page);
      if (!slot) return;
      switching |= slot != DestImage.slot.load(std::memory_order_relaxed) ||
                   slot != SourceImage.slot.load(std::memory_order_relaxed);
    }
    if (visual_given) {
      int32_t slot = ensure_page(visual_page);
      if (!slot) return;
      switching |= slot != DisplayImage.slot.load(std::memory_order_relaxed);
    }
  }
  if (!rebuild && !switching) return;

  // Only a rebuild waits for the display; a plain switch publishes the new pointer through
  // set_selection's release store. PageChanges rises before the pages change, so the refresh
  // redraws the whole frame.
  bool requested = rebuild && request_screen_change();
  PageChanges.fetch_add(1, std::memory_order_release);

  if (rebuild) {
    // The old size is read before the discard so the new mode can keep a 43-, 50- or 60-row
    // layout; with no page 0, 0 x 0 leads to 80 x 25.
    int32_t old_columns = 0, old_rows = 0;
    if (page0) {
      ScreenImage* first = image_at(page0);
      old_columns = text_columns(first);
      old_rows = text_rows(first);
    }
    discard_pages();
    if (!build_pages(mode, old_columns, old_rows)) {
      // The old pages are gone and the new ones cannot be made: nothing sound is left to show.
      release_screen_change(requested);
      raise_error(ErrorAllocationFailed);
      return;
    }
    ScreenImage* dest = dest_image();
    dest->draw.turn_angle = 0;
    dest->draw.draw_scale = 1;
    // After a rebuild, page 0 is the active page.
    ActivePageNumber = 0;
  }

  if (active_given) {
    int32_t slot = ensure_page(active_page);
    if (!slot) {
      release_screen_change(requested);
      return;
    }
    // Colours and the print window are reset only when the written-to page actually changes.
    if (slot != DestImage.slot.load(std::memory_order_relaxed) ||
        slot != SourceImage.slot.load(std::memory_order_relaxed)) {
      set_selection(DestImage, slot);
      set_selection(SourceImage, slot);
      reset_dest_window();
    }
    // Graphics pages carry the drawing state (view, window, last point) over from the previously
    // active page.
    if (active_page != ActivePageNumber) {
      int32_t previous = page_slot(ActivePageNumber);
      ScreenImage* image = image_at(slot);
      if (!image->is_text && previous && previous != slot) image->draw = image_at(previous)->draw;
      ActivePageNumber = active_page;
    }
  }
  if (visual_given) {
    int32_t slot = ensure_page(visual_page);
    if (!slot) {
      release_screen_change(requested);
      return;
    }
    // reset_dest_window acts on the DestImage, not on the page just shown.
    if (slot != DisplayImage.slot.load(std::memory_order_relaxed)) {
      set_selection(DisplayImage, slot);
      reset_dest_window();
    }
  }
  // Every exit after the request releases it, the error returns included.
  release_screen_change(requested);
}

// ---- Text size -------------------------------------------------------------------------------------

void set_text_size(int32_t device, int32_t columns, int32_t rows, GivenMask passed) {
  if (error_pending()) return;
  // Device 0 is the screen and device 2 is accepted with nothing done here.
  if (device != 0) {
    // The printer's line width is kept by the device layer; any other device is wrong here.
    if (device != 2) raise_error(ErrorIllegalFunctionCall);
    return;
  }
  // Any text-size request withdraws the one-shot tall-text permission.
  AutoTallText = 0;
  ScreenImage* dest = dest_image();
  if (!dest) return;
  bool columns_given = passed & GivenFirst, rows_given = passed & GivenSecond;
  if (!columns_given && !rows_given) {
    raise_error(ErrorIllegalFunctionCall);
    return;
  }
  // An omitted dimension keeps the current one: rows 50 alone on 80 x 25 asks for 80 x 50.
  int32_t want_columns = columns_given ? columns : text_columns(dest);
  int32_t want_rows = rows_given ? rows : text_rows(dest);
  if (want_columns < 1 || want_rows < 1) {
    raise_error(ErrorIllegalFunctionCall);
    return;
  }

  if (dest->mode == 0) {
    if (want_columns > MaxTextExtent || want_rows > MaxTextExtent) {
      raise_error(ErrorIllegalFunctionCall);
      return;
    }
    int32_t font = text_font_for(want_columns, want_rows);
    // An identical size and font changes nothing; otherwise the pending values are read by
    // build_text_pages during the rebuild below.
    if (font == dest->font && want_columns == dest->width && want_rows == dest->height) return;
    PendingTextColumns = want_columns;
    PendingTextRows = want_rows;
    PendingTextFont = font;
    screen_mode(0, 0, 0, 0, 0, 1);
    return;
  }

  // Only a graphics screen changes here; a graphics image output was merely directed to is not
  // the screen, and its size is its own.
  bool fixed_mode = dest->mode != 32 && dest->mode != 256;
  // On a fixed graphics screen, a font is tried among 8, 14 and 16 rows whose cells tile the page
  // exactly. On 640 x 350, 80 x 25 finds font 14; 80 x 43 finds none and falls through to text
  // mode.
  if (fixed_mode && (dest->image_flags & ImageIsScreenPage)) {
    // A font whose cells tile the page exactly: refont the screen in place.
    for (int32_t font : {8, 14, 16}) {
      if (want_columns * 8 != dest->width || want_rows * font != dest->height) continue;
      int32_t page0 = page_slot(0);
      if (!page0) return;
      bool requested = request_screen_change();
      PageChanges.fetch_add(1, std::memory_order_release);
      // Under the fence, the upper pages go, page 0 is refonted and cleared to colour 0, and every
      // selection returns to page 0.
      discard_upper_pages();
      ScreenImage* first = image_at(page0);
      set_image_font(font, first);
      std::memset(first->buffer, 0, static_cast<size_t>(first->width) * first->height * first->bytes_per_pixel);
      set_selection(DestImage, page0);
      set_selection(SourceImage, page0);
      set_selection(DisplayImage, page0);
      ActivePageNumber = 0;
      release_screen_change(requested);
      return;
    }
    // A standard text size that no font tiles switches the screen to text mode of that size.
    if ((want_columns == 40 || want_columns == 80) &&
        (want_rows == 25 || want_rows == 43 || want_rows == 50)) {
      PendingTextColumns = want_columns;
      PendingTextRows = want_rows;
      PendingTextFont = text_font_for(want_columns, want_rows);
      screen_mode(0, 0, 0, 0, 0, 1);
      return;
    }
  }
  // Resizing images (modes 32 and 256, or any image that is not a screen page) is not supported.
  raise_error(ErrorIllegalFunctionCall);
}

// ---- Start-up state ------------------------------------------------------------------------------

void screen_init() {
  // The previous state is freed first, so repeated calls start from nothing.
  free_screen_tables();
  set_selection(DestImage, 0);
  set_selection(SourceImage, 0);
  set_selection(DisplayImage, 0);
  ActivePageNumber = 0;
  PendingTextColumns = PendingTextRows = PendingTextFont = -1;
  ScreenIsImage = 0;
  AutoTallText = 0;
  ScreenChangeState.store(ScreenChangeIdle, std::memory_order_relaxed);
  AutoDisplay.store(1, std::memory_order_relaxed);
  DisplayThreadStarted.store(0, std::memory_order_relaxed);

  // Zero entries mark font numbers that are not built in; the built-in ones get their cell size
  // and the monospace flag before any page is built.
  std::memset(FontWidthTable, 0, sizeof FontWidthTable);
  std::memset(FontHeightTable, 0, sizeof FontHeightTable);
  std::memset(FontFlagsTable, 0, sizeof FontFlagsTable);
  for (const BuiltinFont& f : BuiltinFonts) {
    FontWidthTable[f.number] = f.cell_width;
    FontHeightTable[f.number] = f.cell_height;
    FontFlagsTable[f.number] = FontFlagMonospace;
  }
  // This fills DefaultPalette and EgaPalette, which set_default_palette copies, so it must run
  // before screen_mode below creates pages.
  fonts_init();

  // Slots 0 and 1 are taken and never valid: slot 0 means "no image", handles start at -2.
  ImageTable.free_slots = static_cast<int32_t*>(std::malloc(FreeSlotStackStep * sizeof(int32_t)));
  ImageTable.free_capacity = ImageTable.free_slots ? FreeSlotStackStep : 0;
  // These hand out slots 0 and 1; the first returns 0, the same value that signals failure, so it
  // is never given out as an image.
  alloc_image_slot();
  alloc_image_slot();
  // Invalid slots are refused by free_image_slot and by handle lookup, and they are not on the
  // free stack.
  image_at(0)->valid = 0;
  image_at(1)->valid = 0;
  // Page 0's entry must exist, because discard_pages writes it.
  if (!grow_page_table(1)) raise_error(ErrorAllocationFailed);

  // There is no page 0 yet, so this rebuilds 80 x 25 text with pages 0..7; the permission is set
  // afterwards so that it holds whatever the call did with it.
  screen_mode(0, 0, 0, 0, 0, 1);
  AutoTallText = 1;
}
