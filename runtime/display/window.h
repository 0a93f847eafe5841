// Window: the program's one freeglut window. Its title, the timer that paces presentation at 60 a
// second, the reshape callback, the snap-back to the frame's size, the Alt+Enter full-screen steps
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
// - While ResizePending is set no full-screen request is applied, so requests never overtake a
//   size change the window system has not confirmed yet; but never for longer than ResizeWaitMs,
//   since a window system may leave a size request unanswered (then the request goes ahead).
// - In a window the frame is never smoothed, whatever FullScreenSmooth holds.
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
extern std::atomic<uint32_t> WindowReshaped;  // forces the next presentation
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
extern std::atomic<int64_t> WindowTimerDueMs; // when the redisplay timer fires next (now_milliseconds), 0 unknown
extern int32_t WindowedX;                     // window position before full screen (no window manager)
extern int32_t WindowedY;

// The presentation rate and the main-thread sleep inside window_timer.
constexpr int32_t DisplayRate = 60;
constexpr int32_t TimerSleepMs = 4;
// The main thread sleeps until the redisplay timer is due (or an X event arrives), never longer.
constexpr int32_t MainThreadMaxWaitMs = 16;
constexpr const char* DefaultWindowTitle = "Untitled";
// Longest wait of a full-screen request for the window system to confirm a size asked of it.
constexpr int64_t ResizeWaitMs = 500;

// The window-system calls this file makes. Tests replace them to watch the sizing steps without a
// window; window_init puts the freeglut ones back.
struct WindowSystem {
  void (*post_redisplay)();
  void (*reshape_window)(int32_t width, int32_t height);
  void (*leave_maximised)();                 // a manager ignores sizes asked of a maximised window
  void (*position_window)(int32_t x, int32_t y);
  void (*full_screen)();
  void (*set_title)(const char* title);
  bool (*has_window_manager)();              // full screen without a manager needs the 0,0 fix
  void (*window_position)(int32_t* x, int32_t* y);
  void (*sleep_ms)(uint32_t ms);
  void (*rearm_timer)(uint32_t delay_ms);
  int64_t (*now_ms)();
};
extern WindowSystem WindowCalls;

// ---- Window operations --------------------------------------------------------------------------
void window_init();                              // start-up state; freeglut window calls
void set_window_title(StringDescriptor* title);  // program thread
void set_window_title_bytes(const char* text, size_t length);  // the same from plain bytes
const char* take_window_title_for_creation();    // start-up: the title to create the window with
void apply_window_title();                       // main thread: hands a new title to the window
void window_timer(int value);                    // freeglut timer callback
void arm_window_timer(uint32_t delay_ms);        // main thread: (re)arms window_timer
int32_t main_thread_wait_ms();                   // how long the main thread may sleep for events
void window_reshaped(int width, int height);     // freeglut reshape callback
void step_full_screen();                         // Alt+Enter (keyboard, main thread)
void close_hook();                               // the close message: ask the process to end
void repaint_hook();                             // exposed or mapped: redraw the shown picture
// render_window's sizing step with the frame it is about to show (fw x fh pixels): snap back to the
// frame's size, then apply a pending full-screen request.
void size_window_to_frame(int32_t fw, int32_t fh);
