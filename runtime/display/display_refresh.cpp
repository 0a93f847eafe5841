// Display refresh: the DisplayImage turned into a SoftwareFrame of the FrameRing.
//
// A text frame is incremental. The page is first snapshotted (racy_read_page_snapshot, the one
// function that reads what the program thread is writing); the snapshot is compared with
// CellShadow, the cells as they were last drawn. When something changed, the newest finished frame is copied into
// the slot being written and only the cells whose pair, blink state or cursor drawing changed are
// redrawn. The shadow always receives exactly the pair that was drawn, so a cell torn by a
// concurrent write is simply redrawn at the next refresh.

#include "runtime/display/display.h"

#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/x11.h"
#include "runtime/display/frame_ring.h"
#include "runtime/display/window.h"
#include "runtime/frame/frame.h"
#include "runtime/input/keyboard.h"
#include "runtime/input/mouse.h"
#include "runtime/screen/fonts.h"
#include "runtime/screen/screen.h"
#include "runtime/services/clock.h"

// ================================================================================================
// Global state of the display refresh
// ================================================================================================

int32_t RefreshCount = 0;
std::atomic<uint32_t> PreviousFrameValid{0};
uint32_t SeenPageChanges = 0;
uint8_t* CellShadow = nullptr;
size_t CellShadowLength = 0;
uint8_t* PixelShadow = nullptr;
size_t PixelShadowLength = 0;
uint32_t PaletteShadow[256];
int32_t LastBlinkPhase = 0;
int32_t LastCursorPhase = 0;
bool LastCursorMayShow = false;
// The order of the last frame this producer completed: the frame the shadows describe.
static int64_t LastCompletedOrder = 0;
int32_t LastCursorColumn = -1;
int32_t LastCursorRow = -1;
bool RefreshFoundNothing = false;
bool RefreshShowsPhases = false;

const uint32_t MonoBlinkTable[2][9] = {
    {0x000000, 0x000000, 0x000000, 0x808080, 0x808080, 0x808080, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF},
    {0x000000, 0x808080, 0xFFFFFF, 0x000000, 0x808080, 0xFFFFFF, 0x000000, 0x808080, 0xFFFFFF},
};

static void exit_process(int32_t code) { std::exit(code); }
DisplayExitFunction DisplayExitHook = exit_process;

// What one refresh read from the page: the private copy everything after the read works on.
struct PageSnapshot {
  bool present;
  uint16_t width, height, mode;
  uint8_t bits_per_pixel;
  int32_t font;
  int16_t print_column, print_row;
  uint8_t line_hold, cursor_visible, cursor_start, cursor_stop;
  bool has_palette;
  uint32_t palette[256];
  uint8_t* data;          // the page's buffer as read (cells or pixels)
  size_t data_length;
  size_t data_capacity;   // grows only with the page size
};
static PageSnapshot Snapshot;

// ================================================================================================
// Start-up reset
// ================================================================================================

void display_init() {
  frame_ring_init();
  RefreshCount = 0;
  PreviousFrameValid.store(0, std::memory_order_relaxed);
  SeenPageChanges = PageChanges.load(std::memory_order_relaxed);
  ForceRefresh.store(0, std::memory_order_relaxed);
  std::free(CellShadow);
  CellShadow = static_cast<uint8_t*>(std::calloc(1, 1));
  CellShadowLength = 1;
  std::free(PixelShadow);
  PixelShadow = static_cast<uint8_t*>(std::calloc(1, 1));
  PixelShadowLength = 1;
  std::memset(PaletteShadow, 0, sizeof PaletteShadow);
  LastBlinkPhase = LastCursorPhase = 0;
  LastCursorMayShow = false;
  LastCompletedOrder = 0;
  LastCursorColumn = LastCursorRow = -1;
  RefreshFoundNothing = RefreshShowsPhases = false;
  DisplayFrameWidth.store(0, std::memory_order_relaxed);
  DisplayFrameHeight.store(0, std::memory_order_relaxed);
  std::free(Snapshot.data);
  Snapshot = PageSnapshot{};
}

// ================================================================================================
// The page read without a lock (an entry of the register in frame_ring.h)
// ================================================================================================

// Reads the visible page while the program thread may be writing it, without a lock. This is the
// only place that reads the page so (its thread-sanitizer suppression names this function). What it
// tolerates: a cell whose character and attribute come from two different writes, a cursor
// position one statement old, a palette entry half-changed. All of them land in the snapshot,
// are drawn as read and are recorded in the shadows as drawn, so the next refresh sees the
// difference and redraws them. The page's geometry and buffer pointer cannot change here: the
// ScreenChangeState handshake keeps replacements out of a refresh.
__attribute__((noinline)) static bool racy_read_page_snapshot(PageSnapshot* snap) {
  const ScreenImage* page = display_image();
  snap->present = page != nullptr && page->valid && page->buffer != nullptr;
  if (!snap->present) return false;
  snap->width = page->width;
  snap->height = page->height;
  snap->mode = page->mode;
  snap->bits_per_pixel = page->bits_per_pixel;
  snap->font = page->font;
  snap->print_column = page->print_column;
  snap->print_row = page->print_row;
  snap->line_hold = page->line_hold;
  snap->cursor_visible = page->cursor_visible;
  snap->cursor_start = page->cursor_start;
  snap->cursor_stop = page->cursor_stop;
  snap->has_palette = page->palette != nullptr;
  if (snap->has_palette) std::memcpy(snap->palette, page->palette, sizeof snap->palette);
  size_t bytes_per_unit = page->mode == 0 ? 2 : (page->bits_per_pixel >= 32 ? 4 : 1);
  size_t length = size_t{page->width} * page->height * bytes_per_unit;
  if (length > snap->data_capacity) {
    uint8_t* grown = static_cast<uint8_t*>(std::malloc(length));
    if (grown == nullptr) {
      snap->present = false;
      return false;
    }
    std::free(snap->data);
    snap->data = grown;
    snap->data_capacity = length;
  }
  if (length != 0) std::memcpy(snap->data, page->buffer, length);
  snap->data_length = length;
  return true;
}

static void give_back(SoftwareFrame& slot) {
  LatestFrameOrder.store(slot.order.load(std::memory_order_relaxed), std::memory_order_release);
  slot.state.store(FrameFree, std::memory_order_release);
}

static void complete(SoftwareFrame& slot) {
  ForceRefresh.store(0, std::memory_order_relaxed);
  PreviousFrameValid.store(1, std::memory_order_relaxed);
  int64_t order = slot.order.load(std::memory_order_relaxed);
  LastCompletedOrder = order;
  slot.state.store(FrameReady, std::memory_order_release);
  LatestFrameOrder.store(order, std::memory_order_release);
  x11_wake_main_thread();  // its redisplay timer may be asleep
}

// Makes the slot hold width x height pixels and their row orders; false when the buffers cannot
// be had (the slot is then given back and the refresh tried again next time).
static bool ensure_frame_buffer(SoftwareFrame& slot, int32_t width, int32_t height) {
  int64_t bytes = int64_t{width} * height * 4;
  if (bytes > INT32_MAX) return false;
  if (slot.capacity < bytes || slot.pixels == nullptr) {
    std::free(slot.pixels);
    slot.pixels = static_cast<uint32_t*>(std::malloc(bytes > 0 ? static_cast<size_t>(bytes) : 4));
    slot.capacity = slot.pixels ? static_cast<int32_t>(bytes) : 0;
    if (slot.pixels == nullptr) return false;
  }
  if (slot.row_capacity < height || slot.row_orders == nullptr) {
    std::free(slot.row_orders);
    const size_t rows = height > 0 ? static_cast<size_t>(height) : 1;
    slot.row_orders = static_cast<int64_t*>(std::malloc(rows * sizeof(int64_t)));
    slot.row_capacity = slot.row_orders ? static_cast<int32_t>(rows) : 0;
    if (slot.row_orders == nullptr) return false;
  }
  slot.width = width;
  slot.height = height;
  return true;
}

// Marks pixel rows [first, first + count) of the slot as changed in this frame.
static void stamp_rows(SoftwareFrame& slot, int32_t first, int32_t count) {
  const int64_t order = slot.order.load(std::memory_order_relaxed);
  for (int32_t y = first; y < first + count; ++y) slot.row_orders[y] = order;
}

// ================================================================================================
// Text cells
// ================================================================================================

struct FontSource {
  const uint8_t* glyphs;
  int32_t glyph_bytes;   // bytes from one glyph to the next
  int32_t first_row;     // rows skipped at the top of each glyph
  int32_t rows;
  int32_t cell_width;    // pixels
  bool doubled;          // each glyph column covers two pixels
};

static bool font_source(int32_t font, FontSource* source) {
  const BuiltinFont* f = builtin_font(font);
  if (f == nullptr) return false;
  const bool short_glyphs = f->cell_height == 8;
  *source = {short_glyphs ? Glyphs8x8 : Glyphs8x16, short_glyphs ? Glyph8x8Bytes : Glyph8x16Bytes,
             f->first_row, f->cell_height, f->cell_width, f->cell_width == 16};
  return true;
}

static void paint_rows(uint8_t* rows, int32_t height, int32_t from, int32_t to) {
  if (from < 0) from = 0;
  if (to > height - 1) to = height - 1;
  for (int32_t r = from; r <= to; ++r) rows[r] = 1;
}

void cursor_rows(uint8_t start, uint8_t stop, int32_t height, uint8_t* rows) {
  std::memset(rows, 0, static_cast<size_t>(height > 0 ? height : 0));
  if (height <= 0) return;
  int32_t s = start, e = stop;
  int32_t bottom = height - 1 == 15 ? 14 : height - 1;
  // A form that starts at a named row paints nothing when that row lies below the cell.
  auto from_named = [&](int32_t first, int32_t last) {
    if (first < height) paint_rows(rows, height, first, last);
  };
  if (e == 0 && s != 0) return;
  if (e == 0 && s == 0) return from_named(0, 0);
  if (e < s) return from_named(e, height - 1);
  if (s == e && s <= 3) return from_named(s, s);
  if (s == e) return paint_rows(rows, height, bottom, bottom);
  if (s >= 3 && e == s + 1) return paint_rows(rows, height, bottom - 1, bottom);
  if (s >= 3 && e == s + 2) return paint_rows(rows, height, bottom - 2, bottom);
  if (s >= 3) return paint_rows(rows, height, height - height / 2, height - 1);
  if (s == 2 && e == 3) return from_named(2, 3);
  if (s == 2 && e == 4) return paint_rows(rows, height, bottom - 2, bottom);
  if (s == 2) return from_named(2, height - 1);
  if (e <= 3) return from_named(s, e);
  from_named(s, height - 1);
}

// Draws with the colours of PaletteShadow, which is what the frame's other cells were drawn with.
static void draw_cell(uint32_t* frame, int32_t frame_width, int32_t column, int32_t row,
                      const FontSource& font, uint8_t character, uint8_t attribute,
                      int32_t blink_phase, bool with_cursor, uint8_t cursor_start,
                      uint8_t cursor_stop) {
  int32_t fg_index = attribute & 15;
  int32_t bg_index = (attribute >> 4) & 7;
  if ((attribute & 128) && blink_phase == 1) fg_index = bg_index;
  const uint32_t fg = PaletteShadow[fg_index];
  const uint32_t bg = PaletteShadow[bg_index];
  const int32_t cell_width = font.cell_width;
  uint32_t* origin = frame + size_t(row) * font.rows * frame_width + size_t(column) * cell_width;
  const uint8_t* glyph = font.glyphs + size_t(character) * font.glyph_bytes + font.first_row * 8;
  for (int32_t y = 0; y < font.rows; ++y) {
    uint32_t* out = origin + size_t(y) * frame_width;
    const uint8_t* in = glyph + y * 8;
    if (font.doubled) {
      for (int32_t x = 0; x < 8; ++x) out[2 * x] = out[2 * x + 1] = in[x] ? fg : bg;
    } else {
      for (int32_t x = 0; x < 8; ++x) out[x] = in[x] ? fg : bg;
    }
  }
  if (!with_cursor) return;
  uint8_t rows[16];
  cursor_rows(cursor_start, cursor_stop, font.rows, rows);
  const uint32_t ink = PaletteShadow[attribute & 15];
  for (int32_t y = 0; y < font.rows; ++y) {
    if (!rows[y]) continue;
    uint32_t* out = origin + size_t(y) * frame_width;
    for (int32_t x = 0; x < cell_width; ++x) out[x] = ink;
  }
}

void draw_text_cell(uint32_t* frame, int32_t frame_width, int32_t column, int32_t row, int32_t font,
                    uint8_t character, uint8_t attribute, int32_t blink_phase, bool with_cursor,
                    uint8_t cursor_start, uint8_t cursor_stop) {
  FontSource source;
  if (!font_source(font, &source)) return;
  draw_cell(frame, frame_width, column, row, source, character, attribute, blink_phase, with_cursor,
            cursor_start, cursor_stop);
}

static bool reshadow(uint8_t** shadow, size_t* length, size_t wanted) {
  uint8_t* grown = static_cast<uint8_t*>(std::malloc(wanted > 0 ? wanted : 1));
  if (grown == nullptr) return false;
  std::free(*shadow);
  *shadow = grown;
  *length = wanted;
  return true;
}

// Whether the next phase must wait: a renderer presents (it has published a turn) and the first
// frame of the phase drawn last has not reached the screen yet. Drawing the next phase now could
// replace that frame in the ring before the main thread comes to it, and the phase would never be
// seen; it is drawn once that frame is shown, so a late main thread delays a phase instead.
static bool phase_held() {
  return NextPresentationUs.load(std::memory_order_acquire) != 0 &&
         PhaseFrameOrder.load(std::memory_order_relaxed) >
             ShownFrameOrder.load(std::memory_order_relaxed);
}

static bool any_blinking_cell(const uint8_t* cells, size_t bytes) {
  for (size_t at = 1; at < bytes; at += 2) {
    if (cells[at] & 0x80) return true;
  }
  return false;
}

static void refresh_text_page(int32_t index, const FontSource& font) {
  SoftwareFrame& slot = FrameRing[index];
  const int32_t columns = Snapshot.width, rows = Snapshot.height;
  const int32_t frame_width = columns * font.cell_width;
  const int32_t frame_height = rows * font.rows;
  bool valid = PreviousFrameValid.load(std::memory_order_relaxed) != 0;
  bool changed = false;

  const size_t cell_bytes = size_t(columns) * rows * 2;
  if (CellShadowLength != cell_bytes) {
    if (!reshadow(&CellShadow, &CellShadowLength, cell_bytes)) return give_back(slot);
    valid = false;
  }
  if (!valid) {
    std::memcpy(PaletteShadow, Snapshot.palette, sizeof PaletteShadow);
  } else if (std::memcmp(PaletteShadow, Snapshot.palette, sizeof PaletteShadow) != 0) {
    std::memcpy(PaletteShadow, Snapshot.palette, sizeof PaletteShadow);
    valid = false;
  }
  if (valid && std::memcmp(Snapshot.data, CellShadow, cell_bytes) != 0) changed = true;

  // The phase moves on only once the last one has been on screen (phase_held).
  const int32_t blink = phase_held() ? LastBlinkPhase : ((RefreshCount & 8) ? 1 : 0);
  const int32_t cursor_phase = blink;
  int32_t x = Snapshot.print_column - 1, y = Snapshot.print_row - 1;
  if (Snapshot.line_hold == 2 && y < rows - 1) {
    y += 1;
    x = 0;
  }
  const bool cursor_moved = x != LastCursorColumn || y != LastCursorRow;
  // A phase flip or a cursor move changes pixels only where something blinks or where a cursor is
  // or was drawn. When neither exists (the title screen, the benchmark's page) the frame would come
  // out identical to the last one, so none is made: the window keeps showing that one.
  if (!valid) {
    changed = true;
  } else if (!changed) {
    const bool cursor_matters = Snapshot.cursor_visible != 0 || LastCursorMayShow;
    if (cursor_matters && (cursor_phase != LastCursorPhase || cursor_moved)) changed = true;
    if (blink != LastBlinkPhase && any_blinking_cell(Snapshot.data, cell_bytes)) changed = true;
  }
  RefreshShowsPhases = Snapshot.cursor_visible != 0 || LastCursorMayShow ||
                       any_blinking_cell(Snapshot.data, cell_bytes);
  if (!changed) {
    RefreshFoundNothing = true;
    return give_back(slot);
  }
  if (!ensure_frame_buffer(slot, frame_width, frame_height)) {
    // The shadows may already describe this page; without its frame they must not be trusted.
    PreviousFrameValid.store(0, std::memory_order_relaxed);
    return give_back(slot);
  }

  if (valid) {
    int32_t base = newest_finished_frame(index);
    if (base < 0) {
      show_alert("Text Screen Update: Failed to locate previous frame's data for comparison");
      valid = false;
    } else if (FrameRing[base].width != frame_width || FrameRing[base].height != frame_height) {
      // Never copy across sizes: the older frame's buffer may be smaller than this one.
      valid = false;
    } else if (FrameRing[base].order.load(std::memory_order_relaxed) != LastCompletedOrder) {
      // With no slot free, the slot taken can be the last completed frame itself (the renderer
      // holds the other two for a moment while it moves to a newer one). The newest frame left
      // is then older than what the shadows describe, and copying it would leave the cells
      // changed in between stale until they change again: draw everything instead.
      valid = false;
    } else {
      std::memcpy(slot.pixels, FrameRing[base].pixels, size_t(frame_width) * frame_height * 4);
      if (FrameRing[base].row_orders != nullptr) {
        std::memcpy(slot.row_orders, FrameRing[base].row_orders, size_t(frame_height) * sizeof(int64_t));
      } else {
        stamp_rows(slot, 0, frame_height);  // a base that does not say: every row counts as new
      }
    }
  }

  const bool cursor_visible = Snapshot.cursor_visible != 0;
  const bool blink_flipped = blink != LastBlinkPhase;
  const bool cursor_flipped = cursor_phase != LastCursorPhase;
  const uint8_t* cells = Snapshot.data;
  for (int32_t j = 0; j < rows; ++j) {
    // Without a base every cell is drawn, so every row gets its order here.
    bool row_drawn = false;
    for (int32_t i = 0; i < columns; ++i) {
      const size_t at = (size_t(j) * columns + i) * 2;
      const uint8_t c = cells[at], a = cells[at + 1];
      const bool at_cursor = i == x && j == y;
      if (valid && c == CellShadow[at] && a == CellShadow[at + 1] && (a < 128 || !blink_flipped) &&
          (!at_cursor || !cursor_flipped) &&
          (!(i == LastCursorColumn && j == LastCursorRow) || !cursor_moved)) {
        continue;
      }
      CellShadow[at] = c;
      CellShadow[at + 1] = a;
      draw_cell(slot.pixels, frame_width, i, j, font, c, a, blink,
                cursor_visible && cursor_phase == 1 && at_cursor, Snapshot.cursor_start,
                Snapshot.cursor_stop);
      row_drawn = true;
    }
    if (row_drawn) stamp_rows(slot, j * font.rows, font.rows);
  }
  // The first frame of a phase on show: the renderer presents it at once (frame_ring.h). Marked
  // before the slot becomes Ready, whose release publishes the mark with it.
  if (blink != LastBlinkPhase && RefreshShowsPhases) {
    PhaseFrameOrder.store(slot.order.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
  LastBlinkPhase = blink;
  LastCursorPhase = cursor_phase;
  LastCursorColumn = x;
  LastCursorRow = y;
  // Only a whole redraw without a cursor proves that no cursor pixels are left anywhere.
  if (cursor_visible) LastCursorMayShow = true;
  else if (!valid) LastCursorMayShow = false;
  complete(slot);
}

// ================================================================================================
// Graphics pages
// ================================================================================================

static void refresh_indexed_page(int32_t index) {
  SoftwareFrame& slot = FrameRing[index];
  const int32_t width = Snapshot.width, height = Snapshot.height;
  if (Snapshot.mode == 10 && Snapshot.has_palette) {
    const int32_t phase = (now_milliseconds() & 512) ? 1 : 0;
    // The page's own entries 0..3 follow the phase too, so the program reads back what is shown.
    // This is the refresh's only write into a page; it happens in mode 10 alone, which the
    // program thread does not draw in while a refresh runs in this system.
    ScreenImage* page = display_image();
    for (int32_t i = 0; i < 4; ++i) {
      // Entries 4..7 name one of nine grey levels; anything else is left alone rather than
      // read past the table.
      uint32_t level = Snapshot.palette[i + 4];
      if (level > 8) continue;
      Snapshot.palette[i] = MonoBlinkTable[phase][level];
      if (page != nullptr && page->palette != nullptr) page->palette[i] = Snapshot.palette[i];
    }
  }
  const size_t n = size_t(width) * height;
  const int32_t bits = Snapshot.bits_per_pixel > 8 ? 8 : Snapshot.bits_per_pixel;
  const size_t p = size_t{1} << bits;
  if (PixelShadowLength != n) {
    if (!reshadow(&PixelShadow, &PixelShadowLength, n)) return give_back(slot);
  } else if (ForceRefresh.load(std::memory_order_relaxed) == 0 &&
             std::memcmp(Snapshot.data, PixelShadow, n) == 0 &&
             std::memcmp(Snapshot.palette, PaletteShadow, p * 4) == 0 &&
             PreviousFrameValid.load(std::memory_order_relaxed) != 0) {
    return give_back(slot);
  }
  if (!ensure_frame_buffer(slot, width, height)) return give_back(slot);
  std::memcpy(PixelShadow, Snapshot.data, n);
  std::memcpy(PaletteShadow, Snapshot.palette, p * 4);
  for (size_t k = 0; k < n; ++k) slot.pixels[k] = PaletteShadow[PixelShadow[k]];
  stamp_rows(slot, 0, height);
  complete(slot);
}

static void refresh_direct_page(int32_t index) {
  SoftwareFrame& slot = FrameRing[index];
  const int32_t width = Snapshot.width, height = Snapshot.height;
  const size_t bytes = size_t(width) * height * 4;
  if (ForceRefresh.load(std::memory_order_relaxed) == 0 &&
      PreviousFrameValid.load(std::memory_order_relaxed) != 0) {
    int32_t base = newest_finished_frame(index);
    if (base >= 0 && size_t(FrameRing[base].width) * FrameRing[base].height * 4 == bytes &&
        std::memcmp(FrameRing[base].pixels, Snapshot.data, bytes) == 0) {
      return give_back(slot);
    }
  }
  if (!ensure_frame_buffer(slot, width, height)) return give_back(slot);
  std::memcpy(slot.pixels, Snapshot.data, bytes);
  stamp_rows(slot, 0, height);
  complete(slot);
}

// ================================================================================================
// display_refresh
// ================================================================================================

static void grant_screen_change() {
  uint32_t requested = ScreenChangeRequested;
  if (ScreenChangeState.compare_exchange_strong(requested, ScreenChangeGranted,
                                                std::memory_order_acq_rel)) {
    std::this_thread::yield();
  }
}

// Whether a frame drawn now would only wait for the pace's next turn (frame_ring.h) while the next
// refresh, still before that turn, draws a newer one in its place: no one would see it. Where the
// pace holds presentations back (a software rasteriser and a big window) that was most frames.
// A refresh that draws another phase than the last frame where a phase shows is never one of
// those: that frame is presented at once.
static bool frame_would_wait(int64_t next, int64_t now_us) {
  if (next == 0) return false;
  const bool phase_flips = RefreshShowsPhases && ((RefreshCount & 8) != 0) != (LastBlinkPhase != 0);
  if (phase_flips && !phase_held()) return false;
  return next - now_us > RefreshHorizonUs;
}

int64_t refreshes_to_next_phase(int32_t refresh_count, int32_t drawn_phase) {
  // A phase this refresh did not draw (it made no frame) is due at the next refresh; otherwise it
  // comes with the next count whose bit 3 differs from this one's.
  if (((refresh_count & 8) != 0) != (drawn_phase != 0)) return 1;
  return int64_t{(refresh_count | 7) + 1} - refresh_count;
}

// When the renderer may expect the next phase's first frame: this refresh's time plus a nominal
// refresh period for each refresh to go. The estimate is made again at every refresh, so it is
// never more than one refresh's drift off when the phase comes. A phase held back waits for a
// presentation, so the renderer must not wait for it in turn: none is announced.
static void publish_next_phase(int64_t next, int64_t now_us) {
  const bool held_back = ((RefreshCount & 8) != 0) != (LastBlinkPhase != 0) && phase_held();
  int64_t expected = 0;
  if (next != 0 && RefreshShowsPhases && !held_back) {
    expected = now_us + refreshes_to_next_phase(RefreshCount, LastBlinkPhase) * RefreshPeriodUs;
  }
  NextPhaseUs.store(expected, std::memory_order_relaxed);
}

void display_refresh() {
  RefreshFoundNothing = false;
  grant_screen_change();
  // Acquire: a turn is published only after window_init set the clock read here; without a turn
  // no renderer presents yet, and that clock is not read.
  const int64_t next = NextPresentationUs.load(std::memory_order_acquire);
  const int64_t now_us = next != 0 ? WindowCalls.now_us() : 0;
  if (ScreenChangeState.load(std::memory_order_acquire) == ScreenChangeIdle &&
      !frame_would_wait(next, now_us)) {
    int32_t index = take_frame_for_writing();
    if (index < 0) {
      show_alert("Software frame buffer: Failed to find available frame");
      return;
    }
    SoftwareFrame& slot = FrameRing[index];
    slot.order.store(NextFrameOrder.fetch_add(1, std::memory_order_relaxed),
                     std::memory_order_relaxed);
    // A page rebuilt or switched since the last refresh: the last frame shows another page.
    const uint32_t page_changes = PageChanges.load(std::memory_order_acquire);
    if (page_changes != SeenPageChanges) {
      SeenPageChanges = page_changes;
      PreviousFrameValid.store(0, std::memory_order_relaxed);
    }
    FontSource font{};
    if (!racy_read_page_snapshot(&Snapshot)) {
      give_back(slot);
    } else if (Snapshot.mode == 0) {
      if (!font_source(Snapshot.font, &font) || Snapshot.data_length == 0) {
        give_back(slot);  // only the built-in fonts draw text pages
      } else {
        DisplayFrameWidth.store(Snapshot.width * font.cell_width, std::memory_order_relaxed);
        DisplayFrameHeight.store(Snapshot.height * font.rows, std::memory_order_relaxed);
        refresh_text_page(index, font);
      }
    } else {
      RefreshShowsPhases = false;  // the text phases do not reach a graphics page
      DisplayFrameWidth.store(Snapshot.width, std::memory_order_relaxed);
      DisplayFrameHeight.store(Snapshot.height, std::memory_order_relaxed);
      if (Snapshot.data_length == 0) {
        give_back(slot);
      } else if (Snapshot.bits_per_pixel >= 32) {
        refresh_direct_page(index);
      } else if (Snapshot.has_palette) {
        refresh_indexed_page(index);
      } else {
        give_back(slot);
      }
    }
  }
  publish_next_phase(next, now_us);
  grant_screen_change();
}
