// The display refresh: text frames drawn from glyphs and palette, incremental redraws that stay
// equal to a full render, the cursor shapes, blinking, the frame ring's producer side, graphics
// pages, the screen-change grant and the main loop's exit path and tick counter.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <malloc.h>
#include <map>
#include <thread>
#include <random>
#include <string>
#include <vector>

#include "runtime/display/display.h"
#include "runtime/display/frame_ring.h"
#include "runtime/display/renderer.h"
#include "runtime/display/window.h"
#include "runtime/frame/frame.h"
#include "runtime/input/keyboard.h"
#include "runtime/input/mouse.h"
#include "runtime/screen/fonts.h"
#include "runtime/screen/screen.h"
#include "runtime/services/clock.h"
#include "runtime/services/low_memory.h"
#include "tests/support/sanitizer.h"
#include "tests/support/wait.h"

// Counts every malloc of this process (the sanitizers bring their own allocator, so there the
// heap's size is all that is compared).
#ifndef QV_UNDER_SANITIZER
#define QV_COUNT_MALLOC 1
std::atomic<long> MallocCalls{0};
extern "C" void* __libc_malloc(size_t size);
extern "C" void* malloc(size_t size) {
  MallocCalls.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
#endif

namespace {

std::vector<std::string> Alerts;

int32_t record_box(const char* text, const char*, uint32_t, unsigned long) {
  Alerts.emplace_back(text);
  return BoxAnswerOk;
}

// A page of our own, shown through DisplayImage, so that each case sets exactly the state it needs.
struct TestPage {
  ScreenImage image{};
  std::vector<uint8_t> buffer;
  uint32_t palette[256] = {};

  void text(int columns, int rows, int font) {
    buffer.assign(size_t(columns) * rows * 2, 0);
    for (size_t i = 0; i < buffer.size(); i += 2) {
      buffer[i] = 32;
      buffer[i + 1] = 7;
    }
    image = ScreenImage{};
    image.valid = 1;
    image.is_text = 1;
    image.width = uint16_t(columns);
    image.height = uint16_t(rows);
    image.bytes_per_pixel = 2;
    image.bits_per_pixel = 16;
    image.mode = 0;
    image.font = font;
    image.print_column = 1;
    image.print_row = 1;
    image.cursor_start = 4;
    image.cursor_stop = 4;
    image.buffer = buffer.data();
    for (int i = 0; i < 256; ++i) palette[i] = DefaultPalette[i];
    image.palette = palette;
  }
  void graphics(int width, int height, int mode, int bits) {
    buffer.assign(size_t(width) * height * (bits == 32 ? 4 : 1), 0);
    image = ScreenImage{};
    image.valid = 1;
    image.width = uint16_t(width);
    image.height = uint16_t(height);
    image.mode = uint16_t(mode);
    image.bits_per_pixel = uint8_t(bits);
    image.bytes_per_pixel = bits == 32 ? 4 : 1;
    image.font = 8;
    image.buffer = buffer.data();
    for (int i = 0; i < 256; ++i) palette[i] = DefaultPalette[i];
    image.palette = bits == 32 ? nullptr : palette;
  }
  void put(int column, int row, uint8_t c, uint8_t a) {
    buffer[(size_t(row) * image.width + column) * 2] = c;
    buffer[(size_t(row) * image.width + column) * 2 + 1] = a;
  }
};

struct FontShape {
  int font, cell_width, cell_height;
};
constexpr FontShape FontShapes[] = {{8, 8, 8}, {9, 16, 8}, {14, 8, 14}, {15, 16, 14}, {16, 8, 16}, {17, 16, 16}};

FontShape shape_of(int font) {
  for (const FontShape& s : FontShapes)
    if (s.font == font) return s;
  return {0, 0, 0};
}

// Glyph row `y` of code c as 8 ink flags, straight from the glyph tables by the font's rule.
uint8_t glyph_ink(int font, uint8_t c, int y, int x) {
  if (font == 8 || font == 9) return Glyphs8x8[c * 64 + y * 8 + x];
  if (font == 14 || font == 15) return Glyphs8x16[c * 128 + (y + 1) * 8 + x];
  return Glyphs8x16[c * 128 + y * 8 + x];
}

// The frame a full render of the page gives, computed pixel by pixel, into *out (reused from
// step to step: a new frame-sized buffer at every step was most of a long random test's time under
// the sanitizers). cursor_cell_shown says whether the cursor is painted at its cell.
void reference_frame_into(const TestPage& page, int phase, bool cursor_cell_shown, std::vector<uint32_t>* out) {
  const FontShape s = shape_of(page.image.font);
  const int columns = page.image.width, rows = page.image.height;
  const int fw = columns * s.cell_width;
  std::vector<uint32_t>& frame = *out;
  frame.resize(size_t(fw) * rows * s.cell_height);
  int cx = page.image.print_column - 1, cy = page.image.print_row - 1;
  if (page.image.line_hold == 2 && cy < rows - 1) {
    cy += 1;
    cx = 0;
  }
  for (int j = 0; j < rows; ++j) {
    for (int i = 0; i < columns; ++i) {
      const uint8_t c = page.buffer[(size_t(j) * columns + i) * 2];
      const uint8_t a = page.buffer[(size_t(j) * columns + i) * 2 + 1];
      int f = a & 15, g = (a >> 4) & 7;
      if ((a & 128) && phase == 1) f = g;
      uint8_t cursor[16] = {};
      const bool with_cursor = cursor_cell_shown && page.image.cursor_visible && phase == 1 && i == cx && j == cy;
      if (with_cursor) cursor_rows(page.image.cursor_start, page.image.cursor_stop, s.cell_height, cursor);
      for (int y = 0; y < s.cell_height; ++y) {
        for (int x = 0; x < s.cell_width; ++x) {
          const int gx = s.cell_width == 16 ? x / 2 : x;
          uint32_t v = glyph_ink(page.image.font, c, y, gx) ? page.palette[f] : page.palette[g];
          if (cursor[y]) v = page.palette[a & 15];
          frame[size_t(j * s.cell_height + y) * fw + i * s.cell_width + x] = v;
        }
      }
    }
  }
}

std::vector<uint32_t> reference_frame(const TestPage& page, int phase, bool cursor_cell_shown) {
  std::vector<uint32_t> frame;
  reference_frame_into(page, phase, cursor_cell_shown, &frame);
  return frame;
}

// The newest finished frame: what the renderer would show next.
const SoftwareFrame* newest_frame() {
  const SoftwareFrame* found = nullptr;
  for (const SoftwareFrame& slot : FrameRing) {
    int32_t st = slot.state.load();
    if (st != FrameReady && st != FrameShown) continue;
    if (!found || slot.order.load() > found->order.load()) found = &slot;
  }
  return found;
}

std::vector<uint32_t> frame_pixels(const SoftwareFrame* slot) {
  return std::vector<uint32_t>(slot->pixels, slot->pixels + size_t(slot->width) * slot->height);
}

class DisplayRefresh : public ::testing::Test {
 protected:
  TestPage page;
  void SetUp() override {
    fonts_init();
    frame_init();
    display_init();
    ScreenChangeState.store(0);
    AutoDisplay.store(1);
    Alerts.clear();
    MessageBoxHook = record_box;
    clock_init_for_test(static_cast<uint32_t>(now_milliseconds()), 0);
  }
  void TearDown() override {
    DisplayImage.image.store(nullptr);
    MessageBoxHook = nullptr;
  }
  void show() { DisplayImage.image.store(&page.image); }
  void refresh_in_phase(int phase) {
    RefreshCount = phase ? 8 : 0;
    display_refresh();
  }
  // Counts the pixels of cell (i, j) that differ between two frames of the current font.
  static int cell_differences(const uint32_t* a, const uint32_t* b, int fw, FontShape s, int i, int j) {
    int n = 0;
    for (int y = 0; y < s.cell_height; ++y)
      for (int x = 0; x < s.cell_width; ++x) {
        size_t at = size_t(j * s.cell_height + y) * fw + i * s.cell_width + x;
        n += a[at] != b[at];
      }
    return n;
  }
};

// ---- Fonts: every built-in font draws the glyph the character set defines -----------------------

TEST_F(DisplayRefresh, EveryFontDrawsCapitalAFromItsGlyphRows) {
  // Code 65 as one byte per glyph row, leftmost pixel in the top bit.
  const uint8_t a16[16] = {0x00, 0x00, 0x10, 0x38, 0x6C, 0xC6, 0xC6, 0xFE, 0xC6, 0xC6, 0xC6, 0xC6, 0x00, 0x00, 0x00, 0x00};
  const uint8_t a8[8] = {0x30, 0x78, 0xCC, 0xCC, 0xFC, 0xCC, 0xCC, 0x00};
  for (const FontShape& s : FontShapes) {
    SCOPED_TRACE("font " + std::to_string(s.font));
    display_init();
    page.text(3, 2, s.font);
    page.put(1, 1, 65, 0x1E);  // yellow on blue
    show();
    refresh_in_phase(0);
    const SoftwareFrame* f = newest_frame();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->width, 3 * s.cell_width);
    ASSERT_EQ(f->height, 2 * s.cell_height);
    EXPECT_EQ(DisplayFrameWidth.load(), f->width);
    EXPECT_EQ(DisplayFrameHeight.load(), f->height);
    for (int y = 0; y < f->height; ++y) {
      for (int x = 0; x < f->width; ++x) {
        uint32_t want = DefaultPalette[0];
        if (x >= s.cell_width && x < 2 * s.cell_width && y >= s.cell_height) {
          const int gy = y - s.cell_height, gx = (x - s.cell_width) / (s.cell_width / 8);
          const uint8_t row = s.cell_height == 8 ? a8[gy] : s.cell_height == 14 ? a16[gy + 1] : a16[gy];
          want = (row & (0x80 >> gx)) ? DefaultPalette[14] : DefaultPalette[1];
        }
        ASSERT_EQ(f->pixels[size_t(y) * f->width + x], want) << "pixel " << x << "," << y;
      }
    }
  }
}

TEST_F(DisplayRefresh, FullBlockFillsTheCellAndBlankCodesLeaveIt) {
  page.text(3, 1, 16);
  page.put(0, 0, 219, 0x0F);
  page.put(1, 0, 0, 0x0F);
  page.put(2, 0, 255, 0x0F);
  show();
  refresh_in_phase(0);
  const SoftwareFrame* f = newest_frame();
  ASSERT_NE(f, nullptr);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 24; ++x)
      ASSERT_EQ(f->pixels[y * 24 + x], x < 8 ? DefaultPalette[15] : DefaultPalette[0]) << x << "," << y;
}

// ---- Cursor shapes ----------------------------------------------------------------------------------

TEST(TextCursorRows, PaintedForEveryFormOfTheTable) {
  struct Case {
    int start, stop, height;
    std::string rows;  // one character per pixel row, '#' painted
  };
  const Case cases[] = {
      {5, 0, 16, "................"},   // stop 0 with a start: nothing
      {0, 0, 16, "#..............."},   // row 0
      {9, 3, 16, "...#############"},   // 0 < stop < start: stop to the last row
      {20, 17, 16, "................"}, // ... unless that row lies below the cell
      {2, 2, 16, "..#............."},   // start = stop <= 3: that row
      {4, 4, 16, "..............#."},   // start = stop >= 4: bottom row, 14 in a 16-row cell
      {4, 4, 14, ".............#"},     // ... the last row otherwise
      {13, 14, 16, ".............##."}, // stop = start + 1: bottom and the row above
      {6, 8, 16, "............###."},   // stop = start + 2: bottom and two above
      {3, 31, 16, "........########"},  // stop >= start + 3: lower half, down to the last row
      {5, 9, 14, ".......#######"},
      {2, 3, 16, "..##............"},   // rows 2 and 3
      {2, 4, 16, "............###."},   // 2-4: bottom and two above
      {2, 7, 16, "..##############"},   // 2 to the last row
      {0, 31, 16, "################"},  // start <= 1, stop >= 4
      {1, 3, 16, ".###............"},   // start <= 1, stop <= 3
      {1, 2, 8, ".##....."},
      {0, 5, 8, "########"},
  };
  for (const Case& c : cases) {
    uint8_t rows[16];
    cursor_rows(uint8_t(c.start), uint8_t(c.stop), c.height, rows);
    std::string got;
    for (int y = 0; y < c.height; ++y) got += rows[y] ? '#' : '.';
    EXPECT_EQ(got, c.rows) << "start " << c.start << " stop " << c.stop << " height " << c.height;
  }
}

TEST_F(DisplayRefresh, CursorIsDrawnInTheCellsForegroundOnlyInTheCursorPhase) {
  page.text(2, 2, 16);
  page.put(1, 0, 65, 0x4A);  // green on red
  page.image.print_column = 2;
  page.image.cursor_visible = 1;
  page.image.cursor_start = 13;
  page.image.cursor_stop = 14;
  show();
  refresh_in_phase(1);
  std::vector<uint32_t> frame = frame_pixels(newest_frame());
  EXPECT_EQ(frame, reference_frame(page, 1, true));
  for (int x = 8; x < 16; ++x) {
    EXPECT_EQ(frame[13 * 16 + x], DefaultPalette[10]);
    EXPECT_EQ(frame[14 * 16 + x], DefaultPalette[10]);
  }
  refresh_in_phase(0);
  EXPECT_EQ(frame_pixels(newest_frame()), reference_frame(page, 0, true)) << "phase 0 hides it";
  page.image.cursor_visible = 0;
  refresh_in_phase(1);
  EXPECT_EQ(frame_pixels(newest_frame()), reference_frame(page, 1, true)) << "an invisible cursor";
}

TEST_F(DisplayRefresh, HeldLineEndShowsTheCursorAtTheStartOfTheNextRow) {
  struct Case {
    int row;
    int want_column, want_row;  // 0-based cell the cursor is drawn in
  };
  for (const Case c : {Case{1, 0, 1}, Case{3, 3, 2}}) {
    display_init();
    page.text(4, 3, 16);
    page.image.cursor_visible = 1;
    page.image.cursor_start = 0;
    page.image.cursor_stop = 31;  // a full block: easy to find
    page.image.print_column = 4;
    page.image.print_row = int16_t(c.row);
    page.image.line_hold = 2;
    show();
    refresh_in_phase(1);
    EXPECT_EQ(LastCursorColumn, c.want_column);
    EXPECT_EQ(LastCursorRow, c.want_row);
    const SoftwareFrame* f = newest_frame();
    EXPECT_EQ(f->pixels[size_t(c.want_row * 16 + 5) * f->width + c.want_column * 8 + 3], DefaultPalette[7])
        << "cursor drawn on row " << c.row;
  }
}

TEST_F(DisplayRefresh, MovedCursorIsErasedAtOnceAndDrawnAtTheNextPhaseChange) {
  page.text(4, 1, 16);
  page.image.cursor_visible = 1;
  page.image.cursor_start = 0;
  page.image.cursor_stop = 31;
  show();
  refresh_in_phase(1);
  page.image.print_column = 3;
  refresh_in_phase(1);
  std::vector<uint32_t> frame = frame_pixels(newest_frame());
  TestPage no_cursor = page;
  no_cursor.image.cursor_visible = 0;
  EXPECT_EQ(frame, reference_frame(no_cursor, 1, false)) << "old cell erased, new one not yet drawn";
  refresh_in_phase(0);
  refresh_in_phase(1);
  EXPECT_EQ(frame_pixels(newest_frame()), reference_frame(page, 1, true));
}

// ---- Blinking -----------------------------------------------------------------------------------------

TEST_F(DisplayRefresh, BlinkingCellsAreHiddenInPhaseOneAndShownInPhaseZero) {
  page.text(3, 1, 16);
  page.put(0, 0, 219, 0x80 | 0x30 | 14);  // blinking yellow full block on cyan
  page.put(1, 0, 219, 0x30 | 14);         // the same without blink
  page.image.print_column = 3;            // the cursor's phase must not be what redraws them
  show();
  for (int phase : {0, 1, 0, 1}) {
    refresh_in_phase(phase);
    const SoftwareFrame* f = newest_frame();
    EXPECT_EQ(f->pixels[5 * 24 + 3], phase ? DefaultPalette[3] : DefaultPalette[14]) << "phase " << phase;
    EXPECT_EQ(f->pixels[5 * 24 + 11], DefaultPalette[14]) << "a steady cell ignores the phase";
  }
}

TEST_F(DisplayRefresh, EightRefreshesFlipThePhase) {
  page.text(2, 1, 16);
  page.put(0, 0, 219, 0x80 | 12);
  page.image.print_column = 2;
  show();
  RefreshCount = 0;
  display_refresh();
  const int64_t first = LatestFrameOrder.load();
  std::vector<uint32_t> visible = frame_pixels(newest_frame());
  for (int i = 1; i < 8; ++i) {
    RefreshCount = i;
    display_refresh();
  }
  EXPECT_EQ(frame_pixels(newest_frame()), visible) << "still phase 0 after seven more refreshes";
  RefreshCount = 8;
  display_refresh();
  EXPECT_GT(LatestFrameOrder.load(), first);
  EXPECT_EQ(frame_pixels(newest_frame()), reference_frame(page, 1, true));
  EXPECT_EQ(newest_frame()->pixels[0], DefaultPalette[0]);
}

// ---- Incremental frames equal a full render ---------------------------------------------------

TEST_F(DisplayRefresh, IncrementalFramesMatchAFullRenderAfterRandomChanges) {
  std::mt19937 random(12345);
  std::vector<uint32_t> want;
  for (int font : {16, 9, 14, 17}) {
    SCOPED_TRACE("font " + std::to_string(font));
    display_init();
    const int columns = font == 16 ? 80 : 20, rows = font == 16 ? 25 : 6;
    page.text(columns, rows, font);
    page.image.cursor_visible = 1;
    show();
    const FontShape s = shape_of(font);
    int phase = 0;
    bool cursor_moved_in_phase = false;
    for (int step = 0; step < 400; ++step) {
      const int what = int(random() % 10);
      if (what < 5) {
        for (int k = int(random() % 4); k >= 0; --k)
          page.put(int(random() % columns), int(random() % rows), uint8_t(random()), uint8_t(random()));
      } else if (what == 5) {
        page.image.print_column = int16_t(1 + random() % columns);
        page.image.print_row = int16_t(1 + random() % rows);
        page.image.line_hold = uint8_t(random() % 3);
        cursor_moved_in_phase = true;
      } else if (what == 6) {
        phase ^= 1;
        cursor_moved_in_phase = false;
      } else if (what == 7) {
        page.palette[random() % 16] = uint32_t(random()) | 0xFF000000u;
      } else if (what == 8) {
        page.image.cursor_start = uint8_t(random() % 32);
        page.image.cursor_stop = uint8_t(random() % 32);
        // A new shape without a phase change is not redrawn for that reason alone either.
        cursor_moved_in_phase = true;
      }
      // Sometimes the renderer takes a frame, so slots cycle through Shown as well.
      if (random() % 3 == 0) {
        bool is_new;
        take_frame_for_presentation(&is_new);
      }
      refresh_in_phase(phase);
      ASSERT_TRUE(Alerts.empty()) << Alerts.front();
      const SoftwareFrame* newest = newest_frame();
      ASSERT_NE(newest, nullptr);
      reference_frame_into(page, phase, true, &want);
      ASSERT_EQ(size_t(newest->width) * newest->height, want.size());
      const uint32_t* got = newest->pixels;
      const int fw = columns * s.cell_width;
      int cx = page.image.print_column - 1, cy = page.image.print_row - 1;
      if (page.image.line_hold == 2 && cy < rows - 1) cx = 0, cy += 1;
      for (int j = 0; j < rows; ++j) {
        for (int i = 0; i < columns; ++i) {
          // The cursor's own cell may legitimately lag until the next phase change.
          if (cursor_moved_in_phase && i == cx && j == cy) continue;
          ASSERT_EQ(cell_differences(got, want.data(), fw, s, i, j), 0)
              << "step " << step << " cell " << i << "," << j;
        }
      }
    }
  }
}

TEST_F(DisplayRefresh, PaletteChangeRedrawsEveryCell) {
  page.text(3, 2, 16);
  show();
  refresh_in_phase(0);
  page.palette[0] = 0xFF102030;  // the background of every blank cell
  refresh_in_phase(0);
  EXPECT_EQ(frame_pixels(newest_frame()), reference_frame(page, 0, true));
  EXPECT_EQ(PaletteShadow[0], 0xFF102030u);
}

// ---- Frame ring: the producer's side -----------------------------------------------------------

TEST_F(DisplayRefresh, UnchangedPageGivesTheSlotBackButAdvancesTheClock) {
  page.text(2, 2, 16);
  show();
  refresh_in_phase(0);
  const int64_t first = LatestFrameOrder.load();
  int ready = 0;
  for (const SoftwareFrame& s : FrameRing) ready += s.state.load() == FrameReady;
  ASSERT_EQ(ready, 1);
  const uint32_t* shadow_before = reinterpret_cast<uint32_t*>(CellShadow);
  refresh_in_phase(0);
  EXPECT_EQ(LatestFrameOrder.load(), first + 1);
  ready = 0;
  for (const SoftwareFrame& s : FrameRing) {
    ready += s.state.load() == FrameReady;
    EXPECT_NE(s.state.load(), FrameWriting);
  }
  EXPECT_EQ(ready, 1) << "no new frame";
  EXPECT_EQ(reinterpret_cast<uint32_t*>(CellShadow), shadow_before) << "no reallocation";
}

// A phase flip makes a frame only where it can change a pixel: a blinking cell, or a cursor that is
// shown or was shown and may still stand in the last frame.
TEST_F(DisplayRefresh, PhaseFlipMakesAFrameOnlyWhereSomethingBlinksOrACursorShows) {
  struct Case {
    const char* name;
    bool blinking_cell;
    bool cursor_shown_before;  // visible during the first frames, hidden at the flip
    bool cursor_visible;
    bool new_frame;
  };
  const Case cases[] = {
      {"nothing blinks, no cursor", false, false, false, false},
      {"a blinking cell", true, false, false, true},
      {"a visible cursor", false, false, true, true},
      {"a cursor hidden since the last frame", false, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    display_init();
    page.text(4, 2, 16);
    page.put(2, 1, 65, c.blinking_cell ? 0x87 : 0x07);
    page.image.cursor_visible = c.cursor_shown_before || c.cursor_visible;
    show();
    refresh_in_phase(0);
    refresh_in_phase(1);
    page.image.cursor_visible = c.cursor_visible;
    refresh_in_phase(1);  // a refresh on the same phase: only a hidden cursor's cell changes
    const int64_t before = newest_frame()->order.load();
    refresh_in_phase(0);
    EXPECT_EQ(newest_frame()->order.load() != before, c.new_frame);
    // Whatever was made, the newest frame is what a full render of the page shows now.
    EXPECT_EQ(frame_pixels(newest_frame()), reference_frame(page, 0, false));
  }
}

// While the renderer holds two slots as shown, the producer's only choice is its own newest frame.
// The frame it then builds must not start from the older one left, or a cell changed in between
// would stay stale.
TEST_F(DisplayRefresh, ReusingItsOwnNewestFrameDrawsFromScratch) {
  page.text(4, 2, 16);
  show();
  refresh_in_phase(0);
  page.put(1, 0, 'B', 0x07);
  refresh_in_phase(0);
  page.put(2, 1, 'C', 0x07);
  refresh_in_phase(0);
  const SoftwareFrame* newest = newest_frame();
  for (SoftwareFrame& slot : FrameRing) {
    ASSERT_EQ(slot.state.load(), FrameReady);
    if (&slot != newest) slot.state.store(FrameShown);
  }
  page.put(3, 0, 'D', 0x07);
  refresh_in_phase(0);
  ASSERT_EQ(newest_frame(), newest) << "the newest frame's slot was reused";
  EXPECT_EQ(frame_pixels(newest), reference_frame(page, 0, false));
}

TEST_F(DisplayRefresh, SteadyRefreshesAllocateNothingAndUnchangedOnesDrawNothing) {
  page.text(80, 25, 16);
  show();
  bool is_new;
  // Warm up: every slot gets its buffer, the renderer takes frames as it would.
  for (int i = 0; i < 6; ++i) {
    page.put(i, 0, uint8_t(65 + i), 0x0F);
    refresh_in_phase(0);
    take_frame_for_presentation(&is_new);
  }
  refresh_in_phase(0);  // nothing changed since the last frame
  // With frames taken as they come, the producer alternates between two slots; the third stays
  // without a buffer.
  uint32_t* buffers[3];
  std::vector<std::vector<uint32_t>> contents(3);
  int with_buffer = 0;
  for (int i = 0; i < 3; ++i) {
    SoftwareFrame& slot = FrameRing[i];
    buffers[i] = slot.pixels;
    if (slot.pixels == nullptr) continue;
    ++with_buffer;
    if (slot.state.load() == FrameFree) std::fill(slot.pixels, slot.pixels + 640 * 400, 0x12345678u);
    contents[i].assign(slot.pixels, slot.pixels + 640 * 400);
  }
  ASSERT_GE(with_buffer, 2);
  const int64_t latest = LatestFrameOrder.load();
  const size_t heap_before = mallinfo2().uordblks;
#ifdef QV_COUNT_MALLOC
  const long calls_before = MallocCalls.load();
#endif
  for (int i = 0; i < 50; ++i) refresh_in_phase(0);
#ifdef QV_COUNT_MALLOC
  const long calls_unchanged = MallocCalls.load() - calls_before;
#endif
  const size_t heap_unchanged = mallinfo2().uordblks;
  for (int i = 0; i < 50; ++i) {
    page.put(i % 80, 3, uint8_t(i), 0x1E);
    refresh_in_phase(0);
    take_frame_for_presentation(&is_new);
  }
#ifdef QV_COUNT_MALLOC
  const long calls_changed = MallocCalls.load() - calls_before;
  EXPECT_EQ(calls_unchanged, 0) << "unchanged refreshes allocated";
  EXPECT_EQ(calls_changed, 0) << "changed refreshes allocated";
#endif
  const size_t heap_changed = mallinfo2().uordblks;
  EXPECT_EQ(heap_unchanged, heap_before) << "unchanged refreshes grew the heap";
  EXPECT_EQ(heap_changed, heap_before) << "changed refreshes grew the heap";
  EXPECT_EQ(LatestFrameOrder.load(), latest + 100);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(FrameRing[i].pixels, buffers[i]) << "slot " << i << " reallocated";
  // Repeat the unchanged refreshes and look at every pixel of every slot.
  for (int i = 0; i < 3; ++i) {
    if (FrameRing[i].pixels == nullptr) continue;
    if (FrameRing[i].state.load() == FrameFree) std::fill(FrameRing[i].pixels, FrameRing[i].pixels + 640 * 400, 0x12345678u);
    contents[i].assign(FrameRing[i].pixels, FrameRing[i].pixels + 640 * 400);
  }
  for (int i = 0; i < 20; ++i) refresh_in_phase(0);
  for (int i = 0; i < 3; ++i) {
    if (FrameRing[i].pixels == nullptr) continue;
    EXPECT_TRUE(std::equal(contents[i].begin(), contents[i].end(), FrameRing[i].pixels)) << "slot " << i << " drawn";
  }
}

TEST_F(DisplayRefresh, SlotChoicePrefersTheHighestFreeSlotThenTheOldestReady) {
  struct Case {
    int32_t states[3];
    int64_t orders[3];
    int32_t want;
  };
  const Case cases[] = {
      {{FrameFree, FrameFree, FrameFree}, {0, 0, 0}, 2},
      {{FrameFree, FrameReady, FrameShown}, {0, 5, 4}, 0},
      {{FrameReady, FrameReady, FrameReady}, {7, 5, 6}, 1},  // all ready: the oldest is reused
      {{FrameReady, FrameShown, FrameReady}, {9, 8, 10}, 0},
      {{FrameShown, FrameWriting, FrameShown}, {1, 2, 3}, -1},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < 3; ++i) {
      FrameRing[i].state.store(c.states[i]);
      FrameRing[i].order.store(c.orders[i]);
    }
    const int32_t got = take_frame_for_writing();
    EXPECT_EQ(got, c.want);
    if (got >= 0) {
      EXPECT_EQ(FrameRing[got].state.load(), FrameWriting);
    }
  }
}

TEST_F(DisplayRefresh, NoAvailableSlotAlertsAndChangesNothing) {
  page.text(2, 2, 16);
  show();
  for (SoftwareFrame& s : FrameRing) s.state.store(FrameShown);
  const int64_t next = NextFrameOrder.load(), latest = LatestFrameOrder.load();
  refresh_in_phase(0);
  ASSERT_EQ(Alerts.size(), 1u);
  EXPECT_EQ(Alerts[0], "Software frame buffer: Failed to find available frame");
  EXPECT_EQ(NextFrameOrder.load(), next);
  EXPECT_EQ(LatestFrameOrder.load(), latest);
}

TEST_F(DisplayRefresh, MissingPreviousFrameAlertsAndRendersInFull) {
  page.text(3, 2, 16);
  show();
  refresh_in_phase(0);
  for (SoftwareFrame& s : FrameRing) s.state.store(FrameFree);  // the finished frame vanished
  page.put(2, 1, 65, 0x0E);
  refresh_in_phase(0);
  ASSERT_EQ(Alerts.size(), 1u);
  EXPECT_EQ(Alerts[0], "Text Screen Update: Failed to locate previous frame's data for comparison");
  EXPECT_EQ(frame_pixels(newest_frame()), reference_frame(page, 0, true));
}

TEST_F(DisplayRefresh, ScreenChangeRequestIsGrantedAndNoFrameIsBuiltMeanwhile) {
  page.text(2, 2, 16);
  show();
  ScreenChangeState.store(1);
  refresh_in_phase(0);
  EXPECT_EQ(ScreenChangeState.load(), 2u);
  EXPECT_EQ(NextFrameOrder.load(), 1) << "no slot taken";
  EXPECT_EQ(newest_frame(), nullptr);
  refresh_in_phase(0);
  EXPECT_EQ(newest_frame(), nullptr) << "still granted: still no frame";
  ScreenChangeState.store(0);
  refresh_in_phase(0);
  EXPECT_NE(newest_frame(), nullptr);
}

// The pace's clock for the cases that set the renderer's next turn: it stands still.
constexpr int64_t StillRefreshClockUs = 1'000'000'000;
int64_t still_refresh_clock() { return StillRefreshClockUs; }

// While the renderer's next turn is further off than the next refresh, no frame is drawn, yet a
// screen change is still granted at once; the changes made meanwhile all reach the next frame.
TEST_F(DisplayRefresh, NoFrameIsDrawnWhileTheRenderersNextTurnIsFarOff) {
  struct Case {
    const char* what;
    int64_t next_turn_from_now_us;  // INT64_MIN: no turn published
    bool draws;
  };
  const Case cases[] = {
      {"no turn published", INT64_MIN, true},
      {"turn half a second away", 500'000, false},
      {"turn just past the horizon", RefreshHorizonUs + 1, false},
      {"turn at the horizon", RefreshHorizonUs, true},
      {"turn already past", -10'000, true},
  };
  // The pace's clock stands still, so the horizon is exact however long a refresh takes.
  const WindowSystem calls = WindowCalls;
  WindowCalls.now_us = still_refresh_clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    frame_init();
    display_init();
    page.text(3, 2, 16);
    show();
    refresh_in_phase(0);
    ASSERT_NE(newest_frame(), nullptr);
    const int64_t before = LatestFrameOrder.load();

    page.put(1, 1, 'Q', 0x1E);
    NextPresentationUs.store(c.next_turn_from_now_us == INT64_MIN ? 0
                                                                  : WindowCalls.now_us() + c.next_turn_from_now_us);
    ScreenChangeState.store(1);
    refresh_in_phase(0);
    EXPECT_EQ(ScreenChangeState.load(), 2u) << "granted whatever the turn";
    ScreenChangeState.store(0);
    refresh_in_phase(0);
    EXPECT_EQ(LatestFrameOrder.load() > before, c.draws);

    NextPresentationUs.store(0);
    refresh_in_phase(0);
    EXPECT_EQ(frame_pixels(newest_frame()), reference_frame(page, 0, true)) << "the frame after the wait";
  }
  WindowCalls = calls;
}

// Under a pace: a refresh that flips the phase where one shows draws whatever the renderer's turn,
// marks the frame as the phase's first and says when the next phase comes; where nothing shows a
// phase it waits for the turn like any frame. While a renderer presents, the next phase waits
// until the last phase's first frame has reached the screen.
TEST_F(DisplayRefresh, PhaseFlipIsDrawnAtOnceAndTheNextWaitsUntilTheLastWasShown) {
  struct Case {
    const char* what;
    bool cursor;
    uint8_t attribute;  // of cell (2, 1)
    bool phases_show;
  };
  const Case cases[] = {
      {"a cursor", true, 0x07, true},
      {"a blinking cell", false, 0x87, true},
      {"nothing that shows a phase", false, 0x07, false},
  };
  const WindowSystem calls = WindowCalls;
  WindowCalls.now_us = still_refresh_clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    frame_init();
    display_init();
    page.text(3, 2, 16);
    page.put(2, 1, 'B', c.attribute);
    page.image.cursor_visible = c.cursor ? 1 : 0;
    show();
    refresh_in_phase(0);
    ASSERT_NE(newest_frame(), nullptr);
    EXPECT_EQ(NextPhaseUs.load(), 0) << "no renderer presents yet";

    // The renderer showed that frame; its next turn is half a second away.
    ShownFrameOrder.store(newest_frame()->order.load());
    NextPresentationUs.store(StillRefreshClockUs + 500'000);
    RefreshCount = 3;
    display_refresh();
    EXPECT_EQ(NextPhaseUs.load(), c.phases_show ? StillRefreshClockUs + 5 * RefreshPeriodUs : 0);
    const int64_t before = LatestFrameOrder.load();
    refresh_in_phase(1);
    if (!c.phases_show) {
      EXPECT_EQ(LatestFrameOrder.load(), before) << "waits for the turn";
      EXPECT_EQ(PhaseFrameOrder.load(), 0);
      continue;
    }
    ASSERT_GT(LatestFrameOrder.load(), before);
    EXPECT_EQ(newest_frame()->order.load(), LatestFrameOrder.load());
    EXPECT_EQ(PhaseFrameOrder.load(), LatestFrameOrder.load());
    EXPECT_EQ(frame_pixels(newest_frame()), reference_frame(page, 1, true));
    EXPECT_EQ(NextPhaseUs.load(), StillRefreshClockUs + 8 * RefreshPeriodUs);

    // Its turn has come and the page changed, but the phase has not been shown: the frame keeps it.
    NextPresentationUs.store(StillRefreshClockUs + 1);
    page.put(0, 0, 'Q', 0x07);
    refresh_in_phase(0);
    EXPECT_EQ(frame_pixels(newest_frame()), reference_frame(page, 1, true)) << "held in phase 1";
    EXPECT_EQ(NextPhaseUs.load(), 0) << "a held phase is not announced";
    const int64_t phase_one = PhaseFrameOrder.load();

    // Shown: the next refresh draws phase 0, the first frame of the next phase.
    ShownFrameOrder.store(newest_frame()->order.load());
    refresh_in_phase(0);
    EXPECT_EQ(frame_pixels(newest_frame()), reference_frame(page, 0, true));
    EXPECT_GT(PhaseFrameOrder.load(), phase_one);
    EXPECT_EQ(PhaseFrameOrder.load(), newest_frame()->order.load());
  }
  NextPresentationUs.store(0);
  WindowCalls = calls;
}

TEST_F(DisplayRefresh, NoDisplayImageGivesTheSlotBack) {
  DisplayImage.image.store(nullptr);
  refresh_in_phase(0);
  EXPECT_EQ(LatestFrameOrder.load(), 1);
  EXPECT_EQ(newest_frame(), nullptr);
  for (const SoftwareFrame& s : FrameRing) EXPECT_EQ(s.state.load(), FrameFree);
}

TEST_F(DisplayRefresh, FrameOfAnotherSizeIsNeverCopiedAsTheBase) {
  page.text(2, 1, 16);
  show();
  refresh_in_phase(0);
  // The same cell count in a bigger font, with the previous frame still marked valid: the old,
  // smaller frame must not be copied into the new one.
  page.image.font = 17;
  page.put(1, 0, 66, 0x0F);
  refresh_in_phase(0);
  const SoftwareFrame* f = newest_frame();
  ASSERT_EQ(f->width, 32);
  EXPECT_EQ(frame_pixels(f), reference_frame(page, 0, true));
}

// ---- Graphics pages --------------------------------------------------------------------------------

TEST_F(DisplayRefresh, IndexedPageIsMappedThroughItsPaletteAndSkippedWhenUnchanged) {
  page.graphics(4, 3, 13, 8);
  for (size_t i = 0; i < page.buffer.size(); ++i) page.buffer[i] = uint8_t(i * 20);
  show();
  refresh_in_phase(0);
  const SoftwareFrame* f = newest_frame();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->width, 4);
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(f->pixels[i], DefaultPalette[uint8_t(i * 20)]);
  const int64_t order = f->order.load();
  refresh_in_phase(0);
  EXPECT_EQ(newest_frame()->order.load(), order) << "unchanged: no new frame";
  ForceRefresh.store(1);
  refresh_in_phase(0);
  EXPECT_GT(newest_frame()->order.load(), order) << "Alt+Enter forces one";
  EXPECT_EQ(ForceRefresh.load(), 0u);
  page.buffer[5] = 1;
  refresh_in_phase(0);
  EXPECT_EQ(newest_frame()->pixels[5], DefaultPalette[1]);
  page.palette[1] = 0xFF123456;
  refresh_in_phase(0);
  EXPECT_EQ(newest_frame()->pixels[5], 0xFF123456u);
}

TEST_F(DisplayRefresh, ModeTenBlinksThroughTheMonochromeTable) {
  page.graphics(2, 1, 10, 2);
  page.palette[4] = 2;   // phase 0: black, phase 1: white
  page.palette[5] = 6;   // white, black
  page.palette[6] = 4;   // grey in both
  page.palette[7] = 99;  // not a level: left alone
  page.palette[3] = 0xFF445566;
  page.buffer[0] = 0;
  page.buffer[1] = 1;
  show();
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int64_t before = now_milliseconds();
    ForceRefresh.store(1);
    refresh_in_phase(0);
    const int64_t after = now_milliseconds();
    if (((before >> 9) & 1) != ((after >> 9) & 1)) continue;  // the phase changed under us
    const int phase = int((before >> 9) & 1);
    EXPECT_EQ(page.palette[0], phase ? 0xFFFFFFu : 0x000000u);
    EXPECT_EQ(page.palette[1], phase ? 0x000000u : 0xFFFFFFu);
    EXPECT_EQ(page.palette[2], 0x808080u);
    EXPECT_EQ(page.palette[3], 0xFF445566u);
    EXPECT_EQ(newest_frame()->pixels[0], page.palette[0]);
    EXPECT_EQ(newest_frame()->pixels[1], page.palette[1]);
    return;
  }
  FAIL() << "the clock never held still";
}

TEST_F(DisplayRefresh, DirectColourPageIsCopiedAndSkippedWhenEqual) {
  page.graphics(3, 2, 32, 32);
  uint32_t* px = reinterpret_cast<uint32_t*>(page.buffer.data());
  for (int i = 0; i < 6; ++i) px[i] = 0xFF000000u | uint32_t(i * 0x111111);
  show();
  refresh_in_phase(0);
  ASSERT_NE(newest_frame(), nullptr);
  EXPECT_EQ(std::memcmp(newest_frame()->pixels, px, 24), 0);
  const int64_t order = newest_frame()->order.load();
  refresh_in_phase(0);
  EXPECT_EQ(newest_frame()->order.load(), order);
  px[4] = 0xFFABCDEF;
  refresh_in_phase(0);
  EXPECT_EQ(newest_frame()->pixels[4], 0xFFABCDEFu);
}

// ---- Main loop -----------------------------------------------------------------------------------

int32_t ExitCodeSeen = -1;
void record_exit(int32_t code) { ExitCodeSeen = code; }

TEST_F(DisplayRefresh, LoopRefreshesOnEveryOtherPass) {
  page.text(1, 1, 16);
  show();
  int32_t phase = 0;
  for (int32_t auto_display : {1, 0}) {
    AutoDisplay.store(uint32_t(auto_display));
    const int64_t next = NextFrameOrder.load();
    const int32_t count = RefreshCount;
    ASSERT_TRUE(main_loop_pass(&phase));
    EXPECT_EQ(RefreshCount, count + 1);
    EXPECT_EQ(NextFrameOrder.load(), next + auto_display) << "refresh only while AutoDisplay";
    ASSERT_TRUE(main_loop_pass(&phase));
    EXPECT_EQ(RefreshCount, count + 1) << "the second pass mirrors the lock keys";
  }
}

TEST_F(DisplayRefresh, ExitPathStopsTheThreadsAndEndsWithTheExitCode) {
  struct Case {
    uint32_t close;
    uint8_t ended;
  };
  for (const Case c : {Case{1, 0}, Case{0, 1}, Case{2, 1}}) {
    frame_init();
    DisplayExitHook = record_exit;
    ExitCodeSeen = -1;
    ExitCode = 0;
    CloseRequest.store(c.close);
    ProgramEnded.store(c.ended);
    ThreadsFinished.store(3);
    int32_t phase = 0;
    EXPECT_FALSE(main_loop_pass(&phase));
    EXPECT_EQ(ExitCodeSeen, 0);
    EXPECT_EQ(StopRequested.load(), 1);
    EXPECT_EQ(EventFlag.load(), 1);
  }
  frame_init();
}

TEST_F(DisplayRefresh, ExitWaitsForBothThreadsToFinish) {
  DisplayExitHook = record_exit;
  ExitCodeSeen = -1;
  ThreadsFinished.store(1);
  std::thread loop(display_exit_path);
  ASSERT_TRUE(wait_until([] { return StopRequested.load() != 0; }, 2000));
  EXPECT_EQ(ExitCodeSeen, -1) << "the timer thread has not ended yet";
  ThreadsFinished.store(3);
  loop.join();
  EXPECT_EQ(ExitCodeSeen, 0);
  frame_init();
}

TEST_F(DisplayRefresh, TickCounterCountsEighteenPointTwoPerSecondSinceMidnight) {
  struct Case {
    uint32_t time_of_day_ms;
  };
  for (const Case c : {Case{0}, Case{3'600'000}, Case{86'399'000}, Case{43'210'987}}) {
    const int64_t before = now_milliseconds();
    clock_init_for_test(static_cast<uint32_t>(before), c.time_of_day_ms);
    update_bios_tick_count();
    const int64_t elapsed = now_milliseconds() - before;
    const uint32_t low = uint32_t((uint64_t(c.time_of_day_ms) % 86'400'000) * 0.0182);
    const uint32_t high = uint32_t((uint64_t(c.time_of_day_ms + elapsed) % 86'400'000) * 0.0182);
    const uint32_t got = bios_tick_count();
    if (high >= low) {
      EXPECT_GE(got, low & 0xFFFFFF);
      EXPECT_LE(got, high & 0xFFFFFF);
    }
    EXPECT_EQ(got, uint32_t(LowMemory[TickCounterOffset]) | uint32_t(LowMemory[TickCounterOffset + 1]) << 8 |
                       uint32_t(LowMemory[TickCounterOffset + 2]) << 16);
  }
}

// ---- Blink phases under a presentation pace ----------------------------------------------------

// The walk's clock: the refresh, the pace and the phase estimate all read it.
int64_t WalkClockUs = 0;
int64_t walk_clock() { return WalkClockUs; }

struct PhaseWalkCase {
  const char* what;
  int64_t cost_us;       // what each presentation takes: the pace's spacing follows from it
  int64_t late_us;       // how long the main thread takes to come to a presentation it decided on
  bool page_changes;     // a cell changes at every refresh, as while a program prints
  bool cursor;           // the cursor shows, so the phases do
};

struct PhaseWalk {
  std::vector<int64_t> drawn_us;     // when each phase's first frame was finished, by phase
  std::vector<int64_t> shown_us;     // when each phase first reached the screen, by phase
  std::vector<int32_t> shown;        // the phase of every presentation, in order
  int64_t presentations = 0;
  int32_t refreshes = 0;
};

// A refresh pass every PassUs (sleeps run a little long), the redisplay timer every TickUs.
constexpr int64_t PassUs = 16'600;
constexpr int64_t TickUs = 16'667;
constexpr int64_t WalkRefreshUs = 2 * PassUs;
constexpr int64_t WalkPhaseUs = 8 * WalkRefreshUs;

// Walks `span_us` of the display loop and a main thread that presents as render_window does: at
// each timer pass with a Ready frame it asks the pace, and when the turn has come it takes the
// newest frame `late_us` later. The phase of each frame is read from its pixels (the cursor cell's
// bottom row), so what is counted is what the window would show.
PhaseWalk walk_phases(TestPage& page, const PhaseWalkCase& c, int64_t span_us) {
  display_init();
  Pace = PresentationPace{};
  page.text(8, 2, 16);
  page.image.cursor_visible = c.cursor ? 1 : 0;
  DisplayImage.image.store(&page.image);
  PhaseWalk walk;
  std::map<int64_t, int32_t> phase_of_order;
  int32_t last_parity = -1;
  int32_t loop_phase = 0;
  int64_t next_pass = 0, next_tick = 0, take_at = -1, busy_until = 0;
  for (WalkClockUs = 0; WalkClockUs < span_us;) {
    WalkClockUs = std::min(next_pass, take_at >= 0 ? std::min(take_at, next_tick) : next_tick);
    if (WalkClockUs == next_pass) {
      if (loop_phase == 0 && c.page_changes) page.put(3, 1, uint8_t('A' + walk.refreshes % 26), 0x1E);
      const int64_t before = LatestFrameOrder.load();
      if (loop_phase == 0) ++walk.refreshes;
      EXPECT_TRUE(main_loop_pass(&loop_phase));
      next_pass += PassUs;
      const int64_t order = LatestFrameOrder.load();
      for (const SoftwareFrame& slot : FrameRing) {
        if (order == before || slot.order.load() != order || slot.state.load() != FrameReady) continue;
        const int32_t parity = slot.pixels[14 * slot.width] == DefaultPalette[7] ? 1 : 0;
        if (parity != last_parity) walk.drawn_us.push_back(WalkClockUs);
        last_parity = parity;
        phase_of_order[order] = int32_t(walk.drawn_us.size()) - 1;
      }
    } else if (WalkClockUs == take_at) {
      take_at = -1;
      bool is_new = false;
      const int32_t index = take_frame_for_presentation(&is_new);
      if (index >= 0 && is_new) {
        const int64_t order = FrameRing[index].order.load();
        presentation_reached_screen(WalkClockUs, WalkClockUs + c.cost_us, order);
        busy_until = WalkClockUs + c.cost_us;
        ++walk.presentations;
        const int32_t phase = phase_of_order.at(order);
        if (size_t(phase) == walk.shown_us.size()) walk.shown_us.push_back(WalkClockUs);
        walk.shown.push_back(phase);
      }
    } else {
      next_tick += TickUs;
      bool ready = false;
      for (const SoftwareFrame& slot : FrameRing) ready = ready || slot.state.load() == FrameReady;
      if (take_at < 0 && WalkClockUs >= busy_until && ready && presentation_turn(WalkClockUs, false)) {
        take_at = WalkClockUs + c.late_us;
        if (c.late_us == 0) next_tick -= TickUs;  // taken at once, before the next timer pass
      }
    }
  }
  DisplayImage.image.store(nullptr);
  return walk;
}

// A minute of blink phases with the pace at its floor (5 presentations a second), with the
// cursor showing, and the same with cheap presentations: every phase is shown, in order, each for
// the same time within one refresh, whatever the page does; a late main thread delays phases but
// never drops one; the phases add no presentation the pace would not make. Without a phase on
// show the floor's rate is kept.
TEST_F(DisplayRefresh, EveryBlinkPhaseIsShownInOrderForTheSameTimeUnderThePace) {
  constexpr int64_t Minute = 60'000'000;
  const PhaseWalkCase cases[] = {
      {"unpaced: every frame shown at the next timer pass", 100, 0, true, true},
      {"unpaced, the main thread 40 ms late", 100, 40'000, true, true},
      {"at the floor, the page changing", 5'000, 0, true, true},
      {"at the floor, only the cursor blinking", 5'000, 0, false, true},
      {"at the floor, 16 ms late", 5'000, 16'000, true, true},
      {"at the floor, 40 ms late", 5'000, 40'000, true, true},
      {"at the floor, 40 ms late, only the cursor blinking", 5'000, 40'000, false, true},
      {"at the floor, 100 ms late", 5'000, 100'000, true, true},
      {"at the floor, 200 ms late", 5'000, 200'000, true, true},
      {"at the floor, later than a phase", 5'000, 300'000, true, true},
      {"at the floor, later than two phases", 5'000, 700'000, true, true},
      {"paced at 111 ms, 40 ms late", 1'000, 40'000, true, true},
      {"at the floor, no phase on show", 5'000, 0, true, false},
      {"at the floor, no phase on show, 40 ms late", 5'000, 40'000, true, false},
  };
  const WindowSystem calls = WindowCalls;
  WindowCalls.now_us = walk_clock;
  for (const PhaseWalkCase& c : cases) {
    SCOPED_TRACE(c.what);
    const PhaseWalk walk = walk_phases(page, c, Minute);
    const int64_t interval = pace_interval_us(c.cost_us);
    if (interval > PhaseTimedIntervalUs) {
      EXPECT_LE(walk.presentations, Minute / interval + 1) << "more presentations than the pace allows";
    }
    if (!c.cursor) {
      // Nothing to time by: the pace alone, at the first timer pass of each turn.
      EXPECT_EQ(walk.drawn_us.size(), 1u);
      EXPECT_GE(walk.presentations, Minute / (interval + c.late_us + TickUs) - 1);
      continue;
    }
    // In order, none dropped: the presentations, run by run, show phases n, n + 1, n + 2, ...
    // (phases drawn before the first presentation had no window to be shown in).
    std::vector<int32_t> runs;
    for (int32_t phase : walk.shown)
      if (runs.empty() || runs.back() != phase) runs.push_back(phase);
    size_t in_order = 0;
    while (in_order < runs.size() && runs[in_order] == runs[0] + int32_t(in_order)) ++in_order;
    EXPECT_GT(runs.size(), 2u);
    EXPECT_EQ(in_order, runs.size()) << "run " << in_order << " shows phase "
                                     << (in_order < runs.size() ? runs[in_order] : -1);
    if (runs.size() <= 2 || in_order != runs.size()) continue;
    EXPECT_GE(runs.size() + runs[0] + 1, walk.drawn_us.size()) << "a drawn phase never shown";
    if (c.late_us + TickUs + c.cost_us >= WalkPhaseUs) {
      // Later than a phase: each waits to be shown before the next is drawn, so the blink slows
      // down to the main thread's pace but goes on.
      EXPECT_GE(int64_t(runs.size()), Minute / (c.late_us + WalkPhaseUs));
      continue;
    }
    // Unpaced, a main thread that is always busy with the frame before samples the phases as it
    // always did, at its own pace: in order and none dropped is what holds there.
    if (interval <= PhaseTimedIntervalUs && c.late_us != 0) continue;
    // On time, or paced and less late than a phase: the phases of the refresh count, each shown
    // as soon as the main thread comes to it, each on screen for one phase within one refresh.
    EXPECT_EQ(int64_t(walk.drawn_us.size()), (walk.refreshes - 1) / 8 + 1);
    EXPECT_EQ(runs[0], 0);
    for (size_t k = 0; k < walk.shown_us.size(); ++k) {
      EXPECT_LE(walk.shown_us[k] - walk.drawn_us[k], c.late_us + TickUs) << "phase " << k;
    }
    for (size_t k = 1; k + 2 < walk.shown_us.size(); ++k) {
      EXPECT_NEAR(double(walk.shown_us[k + 1] - walk.shown_us[k]), double(WalkPhaseUs),
                  double(WalkRefreshUs))
          << "phase " << k;
    }
  }
  WindowCalls = calls;
  Pace = PresentationPace{};
}

}  // namespace
