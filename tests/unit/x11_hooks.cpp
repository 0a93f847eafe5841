// The wire hooks on a real freeglut window in this process, on the private Xvfb: close requests
// are consumed and the window stays, Pause and Ctrl+Break reach the keyboard, raw relative motion
// reaches the mouse queue only while the window has the focus; and the software rasteriser's
// thread setting made before the first GL context.
#include <gtest/gtest.h>

#include "runtime/input/keyboard.h"  // before Xlib: both name a type KeyCode
#include "runtime/input/mouse.h"
#define KeyCode XKeyCode
#include <GL/freeglut.h>
#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>
#include <string>

#include "tests/support/xvfb.h"
#undef KeyCode

#include "platform/x11.h"
#include "runtime/display/window.h"
#include "runtime/frame/frame.h"
#include "runtime/services/record_list.h"
#include "runtime/services/strings.h"

namespace {

constexpr const char* HookWindowName = "hook test window";

// The rasteriser's thread count is the user's once set, even to nothing; otherwise it draws on
// the calling thread. The variable is put back as it was, so later contexts of this process see
// what the test runner gave them.
TEST(X11GlSettings, RasteriserThreadsAreTheUsersOnceSet) {
  const char* outer = std::getenv("LP_NUM_THREADS");
  const std::string saved = outer != nullptr ? outer : "";
  struct Case {
    const char* what;
    const char* set;  // null: unset
    const char* want;
  };
  const Case cases[] = {
      {"unset: the calling thread", nullptr, "0"},
      {"the user's count", "3", "3"},
      {"the user's empty value", "", ""},
      {"the user's own zero", "0", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.set == nullptr) {
      unsetenv("LP_NUM_THREADS");
    } else {
      setenv("LP_NUM_THREADS", c.set, 1);
    }
    EXPECT_TRUE(x11_rasterise_on_calling_thread());
    const char* now = std::getenv("LP_NUM_THREADS");
    ASSERT_NE(now, nullptr);
    EXPECT_STREQ(now, c.want);
  }
  if (outer != nullptr) {
    setenv("LP_NUM_THREADS", saved.c_str(), 1);
  } else {
    unsetenv("LP_NUM_THREADS");
  }
}

class X11Hooks : public XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    frame_init();
    strings_init();
    keyboard_init();
    mouse_init();
    window_init();  // wires the close request to close_hook, as start-up does
    if (window_ == 0) {
      int argc = 1;
      char name[] = "x11_hooks";
      char* argv[] = {name, nullptr};
      glutInit(&argc, argv);
      glutInitDisplayMode(GLUT_RGBA | GLUT_DOUBLE | GLUT_DEPTH);
      glutInitWindowSize(640, 400);
      glutInitWindowPosition(0, 0);
      glutCreateWindow(HookWindowName);
      glutDisplayFunc(draw_nothing);
      ASSERT_TRUE(x11_install_hooks());
      window_ = find_window_by_name(HookWindowName);
      ASSERT_NE(window_, 0u);
    }
  }
  void TearDown() override { frame_init(); }

  // Runs the event loop's pass until ready holds.
  static bool pump_until(const std::function<bool()>& ready, int timeout_ms) {
    return wait_until([&] {
      glutMainLoopEvent();
      x11_pump_events();
      return ready();
    }, timeout_ms);
  }
  static int32_t mouse_messages() {
    auto* queue = static_cast<MouseQueue*>(list_get(MouseQueueList, MouseWriteQueue.load()));
    std::lock_guard<std::mutex> guard(queue->lock);
    return queue->write_position;
  }
  static bool focus_here() {
    focus_window(window_);
    return pump_until(x11_window_focused, 2000);
  }

  static Window window_;
};
Window X11Hooks::window_ = 0;

TEST_F(X11Hooks, CloseRequestsAreCountedAndTheWindowStays) {
  const uint64_t before = x11_close_requests_seen();
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(send_close(window_));
  EXPECT_TRUE(pump_until([&] { return x11_close_requests_seen() == before + 200; }, 3000))
      << x11_close_requests_seen() - before << " of 200";
  EXPECT_EQ(CloseRequest.load() & 1, 1u);
  EXPECT_EQ(find_window_by_name(HookWindowName), window_);
  EXPECT_EQ(WindowOwner.load(), window_);
}

TEST_F(X11Hooks, UncoverAndMapAskForARepaint) {
  struct Case {
    const char* what;
    bool covered;  // another window lies over it first
  };
  const Case cases[] = {{"uncovered", true}, {"unmapped and mapped again", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Window cover = c.covered ? cover_window(window_, 0x00FF00) : 0;
    ASSERT_EQ(cover != 0, c.covered);
    RepaintRequested.store(0);
    if (c.covered) {
      uncover(cover);
    } else {
      XUnmapWindow(test_display(), window_);
      XMapWindow(test_display(), window_);
      XSync(test_display(), False);
    }
    EXPECT_TRUE(pump_until([] { return RepaintRequested.load() != 0; }, 2000));
  }
}

TEST_F(X11Hooks, PauseAndCtrlBreakReachTheKeyboard) {
  ASSERT_TRUE(focus_here());
  key_tap_code(127);
  EXPECT_TRUE(pump_until([] { return (PauseState.load() & 1) != 0; }, 2000));
  EXPECT_EQ(ProgramEnded.load(), 0);
  key_press_code(37);
  key_tap_code(127);
  key_release_code(37);
  EXPECT_TRUE(pump_until([] { return ProgramEnded.load() != 0; }, 2000));
  EXPECT_TRUE(pump_until([] { return !is_key_held(KeyCodeBreak) && !is_key_held(KeyCodePause); }, 2000));
}

TEST_F(X11Hooks, RawMotionOnlyWhileFocused) {
  ASSERT_TRUE(focus_here());
  const int32_t before = mouse_messages();
  XTestFakeRelativeMotionEvent(test_display(), 7, -3, CurrentTime);
  XSync(test_display(), False);
  EXPECT_TRUE(pump_until([&] { return mouse_messages() > before; }, 2000));

  XSetInputFocus(test_display(), DefaultRootWindow(test_display()), RevertToPointerRoot, CurrentTime);
  XSync(test_display(), False);
  ASSERT_TRUE(pump_until([] { return !x11_window_focused(); }, 2000));
  const int32_t unfocused = mouse_messages();
  XTestFakeRelativeMotionEvent(test_display(), 5, 5, CurrentTime);
  XSync(test_display(), False);
  EXPECT_FALSE(pump_until([&] { return mouse_messages() != unfocused; }, 300));
}

// ---- Size requests and their answers -------------------------------------------------------------

TEST_F(X11Hooks, AnAnswerToASizeRequestIsSeenWhateverSizeItHolds) {
  // A sent ConfigureNotify of the size the window keeps is how a manager refuses.
  auto refuse = [] {
    XWindowAttributes a;
    XGetWindowAttributes(test_display(), window_, &a);
    XEvent e{};
    e.xconfigure.type = ConfigureNotify;
    e.xconfigure.event = e.xconfigure.window = window_;
    e.xconfigure.width = a.width;
    e.xconfigure.height = a.height;
    XSendEvent(test_display(), window_, False, StructureNotifyMask, &e);
    XSync(test_display(), False);
  };
  struct Case {
    const char* what;
    std::function<void()> request, answer;
  };
  const Case cases[] = {
      {"granted by the server", [] { x11_resize_window(700, 500); }, nullptr},
      {"refused by a manager", [] { x11_set_full_screen_state(true); }, refuse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pump_until([] { return false; }, 100);  // nothing older left unread
    RepaintRequested.store(0);
    c.request();
    // Nobody answers a full-screen message without a manager until the test does; the server may
    // have answered a resize already.
    if (c.answer != nullptr) {
      EXPECT_FALSE(pump_until([] { return x11_request_answered(); }, 300));
      c.answer();
    }
    EXPECT_TRUE(pump_until([] { return x11_request_answered(); }, 2000));
    EXPECT_NE(RepaintRequested.load(), 0u) << "the answer is shown";
  }
  x11_resize_window(640, 400);
  pump_until([] { return x11_request_answered(); }, 2000);
}

// ---- The manager's check, and errors about vanished windows ---------------------------------------

TEST_F(X11Hooks, OnlyAWindowThatNamesItselfIsAManager) {
  Display* d = test_display();
  const Window root = DefaultRootWindow(d);
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  const Window live = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
  const Window silent = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);  // names nobody
  const Window gone = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
  const unsigned long live_id = live, silent_id = silent, gone_id = gone, zero = 0;
  XChangeProperty(d, live, check, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&live_id), 1);
  XChangeProperty(d, gone, check, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&gone_id), 1);
  XDestroyWindow(d, gone);  // a manager that ended: the root still names it
  const unsigned short half = static_cast<unsigned short>(live);
  struct Case {
    const char* what;
    Atom type;
    int format;
    const void* data;
    unsigned long expected;
  };
  const Case cases[] = {
      {"a live manager", XA_WINDOW, 32, &live_id, live},
      {"an ended manager", XA_WINDOW, 32, &gone_id, 0},
      {"a window that does not name itself", XA_WINDOW, 32, &silent_id, 0},
      {"zero", XA_WINDOW, 32, &zero, 0},
      {"another type", XA_CARDINAL, 32, &live_id, 0},
      {"another format", XA_WINDOW, 16, &half, 0},
      {"no property", None, 0, nullptr, 0},
  };
  const int errors = x_error_count();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.data != nullptr) {
      XChangeProperty(d, root, check, c.type, c.format, PropModeReplace,
                      static_cast<const unsigned char*>(c.data), 1);
    } else {
      XDeleteProperty(d, root, check);
    }
    XSync(d, False);
    EXPECT_EQ(x11_manager_check_window(d), c.expected);
  }
  EXPECT_EQ(x_error_count(), errors) << "an error went past the trap";
  XDeleteProperty(d, root, check);
  XDestroyWindow(d, live);
  XDestroyWindow(d, silent);
  XSync(d, False);
}

TEST_F(X11Hooks, ATrapCatchesOnlyTheErrorsOfItsDisplay) {
  Display* own = XOpenDisplay(nullptr);
  ASSERT_NE(own, nullptr);
  const Window vanished = 0x1fffff0;
  const int errors = x_error_count();
  XErrorTrap outer, inner;
  x11_trap_begin(&outer, test_display());
  x11_trap_begin(&inner, own);
  XSelectInput(own, vanished, StructureNotifyMask);  // no reply: the error comes at the sync
  EXPECT_EQ(x11_trap_end(&inner), BadWindow);
  XSelectInput(test_display(), vanished, StructureNotifyMask);
  EXPECT_EQ(x11_trap_end(&outer), BadWindow);
  EXPECT_EQ(x_error_count(), errors);
  // Without a trap the error goes on to the handler that was there before.
  XSelectInput(test_display(), vanished, StructureNotifyMask);
  XSync(test_display(), False);
  EXPECT_EQ(x_error_count(), errors + 1);
  XCloseDisplay(own);
}

}  // namespace
