// The frame ring: the three SoftwareFrame slots through which MainLoopThread (the producer,
// display_refresh) hands finished frames to the main thread (the consumer, render_window), and the
// one register of every intended cross-thread access in the system.
//
// Layer 6 of 8 (runtime/display/): includes runtime/input/ and the layers below.
//
// State of one slot (every arrow is a compare-and-swap on `state`, except the producer's own
// release stores out of Writing):
//
//            producer takes (Free preferred, else the oldest Ready)
//     Free ----------------------------------------------------------> Writing
//      ^  ^                                                           |     |
//      |  |  producer gives back (nothing new to draw), release store |     |
//      |  +-----------------------------------------------------------+     |
//      |                                 producer finishes, release store   v
//      |    consumer frees (older than the one shown)       Ready <---------+
//      +------------------------------------------------------ |  ^
//      |                                                       |  | (producer may take the
//      |    consumer frees once a newer frame is Shown         v  |  oldest Ready back to Writing)
//      +---------------------------------------------------- Shown
//                                                 consumer shows the newest Ready
//
// The three slot scans, each a look at every state word followed by one claim that fails
// harmlessly (and is retried) when the other side moved the slot in between:
// - take_frame_for_writing (producer): a Free slot (the highest-numbered) else the oldest Ready.
// - newest_finished_frame (producer): the newest Ready or Shown slot other than its own, whose
//   pixels are the base of an incremental frame. Only the producer writes pixels, so a slot the
//   consumer frees meanwhile still holds them.
// - take_frame_for_presentation (consumer): the newest Ready slot newer than the Shown one becomes
//   Shown; older Ready and Shown slots become Free.
//
// Invariants: at most one slot is Writing (inside display_refresh only); outside render_window at
// most one is Shown; a slot's pixels, size, row orders and order change only while it is Writing;
// orders grow with every frame (NextFrameOrder) and LatestFrameOrder never decreases. Pixels and
// row orders are published by the release that makes a slot Ready and acquired by the
// compare-and-swap that makes it Shown.
//
// ---- Register of intended cross-thread accesses ---------------------------------------------------
// Every access below crosses threads on purpose. "Atomic" entries are std::atomic (or atomic_ref)
// and need nothing from ThreadSanitizer; "plain" entries are real data races that the system
// accepts, and tests/tsan.supp lists exactly those, one suppression each.
//
// | what | written by | read by, how | a torn or stale read costs |
// |---|---|---|---|
// | page cells, cursor fields, palette and geometry of the DisplayImage (screen.h) | program thread | MainLoopThread, plain, in racy_read_page_snapshot | that cell is redrawn at the next refresh (the shadow keeps what was drawn) |
// | palette entries 0..3 of a mode-10 page (display_refresh.cpp) | MainLoopThread, plain, in refresh_indexed_page | program thread, plain | a colour read back from the old blink phase; the program does not draw in mode 10 while a refresh runs |
// | FrameRing state words and orders (here) | both sides | both sides, atomic | nothing: every change of hands is a compare-and-swap |
// | LatestFrameOrder, NextFrameOrder (here) | MainLoopThread | main thread, atomic acquire | nothing |
// | NextPresentationUs (here) | main thread | MainLoopThread, atomic release/acquire (after it, WindowCalls.now_us) | a frame drawn that waits for its turn, or one drawn a refresh later |
// | PhaseFrameOrder, NextPhaseUs (here) | MainLoopThread | main thread, atomic (PhaseFrameOrder after the Ready slot's acquire) | a phase shown one timer pass later, or a turn held for a phase a little longer |
// | ShownFrameOrder (here) | main thread | MainLoopThread, atomic | a phase drawn one refresh later |
// | DisplayImage pointer and slot (screen.h) | program thread | MainLoopThread, atomic acquire | nothing: a page switch hands over a whole pointer |
// | ScreenChangeState, PageChanges (screen.h) | program thread and MainLoopThread | both, atomic | nothing: the handshake fences page replacement |
// | KeyBuffer head and tail bytes in LowMemory (keyboard.h) | main thread (tail), program thread (head) | the other, atomic_ref release/acquire | nothing |
// | KeyHitQueue indices and entries (keyboard.h) | main thread | program thread, atomic | nothing |
// | MousePlacement, DisplayFrameWidth/Height (mouse.h) | main thread / MainLoopThread | program thread, atomic per field | a mouse reading between two placements maps with fields of both for that moment |
// | ForceRefresh, PreviousFrameValid (keyboard.h, display.h) | main thread / MainLoopThread | MainLoopThread, atomic | one refresh more or less |
// | window and full-screen words (window.h) | main thread | MainLoopThread and tests, atomic | nothing |
// | EventFlag, PendingError, PendingFatalError, PauseState, StopRequested, ProgramEnded, CloseRequest, ThreadsFinished, WakeFlag (frame.h, clock.h) | any thread | pollers, atomic relaxed (PendingError's and PendingFatalError's codes with release/acquire) | a poll that sees the flag one pass later |
// | ExitCode (frame.h) | program thread | MainLoopThread's exit path, atomic, after ThreadsFinished's acquire | nothing |
// | record lists made with list_new_locked (record_list.h) | adders under add_mutex | list_get, atomic acquire, no lock | nothing |
#pragma once

#include <atomic>
#include <cstdint>

// ---- Records ------------------------------------------------------------------------------------
enum FrameState : int32_t {
  FrameFree = 1,
  FrameWriting = 2,
  FrameReady = 3,
  FrameShown = 4,
};

struct SoftwareFrame {
  std::atomic<int32_t> state;   // a FrameState; claimed only by compare-and-swap
  std::atomic<int64_t> order;   // written by the producer while Writing; read by the renderer
  uint32_t* pixels;             // width x height values 0xAARRGGBB, rows top to bottom
  int32_t width;
  int32_t height;
  int32_t capacity;             // bytes allocated for pixels; only ever grows
  // Per pixel row, the order of the frame in which that row last changed. Frames are built one
  // from the other (or drawn whole), so a row whose entry is not above order T equals that row of
  // frame T, if T is this frame or older: the renderer uploads only the rows newer than what its
  // texture holds. Null means every row is new.
  int64_t* row_orders;
  int32_t row_capacity;         // entries allocated for row_orders; only ever grows
};

constexpr int32_t FrameSlotCount = 3;

extern SoftwareFrame FrameRing[FrameSlotCount];
extern std::atomic<int64_t> NextFrameOrder;      // starts at 1
extern std::atomic<int64_t> LatestFrameOrder;    // starts at 0; the renderer's clock
// When the renderer's pace (renderer.h) next lets a presentation start, on WindowCalls.now_us
// (window.h); 0 (the start) when it may start at any time. The renderer sets it after each
// presentation that reached the screen. The refresh draws no frame more than one refresh period
// before that time: a newer frame would replace it before its turn came.
extern std::atomic<int64_t> NextPresentationUs;
// The blink and cursor phases under a pace (renderer.h): the refresh marks the first frame of each
// phase it draws where a phase shows (PhaseFrameOrder, its order; 0 none) and says when it expects
// to draw the next one (NextPhaseUs, on WindowCalls.now_us; 0 while no phase shows). The renderer
// presents a phase's first frame as soon as it is Ready and holds a turn that would come shortly
// before the next phase for that phase, so every phase starts on screen at its own refresh. It
// publishes the order of each frame that reached the screen (ShownFrameOrder); the refresh draws
// no newer phase while the last one has not been shown, so a late main thread delays a phase but
// never loses one to a newer frame.
extern std::atomic<int64_t> PhaseFrameOrder;
extern std::atomic<int64_t> NextPhaseUs;
extern std::atomic<int64_t> ShownFrameOrder;

// ---- Operations ---------------------------------------------------------------------------------
// Every slot Free with no pixels, the orders back to their start (start-up, tests).
void frame_ring_init();

// The producer's slot choice: the oldest Ready slot unless a Free one exists (highest-numbered
// Free wins), moved to Writing by compare-and-swap. -1 when no slot can be taken.
int32_t take_frame_for_writing();

// The newest slot whose pixels are a finished frame (Ready or Shown) other than `except`, -1 if
// none. Producer only.
int32_t newest_finished_frame(int32_t except);

// The renderer's slot choice (steps 2-4 of render_window, no GL): the newest Ready slot newer than
// the Shown one becomes Shown and older Ready/Shown slots become Free. Returns the slot to present
// (-1 when none) and whether it is newly shown.
int32_t take_frame_for_presentation(bool* is_new);

// The consumer's look for a phase: whether a Ready slot holds the first frame of a phase not shown
// yet, or a newer one (which shows the same phase).
bool phase_frame_waiting();
