// The real binary on a display whose window manager has gone: the root still names the ended
// manager's check window (or holds garbage there). The program starts, behaves as with no manager
// or follows the one that replaced it, and a manager that ends while the program runs leaves a
// window that keeps working.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/harness.h"
#include "tests/support/xvfb.h"

#include <X11/Xatom.h>

namespace {

using namespace e2e;


Atom check_atom() { return XInternAtom(test_display(), "_NET_SUPPORTING_WM_CHECK", False); }

// The root's _NET_SUPPORTING_WM_CHECK as a window id; 0 when absent or not a window.
Window root_check() {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  Window named = 0;
  if (XGetWindowProperty(test_display(), DefaultRootWindow(test_display()), check_atom(), 0, 1, False,
                         XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
      data && count == 1)
    named = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return named;
}

class ManagerGone : public XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    if (screen_is_managed()) window_manager_kill();
  }
  void TearDown() override {
    stop(&program_);
    if (screen_is_managed()) window_manager_kill();
    XDeleteProperty(test_display(), DefaultRootWindow(test_display()), check_atom());
    XSync(test_display(), False);
  }
  // openbox, ended as a crash ends it: its check window goes, the root still names it.
  void leave_a_dead_manager() {
    ASSERT_TRUE(window_manager_start_command({"openbox", "--sm-disable"}, 30000));
    ASSERT_TRUE(wait_until([] { return root_check() != 0; }, 5000));
    const Window dead = root_check();
    window_manager_kill();
    ASSERT_EQ(root_check(), dead) << "the ended manager's name is gone from the root";
  }
  Program program_;
};

TEST_F(ManagerGone, AManagerKilledBeforeTheStartLeavesAProgramThatRunsAsWithoutOne) {
  leave_a_dead_manager();
  Window w = 0;
  RgbImage result;
  ASSERT_TRUE(run_short_to_result(&program_, &w, &result));
  EXPECT_EQ(place_of(w), (Place{0, 0, 640, 400}));
  ASSERT_TRUE(key_to_final_prompt(w)) << "no final prompt";
  tap(w, XK_space);
  ASSERT_TRUE(wait_exit(&program_, 5000));
  EXPECT_EQ(exit_code(program_), 0);
}

TEST_F(ManagerGone, GarbageInTheRootsManagerPropertyNeverStopsTheStart) {
  const Window other = XCreateSimpleWindow(test_display(), DefaultRootWindow(test_display()), 0, 0, 1, 1,
                                           0, 0, 0);  // a window of another client
  const unsigned long other_id = other, zero = 0, dead = 0x1fffff0;
  const unsigned short half = 7;
  const struct {
    const char* what;
    Atom type;
    int format;
    const void* data;
  } cases[] = {
      {"zero", XA_WINDOW, 32, &zero},
      {"a window that never existed", XA_WINDOW, 32, &dead},
      {"a window of another client", XA_WINDOW, 32, &other_id},
      {"another type", XA_CARDINAL, 32, &dead},
      {"another format", XA_WINDOW, 16, &half},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    XChangeProperty(test_display(), DefaultRootWindow(test_display()), check_atom(), c.type, c.format,
                    PropModeReplace, static_cast<const unsigned char*>(c.data), 1);
    XSync(test_display(), False);
    program_ = Program{};
    ASSERT_TRUE(launch(&program_));
    const Window w = wait_window();
    ASSERT_NE(w, 0u) << "no window: " << (has_exited(&program_) ? "it ended" : "");
    EXPECT_TRUE(picture_becomes(w, title_mismatch, 5000));
    ASSERT_TRUE(send_close(w));
    ASSERT_TRUE(wait_exit(&program_, 3000));
    EXPECT_EQ(exit_code(program_), 0);
    stop(&program_);
  }
  XDestroyWindow(test_display(), other);
}

TEST_F(ManagerGone, AManagerReplacedBeforeTheStartIsTheOneFollowed) {
  leave_a_dead_manager();
  ASSERT_TRUE(window_manager_start_command({"twm"}, 30000));  // twm frames windows and writes no check
  ASSERT_TRUE(launch(&program_));
  const Window w = wait_window();
  ASSERT_NE(w, 0u);
  EXPECT_TRUE(picture_becomes(w, title_mismatch, 5000));
  ASSERT_TRUE(wait_until([&] { return frame_of(w) != w; }, 3000)) << "twm did not take the window";
  const Place windowed = place_of(w);
  alt_enter(w);
  EXPECT_TRUE(wait_until([&] { return place_of(w) == Place{0, 0, 1280, 1024} && has_settled(w); }, 3000));
  for (int i = 0; i < 4; ++i) alt_enter(w);
  EXPECT_TRUE(wait_until([&] { return place_of(w) == windowed && has_settled(w); }, 3000));
}

TEST_F(ManagerGone, AManagerKilledWhileTheProgramRunsLeavesAWorkingWindow) {
  ASSERT_TRUE(window_manager_start_command({"openbox", "--sm-disable"}, 30000));
  ASSERT_TRUE(wait_until([] { return root_check() != 0; }, 5000));
  ASSERT_TRUE(launch(&program_));
  const Window w = wait_window();
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(picture_becomes(w, title_mismatch, 5000));
  window_manager_kill();
  // The server hands the window back to the root where the frame was.
  ASSERT_TRUE(wait_until([&] { return frame_of(w) == w; }, 3000));
  EXPECT_TRUE(comes_back_after_cover(w, title_mismatch));
  // Snap-back with no manager: a size made from outside goes back to the frame's.
  XResizeWindow(test_display(), w, 900, 700);
  XSync(test_display(), False);
  EXPECT_TRUE(wait_until([&] { return window_is(w, 640, 400) && has_settled(w); }, 3000));
  // Full screen by the no-manager rule: the whole screen from 0,0, and back to the same place.
  const Place windowed = place_of(w);
  alt_enter(w);
  EXPECT_TRUE(wait_until([&] { return place_of(w) == Place{0, 0, 1280, 1024}; }, 3000));
  for (int i = 0; i < 4; ++i) alt_enter(w);
  EXPECT_TRUE(wait_until([&] { return place_of(w) == windowed && has_settled(w); }, 3000));
  ASSERT_TRUE(send_close(w));
  ASSERT_TRUE(wait_exit(&program_, 3000));
  EXPECT_EQ(exit_code(program_), 0);
}

}  // namespace
