// The real binary under a window manager (openbox, started once for this test binary): the
// picture after each state a manager can put the window in, maximise and its snap-back, full
// screen from a maximised window, a dragged border, the close button at each phase of a run, and
// storms of requests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/support/xvfb.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace {

using namespace e2e;

constexpr long Remove = 0, Add = 1;
constexpr long FromUser = 2;  // source indication of a pager or task bar: a user's own request

Atom atom(const char* name) { return XInternAtom(test_display(), name, False); }

void set_state(Window w, long action, const char* state, const char* second = nullptr) {
  manager_request(w, "_NET_WM_STATE", action, static_cast<long>(atom(state)),
                  second ? static_cast<long>(atom(second)) : 0, FromUser);
}
void maximise(Window w, long action) {
  set_state(w, action, "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ");
}
bool maximised(Window w) {
  return has_state(w, "_NET_WM_STATE_MAXIMIZED_VERT") || has_state(w, "_NET_WM_STATE_MAXIMIZED_HORZ");
}
void minimise(Window w) {
  XIconifyWindow(test_display(), w, DefaultScreen(test_display()));
  XSync(test_display(), False);
}
void restore(Window w) { manager_request(w, "_NET_ACTIVE_WINDOW", FromUser, CurrentTime); }
void show_desktop(long n) {
  manager_request(DefaultRootWindow(test_display()), "_NET_CURRENT_DESKTOP", n, CurrentTime);
}
void press_close_button(Window w) { manager_request(w, "_NET_CLOSE_WINDOW", CurrentTime, FromUser); }

// The desktop the window is on; 0xFFFFFFFF is every desktop (sticky).
long desktop_of(Window w) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  long desktop = -1;
  if (XGetWindowProperty(test_display(), w, atom("_NET_WM_DESKTOP"), 0, 1, False, XA_CARDINAL, &type,
                         &format, &count, &after, &data) == Success && data && count == 1)
    desktop = static_cast<long>(*reinterpret_cast<unsigned long*>(data) & 0xFFFFFFFFu);
  if (data) XFree(data);
  return desktop;
}
constexpr long EveryDesktop = 0xFFFFFFFF;

bool window_at_frame_size(Window w) { return window_is(w, 640, 400) && !maximised(w) && has_settled(w); }

// The sizes the window takes, as the server reports them to the test's own connection.
void watch_sizes(Window w) {
  XSelectInput(test_display(), w, StructureNotifyMask);
  XSync(test_display(), False);
}
bool saw_width_above(Window w, int width) {
  bool seen = false;
  XEvent event;
  while (XCheckTypedWindowEvent(test_display(), w, ConfigureNotify, &event))
    seen = seen || event.xconfigure.width > width;
  return seen;
}

class Managed : public ManagedXvfbTest {
 protected:
  void TearDown() override {
    stop(&program_);
    show_desktop(0);
  }
  // The benchmark at its title screen, shown and watched.
  Window start() {
    EXPECT_TRUE(launch(&program_));
    const Window w = wait_window();
    EXPECT_NE(w, 0u);
    if (w == 0) return 0;
    // The manager frames and places the window first; with other tests' servers and managers
    // busy beside it, that can take as long as the window's start.
    EXPECT_TRUE(picture_becomes(w, title_mismatch, StartupMs));
    watch_sizes(w);
    return w;
  }
  // The process ends with code 0, and its window stays until then.
  void expect_clean_end_after_close(Window w) {
    bool window_kept = true;
    const bool ended = wait_until([&] {
      if (has_exited(&program_)) return true;
      if (find_window_by_name(WindowName) != w) window_kept = window_kept && wait_exit(&program_, 200);
      return false;
    }, CloseMs);
    ASSERT_TRUE(ended) << "the close request was lost";
    EXPECT_TRUE(window_kept) << "the close request destroyed the window";
    EXPECT_EQ(exit_code(program_), 0);
  }
  Program program_;
};

// ---- States that take the picture away ----------------------------------------------------------

TEST_F(Managed, TitleIsBackAfterEachStateTheManagerCanPutTheWindowIn) {
  struct Case {
    const char* what;
    std::function<void(Window)> enter;
    std::function<bool(Window)> entered;
    std::function<void(Window)> leave;
  };
  const Case cases[] = {
      {"minimised", minimise, [](Window w) { return !viewable(w); }, restore},
      {"shaded", [](Window w) { set_state(w, Add, "_NET_WM_STATE_SHADED"); },
       [](Window w) { return has_state(w, "_NET_WM_STATE_SHADED"); },
       [](Window w) { set_state(w, Remove, "_NET_WM_STATE_SHADED"); }},
      // Sticky: on every desktop, so still shown on another one.
      {"sticky on another desktop",
       [](Window w) {
         manager_request(w, "_NET_WM_DESKTOP", EveryDesktop, FromUser);
         show_desktop(1);
       },
       [](Window w) { return desktop_of(w) == EveryDesktop; },
       [](Window w) {
         show_desktop(0);
         manager_request(w, "_NET_WM_DESKTOP", 0, FromUser);
       }},
      {"another desktop", [](Window) { show_desktop(1); }, [](Window w) { return !viewable(w); },
       [](Window) { show_desktop(0); }},
  };
  const Window w = start();
  ASSERT_NE(w, 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.enter(w);
    ASSERT_TRUE(wait_until([&] { return c.entered(w); }, 2000)) << "the manager did not do it";
    c.leave(w);
    ASSERT_TRUE(wait_until([&] { return viewable(w) && !c.entered(w); }, 2000)) << "not back";
    EXPECT_TRUE(picture_becomes(w, title_mismatch, 500));
    EXPECT_TRUE(window_is(w, 640, 400));
  }
}

TEST_F(Managed, MinimisedDuringTheLoopComesBackAndTheLoopGoesOn) {
  const Window w = start();
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(start_benchmark(w));
  minimise(w);
  ASSERT_TRUE(wait_until([&] { return !viewable(w); }, 2000));
  restore(w);
  ASSERT_TRUE(wait_until([&] { return viewable(w); }, 2000));
  EXPECT_TRUE(picture_becomes(w, cells_mismatch, 500));
  const RgbImage shown = picture(w);
  EXPECT_TRUE(wait_until([&] { return picture(w).rgb != shown.rgb; }, 2000)) << "the loop stopped";
  EXPECT_FALSE(has_exited(&program_));
}

// ---- Size ---------------------------------------------------------------------------------------

TEST_F(Managed, MaximisedWindowSnapsBackToTheFrameSize) {
  const Window w = start();
  ASSERT_NE(w, 0u);
  maximise(w, Add);
  ASSERT_TRUE(wait_until([&] { return saw_width_above(w, 640); }, 2000)) << "never maximised";
  EXPECT_TRUE(wait_until([&] { return window_at_frame_size(w); }, 2000));
  EXPECT_TRUE(picture_becomes(w, title_mismatch, 500));
}

TEST_F(Managed, AltEnterFromAMaximisedWindowGoesFullScreenAndBack) {
  const Window w = start();
  ASSERT_NE(w, 0u);
  const int screen_w = DisplayWidth(test_display(), DefaultScreen(test_display()));
  const int screen_h = DisplayHeight(test_display(), DefaultScreen(test_display()));
  maximise(w, Add);
  ASSERT_TRUE(wait_until([&] { return saw_width_above(w, 640); }, 2000)) << "never maximised";
  alt_enter(w);
  EXPECT_TRUE(wait_until([&] { return window_is(w, screen_w, screen_h); }, 2000)) << "no full screen";
  for (int i = 0; i < 4; ++i) alt_enter(w);
  EXPECT_TRUE(wait_until([&] { return window_at_frame_size(w); }, 2000)) << "not back to a window";
  // Leaving a maximised state the window is no longer in changes nothing; no request still waits.
  maximise(w, Remove);
  EXPECT_TRUE(window_at_frame_size(w));
  // The first Alt+Enter was also the title's "any key": the loop runs now.
  EXPECT_TRUE(picture_becomes(w, cells_mismatch, 500));
}

TEST_F(Managed, DraggedBorderSnapsBack) {
  const Window w = start();
  ASSERT_NE(w, 0u);
  // The user's drag of the frame's bottom-right corner, by the left button.
  XWindowAttributes frame;
  ASSERT_TRUE(XGetWindowAttributes(test_display(), frame_of(w), &frame));
  const int x = frame.x + frame.width - 2, y = frame.y + frame.height - 2;
  mouse_move(x, y);
  XTestFakeButtonEvent(test_display(), 1, True, CurrentTime);
  XSync(test_display(), False);
  // The manager may take the press after later motion: move on step by step until it resizes.
  bool resized = false;
  for (int step = 1; step <= 20 && !resized; ++step) {
    mouse_move(x + step * 10, y + step * 6);
    resized = wait_until([&] { return saw_width_above(w, 640); }, 500);
  }
  XTestFakeButtonEvent(test_display(), 1, False, CurrentTime);
  XSync(test_display(), False);
  ASSERT_TRUE(resized) << "the drag did not resize";
  EXPECT_TRUE(wait_until([&] { return window_at_frame_size(w); }, 2000));
  EXPECT_TRUE(picture_becomes(w, title_mismatch, 3000));
}

// awesome keeps a maximised window so whatever the window asks through the manager's state; the
// window leaves it all the same, comes back to the frame's size and still takes the keys.
class KeepsMaximised : public AwesomeXvfbTest {
 protected:
  void TearDown() override { stop(&program_); }
  Program program_;
};

TEST_F(KeepsMaximised, MaximisedWindowSnapsBackToTheFrameSizeAndTakesTheKeys) {
  ASSERT_TRUE(launch(&program_));
  const Window w = wait_window();
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(picture_becomes(w, title_mismatch, StartupMs));
  watch_sizes(w);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    maximise(w, Add);
    ASSERT_TRUE(wait_until([&] { return saw_width_above(w, 640); }, 3000)) << "never maximised";
    EXPECT_TRUE(wait_until([&] { return viewable(w) && window_at_frame_size(w); }, 3000));
    EXPECT_TRUE(picture_becomes(w, title_mismatch, 1000));
  }
  EXPECT_TRUE(start_benchmark(w)) << "the key did not reach the window";
}

// ---- The close button ---------------------------------------------------------------------------

TEST_F(Managed, CloseButtonEndsTheRunAtEachPhase) {
  enum Phase { Title, Loop, Paused, Result, FinalPrompt };
  struct Case {
    const char* what;
    Phase phase;
  };
  const Case cases[] = {{"title screen", Title},
                        {"loop", Loop},
                        {"paused loop", Paused},
                        {"result", Result},
                        {"final prompt", FinalPrompt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    program_ = Program{};
    Window w = 0;
    if (c.phase == Result || c.phase == FinalPrompt) {
      RgbImage result;
      ASSERT_TRUE(run_short_to_result(&program_, &w, &result));
      if (c.phase == FinalPrompt) {
        ASSERT_TRUE(key_to_final_prompt(w)) << "no final prompt";
      }
    } else {
      w = start();
      ASSERT_NE(w, 0u);
      if (c.phase != Title) {
        ASSERT_TRUE(start_benchmark(w));
      }
      if (c.phase == Paused) tap(w, XK_Pause);
    }
    press_close_button(w);
    expect_clean_end_after_close(w);
    stop(&program_);
  }
}

// ---- Storms -------------------------------------------------------------------------------------

TEST_F(Managed, StormsLeaveTheWindowRightAndACloseInOneStillEndsTheRun) {
  const Window w = start();
  ASSERT_NE(w, 0u);
  struct Storm {
    const char* what;
    std::function<void(int)> request;
  };
  const Storm storms[] = {
      {"exposures", [w](int) { uncover(cover_window(w, 0x00FF00)); }},
      {"minimise and restore", [w](int i) { i % 2 ? restore(w) : minimise(w); }},
      {"maximise and back", [w](int i) { maximise(w, i % 2 ? Remove : Add); }},
  };
  for (const Storm& storm : storms) {
    SCOPED_TRACE(storm.what);
    for (int i = 0; i < 300; ++i) storm.request(i);
    restore(w);
    ASSERT_FALSE(has_exited(&program_)) << "the storm ended the program";
    // The manager works through the storm's 300 requests first, slowly when the machine is busy.
    EXPECT_TRUE(wait_until([&] { return viewable(w) && window_at_frame_size(w); }, 10000));
    EXPECT_TRUE(picture_becomes(w, title_mismatch, 3000));
  }
  // A close request in the middle of a storm.
  for (int i = 0; i < 300; ++i) {
    maximise(w, i % 2 ? Remove : Add);
    if (i == 150) press_close_button(w);
  }
  expect_clean_end_after_close(w);
}

}  // namespace
