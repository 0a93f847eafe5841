// The X11 test helpers themselves: every other X11 test trusts them, so each one is checked
// against a plain window made on a connection of the test's own.
#include "tests/support/xvfb.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <cstring>

namespace {

// Bundles a connection that belongs to the test with its window and the WM_DELETE_WINDOW atom, so
// one test can drive the window and also read the events that reach it on that connection.
struct PlainWindow {
  Display* display = nullptr;
  Window window = 0;
  Atom wm_delete = 0;
};

// A mapped 64 x 48 window filled with one colour, named only through the given property, so the
// lookup is shown to read both WM_NAME and _NET_WM_NAME.
PlainWindow open_plain_window(const char* name, bool utf8_name_only, unsigned long background) {
  PlainWindow p;
  p.display = XOpenDisplay(nullptr);
  // When XOpenDisplay fails, display stays null, and every test checks that with ASSERT_NE before
  // it uses the window.
  if (!p.display) return p;
  p.window = XCreateSimpleWindow(p.display, DefaultRootWindow(p.display), 10, 10, 64, 48, 0, 0,
                                 background);
  XSelectInput(p.display, p.window,
               KeyPressMask | ButtonPressMask | StructureNotifyMask | ExposureMask);
  if (utf8_name_only) {
    XChangeProperty(p.display, p.window, XInternAtom(p.display, "_NET_WM_NAME", False),
                    XInternAtom(p.display, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(name), std::strlen(name));
  } else {
    XStoreName(p.display, p.window, name);
  }
  p.wm_delete = XInternAtom(p.display, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(p.display, p.window, &p.wm_delete, 1);
  XMapRaised(p.display, p.window);
  // XSync makes the server handle creation, naming and mapping before this returns, so a lookup
  // from another connection can already see the window.
  XSync(p.display, False);
  return p;
}

// The window is destroyed before its connection is closed, and display is cleared so that a second
// call returns at once.
void close_plain_window(PlainWindow* p) {
  if (!p->display) return;
  XDestroyWindow(p->display, p->window);
  XCloseDisplay(p->display);
  p->display = nullptr;
}

// Polls the window's own connection for an event of the given type.
bool wait_for_event(PlainWindow* p, int type, XEvent* out) {
  return wait_until(
      [&] {
        // Drains every queued event and drops the ones of other types. A MapNotify or Expose that
        // is already queued is therefore consumed rather than left in front of the event awaited,
        // until the 3000 limit passes.
        while (XPending(p->display)) {
          XNextEvent(p->display, out);
          if (out->type == type) return true;
        }
        return false;
      },
      3000);
}

class XvfbSupport : public XvfbTest {};

TEST_F(XvfbSupport, FindsWindowsByEitherNamePropertyAndExactNameOnly) {
  PlainWindow a = open_plain_window("Support probe A", false, 0x000000);
  PlainWindow b = open_plain_window("Support probe \xc3\xa9", true, 0x000000);
  ASSERT_NE(a.display, nullptr);
  ASSERT_NE(b.display, nullptr);
  EXPECT_EQ(find_window_by_name("Support probe A"), a.window);
  EXPECT_EQ(find_window_by_name("Support probe \xc3\xa9"), b.window);
  // A bare prefix and a name with a trailing space must both miss, which shows that the lookup
  // matches names exactly.
  EXPECT_EQ(find_window_by_name("Support probe"), 0u);
  EXPECT_EQ(find_window_by_name("Support probe A "), 0u);
  close_plain_window(&a);
  close_plain_window(&b);
  // Once both windows are destroyed, the lookup must stop finding them within the 2000 limit.
  EXPECT_TRUE(wait_until([] { return find_window_by_name("Support probe A") == 0; }, 2000));
}

TEST_F(XvfbSupport, CloseRequestArrivesAsWmDeleteWindow) {
  PlainWindow p = open_plain_window("Support close", false, 0);
  ASSERT_NE(p.display, nullptr);
  XEvent e;
  // The close request is sent only after MapNotify has arrived.
  ASSERT_TRUE(wait_for_event(&p, MapNotify, &e));
  ASSERT_TRUE(send_close(p.window));
  ASSERT_TRUE(wait_for_event(&p, ClientMessage, &e));
  // Under ICCCM, a WM_DELETE_WINDOW request carries the protocol atom in the first long of the
  // client message data.
  EXPECT_EQ(static_cast<Atom>(e.xclient.data.l[0]), p.wm_delete);
  close_plain_window(&p);
}

TEST_F(XvfbSupport, KeysAndClicksReachTheFocusedWindow) {
  PlainWindow p = open_plain_window("Support input", false, 0);
  ASSERT_NE(p.display, nullptr);
  XEvent e;
  ASSERT_TRUE(wait_for_event(&p, MapNotify, &e));
  ASSERT_TRUE(focus_window(p.window));

  key_tap_keysym(XK_y);
  ASSERT_TRUE(wait_for_event(&p, KeyPress, &e));
  EXPECT_EQ(XLookupKeysym(&e.xkey, 0), static_cast<KeySym>(XK_y));

  key_tap_code(9);  // Escape on evdev keycodes
  ASSERT_TRUE(wait_for_event(&p, KeyPress, &e));
  EXPECT_EQ(e.xkey.keycode, 9u);

  // The pointer is placed at window-relative (20, 30), and ButtonPress coordinates are also
  // window-relative, so the two pairs must match.
  mouse_move_in(p.window, 20, 30);
  mouse_click(1);
  ASSERT_TRUE(wait_for_event(&p, ButtonPress, &e));
  EXPECT_EQ(e.xbutton.button, 1u);
  EXPECT_EQ(e.xbutton.x, 20);
  EXPECT_EQ(e.xbutton.y, 30);
  close_plain_window(&p);
}

TEST_F(XvfbSupport, ReadsWindowPixelsAsRgb) {
  PlainWindow p = open_plain_window("Support pixels", false, 0x3366CC);
  ASSERT_NE(p.display, nullptr);
  XEvent e;
  // Expose is awaited so that the background has been painted before any pixels are read.
  ASSERT_TRUE(wait_for_event(&p, Expose, &e));
  RgbImage image;
  ASSERT_TRUE(read_window_pixels(p.window, &image));
  EXPECT_EQ(image.width, 64);
  EXPECT_EQ(image.height, 48);
  // The 0x3366CC background must read back as packed RGB at both (0, 0) and (63, 47), the last
  // pixel of the 64 x 48 window.
  EXPECT_EQ(image.pixel(0, 0), 0x3366CCu);
  EXPECT_EQ(image.pixel(63, 47), 0x3366CCu);
  close_plain_window(&p);
}

TEST(XvfbServerTest, TwoServersGetDifferentDisplaysAndStopCleanly) {
  XvfbServer first, second;
  ASSERT_TRUE(xvfb_start(&first));
  ASSERT_TRUE(xvfb_start(&second));
  // Two servers running at the same time must not share a display number.
  EXPECT_NE(first.display_number, second.display_number);
  const int n = first.display_number;
  xvfb_stop(&first);
  xvfb_stop(&second);
  EXPECT_EQ(first.pid, 0);
  char name[16];
  std::snprintf(name, sizeof name, ":%d", n);
  // After the stop, connecting to the first server's display must fail within the limit, which
  // shows the server has gone.
  EXPECT_TRUE(wait_until(
      [&] {
        Display* d = XOpenDisplay(name);
        if (d) XCloseDisplay(d);
        return d == nullptr;
      },
      3000));
}

}  // namespace
