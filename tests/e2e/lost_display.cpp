// The X server going away while the benchmark runs: every run ends at once with exit code 1 and
// one line on standard error, whichever thread meets the dead connection first.
#include <gtest/gtest.h>

#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "tests/e2e/harness.h"
#include "tests/support/xvfb.h"
#include "tests/support/run_output.h"

namespace {

using namespace e2e;

// The program's window among the top-level windows of a server without a window manager.
Window find_program_window(Display* d) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  Window found = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return 0;
  for (unsigned i = 0; i < count && found == 0; ++i) {
    char* name = nullptr;
    XWindowAttributes attributes;
    if (XFetchName(d, children[i], &name) && name != nullptr) {
      if (std::string(name) == WindowName && XGetWindowAttributes(d, children[i], &attributes) &&
          attributes.map_state == IsViewable)
        found = children[i];
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

// Ink in the top five text rows: the loop has begun (the title screen leaves them blank).
bool loop_running(Display* d, Window w) {
  XImage* image = XGetImage(d, w, 0, 0, 640, 5 * CellHeight, AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  bool lit = false;
  for (int y = 0; y < image->height && !lit; ++y)
    for (int x = 0; x < image->width && !lit; ++x) lit = (XGetPixel(image, x, y) & 0xFFFFFF) != 0;
  XDestroyImage(image);
  return lit;
}

// A key at the title screen, on the test's own connection to the private server.
bool start_loop(Display* d, Window w) {
  const KeyCode space = XKeysymToKeycode(d, XK_space);
  for (int attempt = 0; attempt < 3; ++attempt) {
    XSetInputFocus(d, w, RevertToPointerRoot, CurrentTime);
    XTestFakeKeyEvent(d, space, True, CurrentTime);
    XTestFakeKeyEvent(d, space, False, CurrentTime);
    XSync(d, False);
    if (wait_until([&] { return loop_running(d, w); }, LoopStartMs)) return true;
  }
  return false;
}

TEST(LostDisplay, EveryRunEndsAtOnceWithOneLineAndExitCodeOne) {
  const unsigned seed = std::random_device{}();
  RecordProperty("seed", static_cast<int>(seed));
  std::mt19937 random(seed);
  // The moment the server goes, after the loop has begun: spread over the first half second, so
  // the loss meets the threads in different places (the event wait, a key-state query, a frame).
  std::uniform_int_distribution<int> delay_ms(0, 500);
  // A window that goes while the test looks at it is not an error here.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  char errors_path[] = "/tmp/qv_lost_display_XXXXXX";
  const int errors_fd = mkstemp(errors_path);
  ASSERT_GE(errors_fd, 0);
  close(errors_fd);

  for (int trial = 0; trial < 10; ++trial) {
    const int delay = delay_ms(random);
    SCOPED_TRACE("trial " + std::to_string(trial) + ", seed " + std::to_string(seed) + ", " +
                 std::to_string(delay) + " ms into the loop");
    XvfbServer server;
    ASSERT_TRUE(xvfb_start(&server));
    const std::string name = ":" + std::to_string(server.display_number);
    Display* d = XOpenDisplay(name.c_str());
    ASSERT_NE(d, nullptr);
    Program program;
    ASSERT_TRUE(launch(&program, {}, QV_BINARY, {}, errors_path));
    Window w = 0;
    const bool up = wait_until([&] { return (w = find_program_window(d)) != 0; }, StartupMs) &&
                    start_loop(d, w);
    // The test's own connection goes first: its loss would end the test process.
    XCloseDisplay(d);
    if (!up) {
      stop(&program);
      xvfb_stop(&server);
      FAIL() << "the loop did not start";
    }

    // Choosing the moment, not waiting for a condition.
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    const auto lost = std::chrono::steady_clock::now();
    xvfb_stop(&server);
    const auto left = std::chrono::milliseconds(1000) -
                      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - lost);
    const bool ended = wait_exit(&program, static_cast<int>(std::max<long long>(left.count(), 0)));
    stop(&program);
    ASSERT_TRUE(ended) << "still running a second after the server went";
    ASSERT_TRUE(WIFEXITED(program.status)) << "ended by signal " << WTERMSIG(program.status);
    EXPECT_EQ(exit_code(program), 1);
    const std::vector<std::string> lines = lines_of(read_file(errors_path));
    ASSERT_EQ(lines.size(), 1u) << read_file(errors_path);
    EXPECT_EQ(lines[0], "quorvane: the display '" + name + "' was lost");
    EXPECT_EQ(program.output, "");
  }
  std::remove(errors_path);
}

}  // namespace
