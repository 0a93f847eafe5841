// Display refresh and main loop: from page cells to finished frames, on MainLoopThread.
//
// Layer 6 of 8 (runtime/display/): includes runtime/input/ and the layers below.
//
// The road of a cell: the program thread writes TextCells into the DisplayImage and never draws.
// MainLoopThread (display_loop.cpp) wakes about every 16 ms; on every second pass display_refresh
// (display_refresh.cpp) compares the page with CellShadow, copies the newest finished frame into a
// free SoftwareFrame of the FrameRing (frame_ring.h), redraws only the cells that changed (or
// blinked, or carry the cursor) from the glyph tables and the palette, stamps the pixel rows it
// redrew with the frame's order, and marks the slot Ready.
// The other passes mirror the lock keys; every pass moves BiosTickCount. On the main thread the
// renderer (renderer.h) presents the newest Ready slot. The main loop also runs the exit path that
// ends the process.
//
// Threads and ownership:
// - MainLoopThread owns RefreshCount, the shadows, the Last* phases and cursor position, and every
//   slot it holds in state Writing (its pixels, width, height, capacity). Tests call
//   display_refresh and main_loop_pass on their own thread instead.
// - The FrameRing (frame_ring.h, with its state diagram) passes frames to the main thread;
//   frame_ring.h also holds the register of every intended cross-thread access in the system.
// - The page cells are read by display_refresh while the program thread writes them: an intended
//   race, confined to racy_read_page_snapshot() in display_refresh.cpp, which copies the page into
//   a private snapshot that everything after it works on.
//
// Invariants:
// - At most one slot is Writing, and only inside display_refresh.
// - Slot buffers only grow; shadows are reallocated only when the page's size changes. A refresh
//   that finds nothing changed draws no pixel and allocates nothing.
// - The shadows hold exactly what was drawn, so a cell torn by a concurrent write is redrawn at the
//   next refresh.
// - Every completed frame is either drawn whole or built on the last completed one, so a slot's row
//   orders say, for any older completed frame, which rows differ from it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// ================================================================================================
// Display refresh (MainLoopThread)
// ================================================================================================

// Start-up values and every display_refresh global. Only display_refresh writes them unless noted.
extern int32_t RefreshCount;                     // bit 3 = blink and cursor phase
extern std::atomic<uint32_t> PreviousFrameValid; // the newest frame may be the base of the next
extern uint32_t SeenPageChanges;                 // PageChanges as this refresh last saw it
extern uint8_t* CellShadow;                      // the cells as last drawn
extern size_t CellShadowLength;                  // 1 at start so the first text frame reallocates
extern uint8_t* PixelShadow;                     // indexed pixels as last drawn
extern size_t PixelShadowLength;
extern uint32_t PaletteShadow[256];              // the colours actually used when drawing
extern int32_t LastBlinkPhase;
extern int32_t LastCursorPhase;
extern bool LastCursorMayShow;   // a finished frame may still hold cursor pixels
extern int32_t LastCursorColumn;                 // 0-based; -1 at start
extern int32_t LastCursorRow;
extern const uint32_t MonoBlinkTable[2][9];      // mode 10's two blink phases
// What the last display_refresh found, for MainLoopThread's choice of sleep: the text page exactly
// as last drawn (nothing to draw), and whether the blink phase changes what it shows (something
// blinks, or a cursor is or was drawn). Anything else (a graphics page, a frame held for the pace,
// a screen change) leaves RefreshFoundNothing false.
extern bool RefreshFoundNothing;
extern bool RefreshShowsPhases;

// The main loop ends the process through this; tests replace it to observe the exit path.
using DisplayExitFunction = void (*)(int32_t code);
extern DisplayExitFunction DisplayExitHook;      // std::exit by default

// Resets every global above to its start-up value (buffers are released). Start-up step 1.
void display_init();

// Renders the DisplayImage into a FrameRing slot. Called only by MainLoopThread (and by tests). It
// draws nothing while the renderer's next turn (NextPresentationUs, frame_ring.h) is more than
// RefreshHorizonUs away: the next refresh comes before it. A refresh whose blink phase differs from
// the last frame's, on a page where a phase shows, draws whatever the turn: the renderer presents
// a phase's first frame at once. While a renderer presents, the phase moves on only once the last
// phase's first frame reached the screen (ShownFrameOrder), and each refresh says when it expects
// the next phase (NextPhaseUs).
void display_refresh();
// A refresh comes every second pass of the loop, about every 33 ms (one sleep of 16 ms a pass); the
// horizon leaves room for a late pass.
constexpr int64_t RefreshHorizonUs = 40'000;
// A refresh's period as the phase estimate counts it: two passes of exact sleeps. Real passes run a
// little longer, so an estimate is early by at most that drift over the refreshes it looks ahead.
constexpr int64_t RefreshPeriodUs = 2 * 16'000;
// How many refreshes after the one that counts `refresh_count` and drew `drawn_phase` the next
// phase is drawn: at the next count whose bit 3 differs, or at the very next refresh for a phase
// held back.
int64_t refreshes_to_next_phase(int32_t refresh_count, int32_t drawn_phase);

// The paced loop: refresh every second pass, lock-key mirroring on the others, BiosTickCount,
// and the exit path. Never returns (it ends the process through DisplayExitHook).
//
// While the picture stands still (the last refresh found nothing to draw, the lock keys come as
// reports, no screen change or end is asked) it does not wake every pass: it sleeps until the pass
// that flips the blink phase when the phase shows, DisplayIdleMaxMs at most, or until a wake
// (wake_display_thread: a key, a screen change, a close, the program's end). The passes it slept
// through are counted as if they had run, so the blink phases keep their times.
void MainLoopThread();
constexpr int64_t DisplayPassMs = 16;
// The longest sleep of a standing picture: a change the program makes without a key (no wake)
// is drawn at most that late.
constexpr int64_t DisplayIdleMaxMs = 100;
// The passes a sleep of slept_ms stood for, after the last pass ran: refresh_phase and
// RefreshCount move as those passes would have moved them (without their work), the pass about to
// run being the last of them. What is left over a whole pass waits in *carry_ms for the next sleep.
void count_slept_passes(int64_t slept_ms, int32_t* refresh_phase, int64_t* carry_ms);
// How long the loop may sleep after a pass while the picture stands still: until the pass that
// flips the blink phase when the phase shows (RefreshShowsPhases), DisplayIdleMaxMs at most, and
// always to a refresh's pass, so the pass after the sleep looks at the page.
int64_t idle_sleep_ms(int32_t refresh_phase);

// One pass of the loop, without its sleeps; returns false once the exit path ran. Exposed so tests
// can drive the loop deterministically.
bool main_loop_pass(int32_t* refresh_phase);

// The exit path: StopRequested + EventFlag, wait for ThreadsFinished == 3, DisplayExitHook(ExitCode).
void display_exit_path();

// BiosTickCount: three bytes at LowMemory[TickCounterOffset], little-endian.
void update_bios_tick_count();
uint32_t bios_tick_count();

// Which pixel rows of a cell of height `cell_height` the cursor shape (start, stop) paints:
// fills rows[0..cell_height-1] with 0/1. Exposed for tests and for anything that draws a cursor.
void cursor_rows(uint8_t start, uint8_t stop, int32_t cell_height, uint8_t* rows);

// Draws one text cell into a frame of `frame_width` pixels per row; the cursor is painted when
// `with_cursor` is set. blink_phase is B (1 hides blinking characters).
void draw_text_cell(uint32_t* frame, int32_t frame_width, int32_t column, int32_t row, int32_t font,
                    uint8_t character, uint8_t attribute, int32_t blink_phase, bool with_cursor,
                    uint8_t cursor_start, uint8_t cursor_stop);
