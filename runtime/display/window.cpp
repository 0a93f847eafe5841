// Window behaviour on the main thread, and the title hand-off from the program thread.
//
// The window always returns to the size of the frame it shows. Full screen is the only other shape;
// without a window manager freeglut moves the window by minus its old position when it goes full
// screen, so the window is first put at 0,0 and its old place is restored on the way back.
#include "runtime/display/window.h"

#include <GL/freeglut.h>

#include <algorithm>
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
void glut_reshape(int32_t w, int32_t h) { glutReshapeWindow(w, h); }
void glut_position(int32_t x, int32_t y) { glutPositionWindow(x, y); }
void glut_full_screen() { glutFullScreen(); }
void glut_set_title(const char* t) { glutSetWindowTitle(t); }
void glut_window_position(int32_t* x, int32_t* y) {
  *x = glutGet(GLUT_WINDOW_X);
  *y = glutGet(GLUT_WINDOW_Y);
}
void glut_rearm(uint32_t delay_ms) { arm_window_timer(delay_ms); }

// The main thread's own copy of the title it last handed to the window; it outlives the program
// thread's next replacement of WindowTitle.
char* AppliedTitle = nullptr;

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
  WindowCalls = WindowSystem{glut_post_redisplay, glut_reshape,          x11_leave_maximised,
                             glut_position,       glut_full_screen,      glut_set_title,
                             x11_window_manager_present, glut_window_position, sleep_ms,
                             glut_rearm,          now_milliseconds};
  ResizeAskedMs = WindowCalls.now_ms();  // the window's creation is the first size asked
  // The lower layers' calls into the window.
  X11EventCalls.close_request = close_hook;
  X11EventCalls.repaint_request = repaint_hook;
  FullScreenStepHook = step_full_screen;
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
  WindowCalls.post_redisplay();
  constexpr int32_t period_ms = 1000 / DisplayRate;
  WindowCalls.sleep_ms(TimerSleepMs);
  const int32_t delay = period_ms - TimerSleepMs;
  WindowCalls.rearm_timer(delay > 0 ? static_cast<uint32_t>(delay) : 1u);
}

void arm_window_timer(uint32_t delay_ms) {
  WindowTimerDueMs.store(now_milliseconds() + delay_ms, std::memory_order_relaxed);
  glutTimerFunc(delay_ms, window_timer, 0);
}

int32_t main_thread_wait_ms() {
  const int64_t due = WindowTimerDueMs.load(std::memory_order_relaxed);
  if (due == 0) return MainThreadMaxWaitMs;
  // At least 1 ms: the window library's own clock may see the timer due a little after ours, and
  // waking early would only spin until it agrees.
  const int64_t left = due - now_milliseconds();
  return static_cast<int32_t>(std::clamp<int64_t>(left, 1, MainThreadMaxWaitMs));
}

void window_reshaped(int width, int height) {
  WindowWidth.store(width, std::memory_order_relaxed);
  WindowHeight.store(height, std::memory_order_relaxed);
  ResizePending.store(0, std::memory_order_relaxed);
  WindowReshaped.store(1, std::memory_order_relaxed);
  set_projection_mode(ProjectionNone);
}

static void ask_resize(int32_t fw, int32_t fh) {
  ResizePending.store(1, std::memory_order_relaxed);
  ResizeAskedMs = WindowCalls.now_ms();
  WindowCalls.reshape_window(fw, fh);
}

void size_window_to_frame(int32_t fw, int32_t fh) {
  if (fw <= 0 || fh <= 0) return;  // no frame yet: nothing to follow
  const int32_t mode = FullScreenMode.load(std::memory_order_relaxed);
  const int32_t request = FullScreenRequest.load(std::memory_order_relaxed);
  const bool managed = WindowCalls.has_window_manager();
  if (mode == FullScreenOff && request == FullScreenNone &&
      (fw != WindowWidth.load(std::memory_order_relaxed) ||
       fh != WindowHeight.load(std::memory_order_relaxed))) {
    // A maximised window keeps its size whatever is asked: it must leave that state first.
    if (managed) WindowCalls.leave_maximised();
    ask_resize(fw, fh);
    WindowCalls.post_redisplay();
  }
  if (request == FullScreenNone) return;
  if (ResizePending.load(std::memory_order_relaxed) != 0) {
    // A reshape the window system will not make (the size did not change after all, or the
    // manager refused) must not hold the request back for ever.
    if (WindowCalls.now_ms() - ResizeAskedMs < ResizeWaitMs) return;
    ResizePending.store(0, std::memory_order_relaxed);
  }
  if (request == FullScreenOff) {
    if (mode != FullScreenOff) {
      ask_resize(fw, fh);
      if (!managed) WindowCalls.position_window(WindowedX, WindowedY);
      WindowCalls.post_redisplay();
    }
    FullScreenMode.store(FullScreenOff, std::memory_order_relaxed);
  } else {
    if (mode == FullScreenOff) {
      if (!managed) {
        WindowCalls.window_position(&WindowedX, &WindowedY);
        WindowCalls.position_window(0, 0);
      }
      WindowCalls.full_screen();
    }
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

void close_hook() { CloseRequest.fetch_or(1, std::memory_order_relaxed); }

void repaint_hook() { RepaintRequested.store(1, std::memory_order_relaxed); }
