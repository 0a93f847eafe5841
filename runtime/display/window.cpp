// Window behaviour on the main thread, and the title hand-off from the program thread.
//
// The window returns to the size of the frame it shows unless a manager decides otherwise; full
// screen is the only other shape (window.h says how each case goes). The size and full-screen
// requests go to the platform layer rather than through freeglut: freeglut defers them, so their
// answers could not be told from those of earlier requests, and it learns only once, at start,
// whether a manager does full screen.
#include "runtime/display/window.h"

#include <GL/freeglut.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/os.h"
#include "platform/x11.h"
#include "runtime/display/renderer.h"
#include "runtime/frame/frame.h"
#include "runtime/input/keyboard.h"
#include "runtime/services/clock.h"
#include "runtime/services/strings.h"

// ---- Window globals -----------------------------------------------------------------------------
char* WindowTitle = nullptr;
std::mutex WindowTitleLock;
std::atomic<uint32_t> TitleChanged{0};
std::atomic<int32_t> WindowWidth{640};
std::atomic<int32_t> WindowHeight{400};
std::atomic<uint32_t> ResizePending{1};
int64_t ResizeAskedMs = 0;
std::atomic<uint32_t> WindowReshaped{0};
std::atomic<uint32_t> RepaintRequested{0};
std::atomic<uint32_t> WindowCreated{0};
std::atomic<int32_t> FullScreenMode{FullScreenOff};
std::atomic<int32_t> FullScreenRequest{FullScreenNone};
std::atomic<int32_t> FullScreenSmooth{0};
std::atomic<int64_t> WindowTimerDueMs{0};
int32_t WindowedX = 0;
int32_t WindowedY = 0;

namespace {

void glut_post_redisplay() { glutPostRedisplay(); }
void glut_set_title(const char* t) {
  glutSetWindowTitle(t);
  x11_set_net_wm_name(t);
}
void glut_rearm(uint32_t delay_ms) { arm_window_timer(delay_ms); }

// What the window last asked in a window, and the size it had then: while neither the window's
// size, nor the frame's, nor the manager changed since, the manager's answer stands.
int32_t AskedFromWidth = 0, AskedFromHeight = 0;
int32_t AskedForWidth = 0, AskedForHeight = 0;
uint32_t AskedUnderManager = 0;
// Reshapes reported so far, and how many there were when the window last asked: a size that comes
// back after the answer (granted, then the user's drag ends at its own size) is a change as well.
uint32_t ReshapeCount = 0, AskedAtReshape = 0;
// The last request was answered while a button was down, or not at all: ask again (once the
// buttons are up).
bool AskAfterRelease = false;
bool SilenceSeen = false;  // the request before went unanswered too
// Leaving full screen asked for the frame's size already: whatever size answers it is the
// manager's decision, not a change to ask about once more.
bool AdoptAnswer = false;
// How full screen was entered: through the manager's state, or by covering the screen.
bool FullScreenByManager = false;
uint32_t FullScreenUnderManager = 0;
// The last snap-back asked the manager to leave the maximised state: its answer tells whether it
// did.
bool LeaveMaximisedAsked = false;
// The window was withdrawn and mapped again to leave a maximised state the manager kept. Once is
// enough until a size is granted again: a manager that maximises every window it takes on would
// otherwise have it withdrawn over and over.
bool RemanageTried = false;
// Full screen was left through the manager's state: once the manager has answered, a window it
// put back elsewhere than where it was is asked to go there.
bool ReturnToWindowed = false;

// freeglut's error report while glutInit looks at the manager: an X error caught by the trap made
// it fail its read of the manager's check window, which only means there is no manager to use.
// Anything else ends the process as freeglut itself would.
XErrorTrap* InitTrap = nullptr;
void window_library_error(const char* format, va_list arguments) {
  if (InitTrap != nullptr && InitTrap->error_code != 0) return;
  // Initialisation runs inside the GL probe, which may have silenced standard error.
  x11_restore_standard_error();
  // Its connection failing for want of a descriptor is said in the program's own line.
  char reason[256];
  if (InitTrap != nullptr && out_of_descriptors(reason, sizeof reason)) {
    std::fprintf(stderr, "quorvane: %s\n", reason);
    end_process(1);
  }
  std::fprintf(stderr, "freeglut: ");
  std::vfprintf(stderr, format, arguments);
  std::fprintf(stderr, "\n");
  end_process(1);
}

// The main thread's own copy of the title it last handed to the window; it outlives the program
// thread's next replacement of WindowTitle.
char* AppliedTitle = nullptr;

// The manager's frame around the window as last measured (several round trips): again after each
// reshape, and at least once a second, as a manager may frame the window without resizing it.
constexpr int64_t DecorationMeasureMs = 1000;
int32_t DecorationWidth = 0, DecorationHeight = 0;
uint32_t DecorationAtReshape = 0;
bool DecorationMeasured = false;
int64_t DecorationMeasuredMs = 0;

}  // namespace

WindowSystem WindowCalls;

void window_init() {
  {
    std::lock_guard<std::mutex> guard(WindowTitleLock);
    std::free(WindowTitle);
    WindowTitle = nullptr;
  }
  std::free(AppliedTitle);
  AppliedTitle = nullptr;
  DecorationMeasured = false;
  TitleChanged.store(0);
  WindowWidth.store(640);
  WindowHeight.store(400);
  ResizePending.store(1);
  WindowReshaped.store(0);
  RepaintRequested.store(0);
  FullScreenMode.store(FullScreenOff);
  FullScreenRequest.store(FullScreenNone);
  FullScreenSmooth.store(0);
  WindowTimerDueMs.store(0);
  WindowedX = 0;
  WindowedY = 0;
  AskedFromWidth = AskedFromHeight = AskedForWidth = AskedForHeight = 0;
  AskedUnderManager = 0;
  AdoptAnswer = false;
  AskAfterRelease = false;
  SilenceSeen = false;
  FullScreenByManager = false;
  FullScreenUnderManager = 0;
  LeaveMaximisedAsked = false;
  RemanageTried = false;
  ReturnToWindowed = false;
  WindowCalls = WindowSystem{glut_post_redisplay,
                             x11_resize_window,
                             x11_leave_maximised,
                             x11_place_window,
                             x11_settle_placement,
                             x11_set_full_screen_state,
                             x11_maximised_state_kept,
                             x11_remanage_window,
                             glut_set_title,
                             x11_window_manager_present,
                             x11_manager_does_full_screen,
                             x11_manager_changes,
                             x11_request_answered,
                             x11_window_origin,
                             x11_screen_size,
                             x11_frame_decoration,
                             x11_pointer_held,
                             sleep_ms,
                             glut_rearm,
                             now_milliseconds,
                             now_microseconds};
  ResizeAskedMs = WindowCalls.now_ms();  // the window's creation is the first size asked
  // The lower layers' calls into the window.
  X11EventCalls.close_request = close_hook;
  X11EventCalls.repaint_request = repaint_hook;
  FullScreenStepHook = step_full_screen;
}

void init_window_library(int* argc, char** argv) {
  XErrorTrap trap;
  x11_trap_begin(&trap, nullptr);
  InitTrap = &trap;
  glutInitErrorFunc(window_library_error);
  glutInit(argc, argv);
  InitTrap = nullptr;
  x11_trap_end(&trap);
}

void set_window_title_bytes(const char* text, size_t length) {
  if (PendingError.load(std::memory_order_relaxed) != 0) return;
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy == nullptr) return;  // keep the old title rather than lose the window's name
  if (length != 0) std::memcpy(copy, text, length);
  copy[length] = 0;
  char* previous;
  {
    std::lock_guard<std::mutex> guard(WindowTitleLock);
    previous = WindowTitle;
    WindowTitle = copy;
  }
  std::free(previous);
  // The main thread applies it once the window exists; before that, creation takes it.
  TitleChanged.store(1, std::memory_order_release);
  x11_wake_main_thread();  // its redisplay timer may be asleep
}

void set_window_title(StringDescriptor* title) {
  if (PendingError.load(std::memory_order_relaxed) != 0) return;
  // A temporary title is left to the statement's release_temporaries, like every consumed temporary.
  if (title == nullptr || title->length <= 0 || title->data == nullptr) {
    set_window_title_bytes("", 0);
    return;
  }
  set_window_title_bytes(reinterpret_cast<const char*>(title->data), static_cast<size_t>(title->length));
}

void wait_for_first_title(uint32_t limit_ms) {
  const int64_t start = now_milliseconds();
  while (TitleChanged.load(std::memory_order_acquire) == 0) {
    const int64_t waited = now_milliseconds() - start;
    if (waited >= limit_ms) return;
    // set_window_title_bytes wakes the main thread.
    wait_for_main_thread_wake(static_cast<uint32_t>(limit_ms - waited));
  }
}

const char* take_window_title_for_creation() {
  std::lock_guard<std::mutex> guard(WindowTitleLock);
  std::free(AppliedTitle);
  AppliedTitle = strdup(WindowTitle != nullptr ? WindowTitle : DefaultWindowTitle);
  TitleChanged.store(0, std::memory_order_relaxed);
  return AppliedTitle != nullptr ? AppliedTitle : DefaultWindowTitle;
}

void apply_window_title() {
  if (TitleChanged.load(std::memory_order_acquire) == 0) return;
  if (WindowCreated.load(std::memory_order_acquire) == 0) return;
  char* copy;
  {
    std::lock_guard<std::mutex> guard(WindowTitleLock);
    TitleChanged.store(0, std::memory_order_relaxed);
    if (WindowTitle == nullptr) return;
    copy = strdup(WindowTitle);
  }
  if (copy == nullptr) return;
  std::free(AppliedTitle);
  AppliedTitle = copy;
  WindowCalls.set_title(AppliedTitle);
}

void window_timer(int) {
  apply_window_title();
  // The redisplay posted here runs after this pass, so what it is to present still waits now:
  // the pass after it finds nothing and lets the timer sleep (keep_window_timer wakes it).
  const bool waiting = presentation_waiting();
  WindowCalls.post_redisplay();
  constexpr int32_t period_ms = 1000 / DisplayRate;
  if (waiting) WindowCalls.rearm_timer(period_ms);
}

void keep_window_timer() {
  if (WindowTimerDueMs.load(std::memory_order_relaxed) == 0 && presentation_waiting())
    WindowCalls.rearm_timer(0);
}

// The window library's timers run on the wall clock: a step back froze the window until the wall
// clock caught up again (for ever, when it stepped to before the library's start), and a step
// forward fired them early. This one runs on the monotonic clock, like everything else that paces.
void arm_window_timer(uint32_t delay_ms) {
  WindowTimerDueMs.store(now_milliseconds() + delay_ms, std::memory_order_relaxed);
}

bool run_due_window_timer() {
  const int64_t due = WindowTimerDueMs.load(std::memory_order_relaxed);
  if (due == 0 || now_milliseconds() < due) return false;
  WindowTimerDueMs.store(0, std::memory_order_relaxed);
  window_timer(0);
  return true;
}

int32_t main_thread_wait_ms() {
  const int64_t due = WindowTimerDueMs.load(std::memory_order_relaxed);
  if (due == 0) return MainThreadIdleWaitMs;
  const int64_t left = due - now_milliseconds();
  return static_cast<int32_t>(std::clamp<int64_t>(left, 0, MainThreadMaxWaitMs));
}

void window_reshaped(int width, int height) {
  ++ReshapeCount;
  WindowWidth.store(width, std::memory_order_relaxed);
  WindowHeight.store(height, std::memory_order_relaxed);
  WindowReshaped.store(3, std::memory_order_relaxed);
  set_projection_mode(ProjectionNone);
}

static void mark_asked() {
  ResizePending.store(1, std::memory_order_relaxed);
  ResizeAskedMs = WindowCalls.now_ms();
}

// A full-screen change is a change: the next difference from the frame's size is asked once more.
static void forget_asked() { AskedFromWidth = AskedFromHeight = AskedForWidth = AskedForHeight = 0; }

static void enter_full_screen() {
  WindowCalls.window_position(&WindowedX, &WindowedY);
  FullScreenByManager = WindowCalls.has_window_manager() && WindowCalls.manager_does_full_screen();
  FullScreenUnderManager = WindowCalls.manager_changes();
  if (FullScreenByManager) {
    WindowCalls.set_full_screen_state(true);
  } else {
    int32_t width = 0, height = 0;
    WindowCalls.screen_size(&width, &height);
    WindowCalls.place_window(0, 0, width, height, true);
  }
  mark_asked();
}

static void leave_full_screen(int32_t fw, int32_t fh) {
  // The manager that made it full screen takes the state back; when that manager is gone (or
  // another took its place) the window was left where it was and goes back by itself.
  if (FullScreenByManager && WindowCalls.has_window_manager() &&
      WindowCalls.manager_changes() == FullScreenUnderManager) {
    WindowCalls.set_full_screen_state(false);
    WindowCalls.reshape_window(fw, fh);
    ReturnToWindowed = true;
  } else {
    WindowCalls.place_window(WindowedX, WindowedY, fw, fh, false);
  }
  mark_asked();
  WindowCalls.post_redisplay();
}

WindowSize window_size_for(int32_t fw, int32_t fh, int32_t sw, int32_t sh) {
  if (sw <= 0 || sh <= 0 || (fw <= sw && fh <= sh)) return WindowSize{fw, fh};
  // The side that limits decides; the other follows the frame's aspect, rounded down so that it
  // still fits.
  if (int64_t{fw} * sh > int64_t{fh} * sw)
    return WindowSize{sw, std::max<int32_t>(1, static_cast<int32_t>(int64_t{fh} * sw / fw))};
  return WindowSize{std::max<int32_t>(1, static_cast<int32_t>(int64_t{fw} * sh / fh)), sh};
}

void size_window_to_frame(int32_t frame_width, int32_t frame_height) {
  if (frame_width <= 0 || frame_height <= 0) return;  // no frame yet: nothing to follow
  int32_t screen_width = 0, screen_height = 0;
  WindowCalls.screen_size(&screen_width, &screen_height);
  if (screen_width > 0 && screen_height > 0 && (screen_width < frame_width || screen_height < frame_height)) {
    // Scaled down anyway: the manager's frame (its title bar) must fit too, or the last rows are off
    // the screen all the same.
    const int64_t now = WindowCalls.now_ms();
    if (!DecorationMeasured || DecorationAtReshape != ReshapeCount || now - DecorationMeasuredMs >= DecorationMeasureMs) {
      WindowCalls.frame_decoration(&DecorationWidth, &DecorationHeight);
      DecorationMeasured = true;
      DecorationAtReshape = ReshapeCount;
      DecorationMeasuredMs = now;
    }
    screen_width = std::max(1, screen_width - DecorationWidth);
    screen_height = std::max(1, screen_height - DecorationHeight);
  }
  const WindowSize wanted = window_size_for(frame_width, frame_height, screen_width, screen_height);
  const int32_t fw = wanted.width, fh = wanted.height;
  if (ResizePending.load(std::memory_order_relaxed) != 0) {
    // A window system may leave a request unanswered: it must not hold everything back for ever.
    const bool answered = WindowCalls.request_answered();
    if (!answered && WindowCalls.now_ms() - ResizeAskedMs < ResizeWaitMs) return;
    ResizePending.store(0, std::memory_order_relaxed);
    // A manager that read the position its own way gets one corrected request.
    if (answered && WindowCalls.settle_placement()) {
      mark_asked();
      return;
    }
    const bool granted = WindowWidth.load(std::memory_order_relaxed) == fw &&
                         WindowHeight.load(std::memory_order_relaxed) == fh;
    // No answer at all is no decision either (a manager busy with the user's drag may drop the
    // request): that size is asked once more, and a second silence stands.
    const bool silent = !answered && !SilenceSeen;
    SilenceSeen = !answered;
    AskAfterRelease = !granted && (silent || WindowCalls.pointer_held());
    if (granted) RemanageTried = false;
    const bool windowed = FullScreenMode.load(std::memory_order_relaxed) == FullScreenOff &&
                          FullScreenRequest.load(std::memory_order_relaxed) == FullScreenNone;
    const bool leave_asked = LeaveMaximisedAsked;
    LeaveMaximisedAsked = false;
    // A manager that ignored the request to leave the maximised state (and so the size: the
    // window did not change at all since) gets the window anew, once. One that left it and was
    // asked to maximise again meanwhile (a storm of the user's requests) has changed the size.
    if (leave_asked && answered && !granted && windowed && !RemanageTried &&
        ReshapeCount == AskedAtReshape && WindowCalls.maximised_state_kept()) {
      RemanageTried = true;
      WindowCalls.remanage_window(fw, fh);
      mark_asked();
      return;
    }
    // A manager's own way back from full screen may put the window elsewhere (one moved it by its
    // frame's margin on every round trip).
    if (ReturnToWindowed) {
      ReturnToWindowed = false;
      int32_t x = 0, y = 0;
      if (answered && windowed) WindowCalls.window_position(&x, &y);
      if (answered && windowed && (x != WindowedX || y != WindowedY)) {
        WindowCalls.place_window(WindowedX, WindowedY, fw, fh, false);
        mark_asked();
        return;
      }
    }
    if (AdoptAnswer) {
      AdoptAnswer = false;
      AskedFromWidth = WindowWidth.load(std::memory_order_relaxed);
      AskedFromHeight = WindowHeight.load(std::memory_order_relaxed);
      AskedForWidth = fw;
      AskedForHeight = fh;
      AskedUnderManager = WindowCalls.manager_changes();
      AskedAtReshape = ReshapeCount;
    }
  }
  const int32_t mode = FullScreenMode.load(std::memory_order_relaxed);
  const int32_t request = FullScreenRequest.load(std::memory_order_relaxed);
  const int32_t ww = WindowWidth.load(std::memory_order_relaxed);
  const int32_t wh = WindowHeight.load(std::memory_order_relaxed);
  const uint32_t manager = WindowCalls.manager_changes();
  if (mode == FullScreenOff && request == FullScreenNone && (fw != ww || fh != wh)) {
    bool decided = AskedFromWidth == ww && AskedFromHeight == wh && AskedForWidth == fw &&
                   AskedForHeight == fh && AskedUnderManager == manager &&
                   AskedAtReshape == ReshapeCount;
    if (decided && AskAfterRelease) {
      if (WindowCalls.pointer_held()) return;
      AskAfterRelease = false;
      decided = false;
    }
    if (!decided) {
      // A maximised window keeps its size whatever is asked: it must leave that state first.
      if (WindowCalls.has_window_manager()) {
        WindowCalls.leave_maximised();
        LeaveMaximisedAsked = true;
      }
      AskedFromWidth = ww;
      AskedFromHeight = wh;
      AskedForWidth = fw;
      AskedForHeight = fh;
      AskedUnderManager = manager;
      AskedAtReshape = ReshapeCount;
      WindowCalls.reshape_window(fw, fh);
      mark_asked();
      WindowCalls.post_redisplay();
    }
    return;
  }
  if (request == FullScreenNone) return;
  forget_asked();
  if (request == FullScreenOff) {
    if (mode != FullScreenOff) {
      leave_full_screen(fw, fh);
      AdoptAnswer = true;
    }
    FullScreenMode.store(FullScreenOff, std::memory_order_relaxed);
  } else {
    if (mode == FullScreenOff) enter_full_screen();
    FullScreenMode.store(request, std::memory_order_relaxed);
  }
  FullScreenRequest.store(FullScreenNone, std::memory_order_relaxed);
}

void step_full_screen() {
  const int32_t request = FullScreenRequest.load(std::memory_order_relaxed);
  const int32_t mode = FullScreenMode.load(std::memory_order_relaxed);
  int32_t m = request != FullScreenNone ? request : mode;
  const int32_t s = FullScreenSmooth.load(std::memory_order_relaxed);
  if (m == FullScreenAspect && s == 1) {
    m = FullScreenOff;
  } else if (s == 0 && m != FullScreenOff) {
    FullScreenSmooth.store(1, std::memory_order_relaxed);
  } else {
    m = m + 1;
    FullScreenSmooth.store(0, std::memory_order_relaxed);
  }
  // Presses can come faster than presentations apply them; when the steps lead back to the
  // current mode, the request still pending from an earlier press must go, or the window would
  // land in that earlier mode.
  FullScreenRequest.store(m != mode ? m : FullScreenNone, std::memory_order_relaxed);
}

void close_hook() {
  CloseRequest.fetch_or(1, std::memory_order_relaxed);
  wake_display_thread();  // only a write to a descriptor: safe under Xlib's display lock
}

void repaint_hook() { RepaintRequested.store(1, std::memory_order_relaxed); }
