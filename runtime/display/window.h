// Window: the program's one freeglut window. Its title, the timer that paces presentation at 60 a
// second while something waits to be presented (and sleeps while nothing does), the reshape callback, the snap-back to the frame's size, the Alt+Enter full-screen steps
// and the close hook (the close button asks the process to end; the window itself stays open).
//
// Layer 6 of 8 (runtime/display/): includes runtime/input/ and the layers below.
//
// Threads:
// - set_window_title runs on the program thread. It never calls freeglut or Xlib: it stores the
//   title under WindowTitleLock and raises TitleChanged; the main thread applies it
//   (apply_window_title, from the event loop) because freeglut and its Display belong to the main
//   thread alone.
// - Everything else runs on the main thread inside the event loop. FullScreenRequest is also
//   written by step_full_screen, which the keyboard calls on the main thread, so the full-screen
//   words are atomics only because tests and MainLoopThread may read them.
// - close_hook and repaint_hook may run inside Xlib's event conversion (display lock held): they
//   only set flags.
//
// Invariants:
// - FullScreenMode is 0 (window), 1 (full screen, stretched) or 2 (full screen, aspect kept);
//   FullScreenRequest is -1 (none) or 0..2 and differs from FullScreenMode when set.
// - Every size the window asks of the window system (snap-back, entering and leaving full screen)
//   sets ResizePending, and only the window system's answer to that very request clears it: a
//   report of the window's geometry newer than the request, whatever size it holds (or, when none
//   comes, ResizeWaitMs). While it is set nothing else is asked and no full-screen request is
//   applied, so a request never overtakes one the window system has not answered yet (a reshape
//   that answers an older request does not count).
// - In a window the frame is never smoothed, whatever FullScreenSmooth holds.
// - The window never asks for more than the screen: on a screen smaller than the frame its size is
//   window_size_for's, the largest of the frame's aspect that the screen holds with the manager's
//   frame around it, and the renderer shows the whole frame scaled down in it (a window of the
//   frame's size would put its last rows, the final prompt among them, off the screen). On a
//   screen that holds the frame the manager's frame is not allowed for: its border may pass the
//   screen's edge by a pixel or two rather than the picture losing its 1:1 scale.
//
// When a manager refuses the size asked (a tiling manager answers with the size it gave the
// window, a maximised window keeps its size), that size is the manager's decision: the window
// keeps it, the frame is drawn into it by the placement rules (1:1 at its top-left corner, black
// around it, in a window at least the frame's size; scaled down whole, its aspect kept, between
// black bars, in a window smaller on either side), and the same size is not asked again until something changes: the window's size
// (the user or the manager resized it), the frame's size, the full-screen state or the manager
// (one ended, or another took its place). So at most one request follows each change, however
// many frames are shown, and a manager that answers each request with yet another size gets one
// request per answer. Managers that grant the size keep the snap-back: one request, granted. An
// answer that comes while a pointer button is down is no decision (the manager may be in the
// middle of the user's drag of the border, when it keeps the size the drag gives): the size is
// asked once more when the buttons are up. No answer at all within ResizeWaitMs is no decision
// either (a manager in a drag may drop the request): the size is asked once more, and a second
// silence stands. A manager that ignores the request to leave the maximised state altogether (the
// state and the size stay untouched) gets the window anew: withdrawn and mapped again at the
// frame's size, once until a size is granted again.
//
// Full screen: a manager that lists _NET_WM_STATE_FULLSCREEN is asked for that state. Without one
// (no manager, or one that does not do it) the window itself covers the screen: its inside is put
// at 0,0 with the screen's size, a manager's frame around it allowed for, and raised; leaving
// puts the inside back at the very position and frame size it had. Leaving the manager's state,
// a window the manager put back elsewhere than it was is asked to go back there, once the manager
// has answered (a manager that ignores the positions clients ask keeps it where it put it).
// - A change of the window's size is owed three presentations: a software GL drawable may still
//   have its former size for the first two frames drawn after the change (seen with a window that
//   a tiling manager made lower right after it was mapped: both frames went into a buffer of the
//   old height, shifted down in the window), and those frames would be lost.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

struct StringDescriptor;

// ---- Window globals -----------------------------------------------------------------------------
extern char* WindowTitle;                     // heap copy with a zero byte, or nullptr; under WindowTitleLock
extern std::mutex WindowTitleLock;            // guards WindowTitle (program thread writes, main thread reads)
extern std::atomic<uint32_t> TitleChanged;    // a new title waits for the main thread
extern std::atomic<int32_t> WindowWidth;      // client size last reported to window_reshaped
extern std::atomic<int32_t> WindowHeight;
extern std::atomic<uint32_t> ResizePending;   // a size was asked of the window system, not confirmed yet
extern int64_t ResizeAskedMs;                  // when ResizePending was last set (WindowCalls.now_ms)
extern std::atomic<uint32_t> WindowReshaped;  // presentations still owed to a size change (0..3)
extern std::atomic<uint32_t> RepaintRequested;// the window system wants the picture again
extern std::atomic<uint32_t> WindowCreated;   // start-up made the window; titles may be applied
// The window's modes, in the order Alt+Enter steps through them.
enum FullScreenKind : int32_t {
  FullScreenNone = -1,      // FullScreenRequest only: no request pending
  FullScreenOff = 0,        // a window of the frame's size
  FullScreenStretched = 1,  // full screen, the frame stretched to it
  FullScreenAspect = 2,     // full screen, the frame's aspect kept, black bars around it
};
extern std::atomic<int32_t> FullScreenMode;   // a FullScreenKind (not None)
extern std::atomic<int32_t> FullScreenRequest;// FullScreenNone or the mode to apply at the next presentation
extern std::atomic<int32_t> FullScreenSmooth; // linear filtering while in full screen
extern std::atomic<int64_t> WindowTimerDueMs; // when the redisplay timer fires next (now_milliseconds), 0 not armed
extern int32_t WindowedX;                     // the window's inside on the screen before full screen
extern int32_t WindowedY;

// The redisplay timer's rate. Its pass posts the redisplay and arms the next one, without sleeping:
// a sleep there only held back the window's events and cost the main thread another wake-up.
constexpr int32_t DisplayRate = 60;
// The main thread sleeps until the redisplay timer is due (or an X event arrives), never longer.
constexpr int32_t MainThreadMaxWaitMs = 16;
// With the timer asleep it waits for an X event or a wake (a finished frame, a title) that long
// at most: the bound only limits what a wake nobody gave would cost.
constexpr int32_t MainThreadIdleWaitMs = 500;
constexpr const char* DefaultWindowTitle = "Untitled";
// Longest wait of a full-screen request for the window system to confirm a size asked of it.
constexpr int64_t ResizeWaitMs = 500;

// The window-system calls this file makes. Tests replace them to watch the sizing steps without a
// window; window_init puts the freeglut ones back.
struct WindowSystem {
  void (*post_redisplay)();
  void (*reshape_window)(int32_t width, int32_t height);
  void (*leave_maximised)();                 // a manager ignores sizes asked of a maximised window
  // The window's inside at x,y of the screen with that size, a manager's frame allowed for.
  void (*place_window)(int32_t x, int32_t y, int32_t width, int32_t height, bool raise);
  bool (*settle_placement)();                // once answered: corrects a misplacement once
  void (*set_full_screen_state)(bool on);    // the manager's full-screen state
  // After the request to leave the maximised state was answered: the manager ignored it.
  bool (*maximised_state_kept)();
  // Withdrawn and mapped again at that size, for a manager that keeps it maximised otherwise.
  void (*remanage_window)(int32_t width, int32_t height);
  void (*set_title)(const char* title);
  bool (*has_window_manager)();
  bool (*manager_does_full_screen)();
  uint32_t (*manager_changes)();             // moves on when the manager ends or is replaced
  bool (*request_answered)();                // the last size request has had its answer
  void (*window_position)(int32_t* x, int32_t* y);  // the inside's top-left on the screen
  void (*screen_size)(int32_t* width, int32_t* height);
  void (*frame_decoration)(int32_t* width, int32_t* height);  // the manager's frame beyond the inside
  bool (*pointer_held)();                    // a button is down: a drag may be going on
  void (*sleep_ms)(uint32_t ms);
  void (*rearm_timer)(uint32_t delay_ms);
  int64_t (*now_ms)();
  int64_t (*now_us)();                       // the presentation pace's clock (renderer.h)
};
extern WindowSystem WindowCalls;

// ---- Window operations --------------------------------------------------------------------------
void window_init();                              // start-up state; freeglut window calls
// Start-up: glutInit, with freeglut's own look at the window manager survived when the manager it
// reads about has ended (an X error caught there is not the end of the process).
void init_window_library(int* argc, char** argv);
void set_window_title(StringDescriptor* title);  // program thread
void set_window_title_bytes(const char* text, size_t length);  // the same from plain bytes
// Start-up, once the program thread runs: waits, limit_ms at most, for the program's first title,
// so that the window is mapped with it (a manager's rules match the name at the map) rather than
// with the default one renamed a moment later.
void wait_for_first_title(uint32_t limit_ms);
const char* take_window_title_for_creation();    // start-up: the title to create the window with
void apply_window_title();                       // main thread: hands a new title to the window
void window_timer(int value);                    // the redisplay timer's pass
void arm_window_timer(uint32_t delay_ms);        // main thread: (re)arms window_timer
bool run_due_window_timer();                     // main thread: window_timer once it is due
void keep_window_timer();                        // main thread: arms it when a presentation waits
int32_t main_thread_wait_ms();                   // how long the main thread may sleep for events
void window_reshaped(int width, int height);     // freeglut reshape callback
void step_full_screen();                         // Alt+Enter (keyboard, main thread)
void close_hook();                               // the close message: ask the process to end
void repaint_hook();                             // exposed or mapped: redraw the shown picture
// render_window's sizing step with the frame it is about to show (fw x fh pixels): snap back to the
// frame's size (window_size_for on the screen), then apply a pending full-screen request.
void size_window_to_frame(int32_t fw, int32_t fh);

// The size the window asks for a frame of fw x fh on a screen of sw x sh: the frame's own size
// when the screen holds it, else the largest size of the frame's aspect that it holds (at least
// 1 x 1). A screen of unknown size (0 on a side) holds any.
struct WindowSize {
  int32_t width, height;
};
WindowSize window_size_for(int32_t fw, int32_t fh, int32_t sw, int32_t sh);
