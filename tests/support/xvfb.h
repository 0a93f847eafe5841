// Test support for everything that needs an X server: a private Xvfb, synthetic input through
// XTest, window lookup by exact name, a window manager's close request, focus and pixel reads.
//
// Typical use:
//
//   class BoxTest : public XvfbTest {};          // starts (once per process) a private Xvfb and
//   TEST_F(BoxTest, Answers) {                   // points DISPLAY at it
//     ...start the code under test on a thread...
//     Window w = 0;
//     ASSERT_TRUE(wait_until([&] { return (w = find_window_by_name("Caption")) != 0; }, 5000));
//     focus_window(w);
//     key_tap_keysym(XK_y);
//   }
//
// Operations:
//   xvfb_start / xvfb_stop        a server of your own (most tests use the shared one instead)
//   xvfb_shared()                 the process's shared server, started on first use, stopped at exit
//   window_manager_start()        openbox on the shared server, once per process, stopped at exit;
//                                 ManagedXvfbTest does it in SetUp, and so does XvfbTest when
//                                 QV_TEST_WINDOW_MANAGER is set (to run a whole suite managed)
//   test_display()                the support's own Display connection to the shared server
//   wait_until(ready, timeout_ms) poll a condition (2 to 10 ms apart); true as soon as it holds (wait.h)
//   key_tap/press/release_keysym  XTest key events for the key that produces a keysym unshifted
//   key_tap/press/release_code    XTest key events by X keycode (evdev: keycode = set-1 code + 8)
//   mouse_move(x, y)              absolute root coordinates; mouse_move_in(window, x, y) is
//                                 relative to the window's top-left corner
//   mouse_click(button)           press and release a pointer button (1 left, 2 middle, 3 right)
//   find_window_by_name(name)     first window whose WM_NAME or _NET_WM_NAME equals name exactly
//   send_close(window)            WM_DELETE_WINDOW as a window manager sends it
//   focus_window(window)          XSetInputFocus; false if the server refused it
//   manager_request(window, message, a, b, c, d)  a request to the window manager about a
//                                 window (_NET_WM_STATE, _NET_ACTIVE_WINDOW, _NET_CLOSE_WINDOW...)
//                                 with its four data words
//   has_state(window, state)      whether _NET_WM_STATE lists state
//   frame_of(window)              the manager's frame around a window (the window itself if none)
//   read_window_pixels(window)    the window's current picture as packed RGB bytes
//   read_window_region(window, x, y, width, height)
//                                 a rectangle of it, for polls that look at a part of a big window
//   screen_pixel(window, x, y)    what the screen shows at a point of the window (0xRRGGBB),
//                                 whichever window lies on top there
//   cover_window(window, rgb)     another window, in one colour, over the window's whole area;
//                                 uncover(cover) takes it away again
//
// Threads: every operation here uses the one support connection and belongs to the test's own
// thread. The code under test must open its own connections (it reads DISPLAY).
//
// Invariants: the server is started with -noreset, so key and lock state carry over between
// tests of one process; a test that depends on lock keys sets them itself. X protocol errors on
// the support connection (a window vanished during a lookup) are counted, never fatal.
#pragma once

// gtest must come before any X11 header: Xlib defines None, Bool, True and False as macros.
// Include this header before <X11/...> in a test file for the same reason.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <vector>

#include <X11/Xlib.h>

#include "tests/support/wait.h"

// ---- Records --------------------------------------------------------------------------------------
struct XvfbServer {
  int display_number = -1;  // N of ":N", -1 while not running
  pid_t pid = 0;
  pid_t owner_pid = 0;      // only the process that started it may stop it (death-test children)
};

struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // width * height * 3 bytes, rows top to bottom

  uint32_t pixel(int x, int y) const {  // 0xRRGGBB
    const uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
    return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
  }
};

// ---- Server ---------------------------------------------------------------------------------------
// Starts Xvfb on the first free display from :90 upwards and waits until it accepts connections.
// Sets DISPLAY for this process (and so for its children). False if no server came up in time.
// Safe when several test processes start servers at once: a server that loses the race for a
// display number exits, and the next number is tried. extra_arguments go to Xvfb as they are
// (e.g. {"-extension", "GLX"} for a server without OpenGL).
bool xvfb_start(XvfbServer* server, int timeout_ms = 10000,
                const std::vector<const char*>& extra_arguments = {});
void xvfb_stop(XvfbServer* server);

// The shared server of this test process; nullptr if it could not be started.
XvfbServer* xvfb_shared();
Display* test_display();
int x_error_count();  // protocol errors seen on the support connection so far

// Starts openbox on the shared server unless it runs already; false if it did not come up.
bool window_manager_start(int timeout_ms = 10000);
// Starts another manager (its command line) in place of none; false if it did not take the
// screen (it holds the root's redirection) in time. Stopped at exit like openbox.
bool window_manager_start_command(const std::vector<const char*>& command, int timeout_ms = 10000);
// Ends the running manager at once (SIGKILL, as a crash would) and waits for it; its check
// window goes, its root properties stay.
void window_manager_kill();
// Whether some client holds the root window's substructure redirection (a manager runs).
bool screen_is_managed();

// Fixture: every test of a derived suite runs with the shared server up and DISPLAY set.
class XvfbTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

// The same with a window manager running on the server.
class ManagedXvfbTest : public XvfbTest {
 protected:
  void SetUp() override;
};

// ---- Input through XTest --------------------------------------------------------------------------
void key_press_code(unsigned keycode);
void key_release_code(unsigned keycode);
void key_tap_code(unsigned keycode);
void key_press_keysym(unsigned long keysym);
void key_release_keysym(unsigned long keysym);
void key_tap_keysym(unsigned long keysym);
void mouse_move(int x, int y);
void mouse_move_in(Window window, int x, int y);
void mouse_click(unsigned button = 1);

// ---- Windows --------------------------------------------------------------------------------------
Window find_window_by_name(const char* name);
bool send_close(Window window);
bool focus_window(Window window);
bool manager_request(Window window, const char* message, long a = 0, long b = 0, long c = 0,
                     long d = 0);
bool has_state(Window window, const char* state);
Window frame_of(Window window);
bool read_window_pixels(Window window, RgbImage* image);
// False when the rectangle is not inside the window (or the window is gone).
bool read_window_region(Window window, int x, int y, int width, int height, RgbImage* image);
// -1 when the point cannot be read. (Read from the window itself, a covered part comes back
// black: the server keeps no covered pixels.)
int64_t screen_pixel(Window window, int x, int y);
// An override-redirect window (no manager moves or decorates it) of colour 0xRRGGBB laid over
// window, raised and mapped; 0 on failure. uncover destroys it.
Window cover_window(Window window, uint32_t rgb);
void uncover(Window cover);

// The display callback of a freeglut window a test makes in its own process, to carry input or
// to be drawn into by the test's own calls: the callback itself draws nothing.
void draw_nothing();
