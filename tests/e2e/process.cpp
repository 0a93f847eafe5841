// The real binary under a private Xvfb: the ways a run ends, its exit codes and its standard
// output, and the window's own behaviour (close button, snap-back, full screen).
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "tests/e2e/harness.h"
#include "tests/support/xvfb.h"

namespace {

using namespace e2e;

class Process : public XvfbTest {
 protected:
  void TearDown() override { stop(&program_); }

  // Launches the binary (the shipped one unless told otherwise) and waits for its window at the
  // title screen.
  Window start(const char* binary = QV_BINARY, const std::vector<std::string>& environment = {}) {
    EXPECT_TRUE(launch(&program_, {}, binary, environment));
    const Window w = wait_window();
    EXPECT_NE(w, 0u) << "no window named " << WindowName;
    return w;
  }

  // Runs the benchmark to its final prompt; keys typed during the loop are typed here too.
  void run_to_final_prompt(Window w) {
    ASSERT_TRUE(start_benchmark(w));
    for (int i = 0; i < 10; ++i) tap(w, XK_a);
    ASSERT_TRUE(wait_until([&] { return has_exited(&program_) || program_.output.find('\n') != std::string::npos; },
                           BenchmarkMs));
    ASSERT_FALSE(program_.exited) << "ended at the result";
    // The screen shows the same text as the line, on row 7 from column 23, in colour 2.
    const std::string line = lines_of(program_.output).front();
    std::string mismatch;
    EXPECT_TRUE(wait_until([&] {
      RgbImage image;
      mismatch = read_window_pixels(w, &image) ? text_mismatch(image, 7, 23, line, palette_rgb(2)) : "unreadable";
      return mismatch.empty();
    }, 2000)) << mismatch;
    // The result waits for a key, then the prompt appears alone on row 25.
    ASSERT_TRUE(key_to_final_prompt(w)) << "no final prompt on row 25";
    const char prompt_text[] = "Press any key to continue";
    EXPECT_TRUE(wait_until([&] {
      RgbImage image;
      if (!read_window_pixels(w, &image)) return false;
      mismatch = text_mismatch(image, 25, 1, prompt_text);
      return mismatch.empty() && ink_in_cells(image, 25, 25, 26, 80) == 0 &&
             text_mismatch(image, 7, 23, line, palette_rgb(2)).empty();
    }, 2000)) << "prompt not alone on row 25: " << mismatch;
  }

  void expect_result_line_only() {
    const std::vector<std::string> lines = lines_of(program_.output);
    ASSERT_EQ(lines.size(), 1u) << program_.output;
    ASSERT_EQ(lines[0].rfind("Result: ", 0), 0u) << lines[0];
    const std::string number = lines[0].substr(8);
    char* end = nullptr;
    const double seconds = std::strtod(number.c_str(), &end);
    while (end && *end == ' ') ++end;
    EXPECT_TRUE(end && *end == 0) << "not a number: '" << number << "'";
    EXPECT_GT(seconds, 0.0);
  }

  Program program_;
};

// ---- Whole runs ---------------------------------------------------------------------------------

TEST_F(Process, FullRunEndsWithOneResultLineAndIgnoresKeysTypedBeforeThePrompt) {
  const Window w = start();
  ASSERT_NE(w, 0u);
  run_to_final_prompt(w);
  // The keys typed during the loop and the one that ended the result's wait are all gone.
  EXPECT_FALSE(wait_exit(&program_, 1500)) << "the final prompt did not wait for its key";
  tap(w, XK_space);
  ASSERT_TRUE(wait_exit(&program_, 3000));
  EXPECT_EQ(exit_code(program_), 0);
  expect_result_line_only();
}

// The loop's length does not matter here, as long as the keys typed during it come while it runs:
// a fifth of the passes, about a second, instead of the shipped five seconds.
TEST_F(Process, CloseWhileTheFinalPromptWaitsEndsAtOnce) {
  const Window w = start(QV_SHORT_BINARY, {"QV_LOOP_LIMIT=1000000"});
  ASSERT_NE(w, 0u);
  run_to_final_prompt(w);
  ASSERT_TRUE(send_close(w));
  ASSERT_TRUE(wait_exit(&program_, 1000));
  EXPECT_EQ(exit_code(program_), 0);
  expect_result_line_only();
}

// ---- Ends during the loop -----------------------------------------------------------------------

TEST_F(Process, CloseDuringTheLoopEndsWithinASecondAndTheWindowStaysUntilThen) {
  const Window w = start();
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(start_benchmark(w));
  ASSERT_TRUE(send_close(w));
  bool window_kept = true;
  const bool ended = wait_until([&] {
    if (has_exited(&program_)) return true;
    if (find_window_by_name(WindowName) != w) {
      // The window goes with the process's connection, a moment before the exit is reported;
      // only a window gone while the process lives on is a destroyed window.
      window_kept = window_kept && wait_exit(&program_, 200);
    }
    return false;
  }, 1000);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(window_kept) << "the close request destroyed the window";
  EXPECT_EQ(exit_code(program_), 0);
  EXPECT_EQ(program_.output, "");
}

TEST_F(Process, BreakKeysEndTheLoopWithoutAResult) {
  struct Case {
    const char* what;
    unsigned long modifier, key;
  };
  const Case cases[] = {
      {"Alt+F4", XK_Alt_L, XK_F4},
      {"Ctrl+Break", XK_Control_L, XK_Pause},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    program_ = Program{};
    const Window w = start();
    ASSERT_NE(w, 0u);
    ASSERT_TRUE(start_benchmark(w));
    focus_window(w);
    key_press_keysym(c.modifier);
    key_tap_keysym(c.key);
    key_release_keysym(c.modifier);
    ASSERT_TRUE(wait_exit(&program_, 2000));
    EXPECT_EQ(exit_code(program_), 0);
    EXPECT_EQ(program_.output, "");
    stop(&program_);
  }
}

TEST_F(Process, CloseWhilePausedEnds) {
  const Window w = start();
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(start_benchmark(w));
  tap(w, XK_Pause);
  ASSERT_TRUE(send_close(w));
  ASSERT_TRUE(wait_exit(&program_, 1000));
  EXPECT_EQ(exit_code(program_), 0);
  EXPECT_EQ(program_.output, "");
}

TEST_F(Process, KeyStormDuringTheLoopIsSurvived) {
  const Window w = start();
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(start_benchmark(w));
  focus_window(w);
  for (int i = 0; i < 3000; ++i) key_tap_keysym(XK_a + i % 26);
  ASSERT_FALSE(has_exited(&program_)) << "the storm ended the program";
  ASSERT_TRUE(send_close(w));
  ASSERT_TRUE(wait_exit(&program_, 2000));
  EXPECT_EQ(exit_code(program_), 0);
  EXPECT_EQ(program_.output, "");
}

// ---- The window ---------------------------------------------------------------------------------

TEST_F(Process, WindowSnapsBackAndStepsThroughFullScreen) {
  const Window w = start();
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(wait_until([&] { return window_is(w, 640, 400); }, 2000));

  // Storm of resizes: the window always comes back to the frame's size.
  for (int i = 0; i < 20; ++i) XResizeWindow(test_display(), w, 700 + i * 10, 500 + i * 5);
  XSync(test_display(), False);
  EXPECT_TRUE(wait_until([&] { return window_is(w, 640, 400); }, 1000));

  const int screen_w = DisplayWidth(test_display(), DefaultScreen(test_display()));
  const int screen_h = DisplayHeight(test_display(), DefaultScreen(test_display()));
  alt_enter(w);
  EXPECT_TRUE(wait_until([&] { return window_is(w, screen_w, screen_h); }, 2000));
  XWindowAttributes a;
  ASSERT_TRUE(XGetWindowAttributes(test_display(), w, &a));
  EXPECT_EQ(a.x, 0);  // without a window manager it must still cover the screen
  EXPECT_EQ(a.y, 0);
  for (int i = 0; i < 4; ++i) alt_enter(w);
  EXPECT_TRUE(wait_until([&] { return window_is(w, 640, 400); }, 2000));

  // Fifty presses in a row: ten whole cycles, so a window again, and it stays one.
  focus_window(w);
  key_press_keysym(XK_Alt_L);
  for (int i = 0; i < 50; ++i) key_tap_keysym(XK_Return);
  key_release_keysym(XK_Alt_L);
  EXPECT_TRUE(wait_until([&] { return window_is(w, 640, 400) && has_settled(w); }, 3000));

  ASSERT_TRUE(send_close(w));
  ASSERT_TRUE(wait_exit(&program_, 2000));
  EXPECT_EQ(exit_code(program_), 0);
}

// Fifty whole rounds of Alt+Enter, one press at a time, each state checked as it comes: every
// round must end where the first did (a press overtaking the answer to the one before it once left
// the window at the screen's size).
TEST_F(Process, FiftyAltEnterRoundsEachLandInTheRightState) {
  const Window w = start();
  ASSERT_NE(w, 0u);
  // Keys reach the program once its window is up and showing the title.
  ASSERT_TRUE(picture_becomes(w, title_mismatch, 5000));
  const int screen_w = DisplayWidth(test_display(), DefaultScreen(test_display()));
  const int screen_h = DisplayHeight(test_display(), DefaultScreen(test_display()));
  // The aspect-kept picture leaves black bars above and below on a screen taller than 16:10.
  const int bar = (screen_h - screen_w * 400 / 640) / 2;
  auto at = [&](int x, int y, int width, int height) {
    XWindowAttributes a;
    return XGetWindowAttributes(test_display(), w, &a) && a.x == x && a.y == y && a.width == width &&
           a.height == height;
  };
  std::string last_ink;
  // Only the bars are read: the whole screen at every poll made this test the suite's busiest.
  auto bars_black = [&] {
    if (bar <= 1) return false;
    for (int top : {0, screen_h - (bar - 1)}) {
      RgbImage strip;
      if (!read_window_region(w, 0, top, screen_w, bar - 1, &strip)) return false;
      for (int y = 0; y < strip.height; ++y)
        for (int x = 0; x < strip.width; x += 7)
          if (strip.pixel(x, y) != 0) {
            last_ink = std::to_string(x) + "," + std::to_string(top + y) + " " + std::to_string(strip.pixel(x, y));
            return false;
          }
    }
    return true;
  };
  for (int round = 1; round <= 50; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    alt_enter(w);  // stretched
    ASSERT_TRUE(wait_until([&] { return at(0, 0, screen_w, screen_h); }, 3000));
    alt_enter(w);  // stretched, smoothed
    alt_enter(w);  // aspect kept
    ASSERT_TRUE(wait_until([&] { return at(0, 0, screen_w, screen_h) && bars_black(); }, 3000)) << last_ink;
    alt_enter(w);  // aspect kept, smoothed
    ASSERT_TRUE(wait_until([&] { return at(0, 0, screen_w, screen_h) && bars_black(); }, 3000)) << last_ink;
    alt_enter(w);  // a window again, where it was
    ASSERT_TRUE(wait_until([&] { return at(0, 0, 640, 400) && has_settled(w); }, 3000));
  }
  ASSERT_TRUE(send_close(w));
  ASSERT_TRUE(wait_exit(&program_, 2000));
  EXPECT_EQ(exit_code(program_), 0);
}

TEST_F(Process, CloseRequestsInABurstAreNeverLost) {
  const Window w = start();
  ASSERT_NE(w, 0u);
  for (int i = 0; i < 500; ++i) send_close(w);
  ASSERT_TRUE(wait_exit(&program_, 2000));
  EXPECT_EQ(exit_code(program_), 0);
}

// ---- No display ---------------------------------------------------------------------------------

// Runs the binary with DISPLAY set to display and the given arguments; returns its exit status and
// its standard error.
static int run_on(const std::string& display, std::string* errors, const std::string& arguments = "") {
  char path[] = "/tmp/qv_nodisplay_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return -1;
  close(fd);
  const std::string command = "DISPLAY=" + display + " timeout 20 " + std::string(QV_BINARY) + " " +
                              arguments + " >/dev/null 2>" + path;
  const int status = std::system(command.c_str());
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  *errors = text.str();
  std::remove(path);
  return status;
}

// Each thread of the runtime's own is named after what it runs; the main thread, which runs the
// window, keeps the program's name. (The GL library's threads are its own.)
TEST_F(Process, ThreadsAreNamedAfterWhatTheyRun) {
  const Window w = start();
  ASSERT_NE(w, 0u);
  std::multiset<std::string> names;
  std::string main_name;
  const std::string tasks = "/proc/" + std::to_string(program_.pid) + "/task";
  DIR* folder = opendir(tasks.c_str());
  ASSERT_NE(folder, nullptr);
  while (const dirent* task = readdir(folder)) {
    if (task->d_name[0] == '.') continue;
    std::string name = read_file(tasks + "/" + task->d_name + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.insert(name);
    if (std::to_string(program_.pid) == task->d_name) main_name = name;
  }
  closedir(folder);
  std::string all;
  for (const std::string& n : names) all += " '" + n + "'";
  for (const char* name : {"qv-program", "qv-display", "qv-timer"})
    EXPECT_EQ(names.count(name), 1u) << name << " among" << all;
  EXPECT_EQ(main_name, "quorvane") << all;
}

TEST(ProcessWithoutDisplay, SaysSoInOneLineAndExitsWithOne) {
  std::string errors;
  const int status = run_on(":1999", &errors);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::vector<std::string> lines = lines_of(errors);
  ASSERT_EQ(lines.size(), 1u) << errors;
  EXPECT_NE(lines[0].find("display"), std::string::npos) << lines[0];
}

// The display probed is the one the window library opens: the last -display argument, else DISPLAY.
TEST(ProcessWithoutDisplay, ServerWithoutOpenGlIsRefusedInOneLine) {
  XvfbServer* good = xvfb_shared();
  ASSERT_NE(good, nullptr);
  const std::string good_name = ":" + std::to_string(good->display_number);
  // A server of its own, without the GLX extension. Started through the fixture, which makes sure
  // the server answering is this one and not another test process's that took the number first.
  XvfbServer without_gl;
  const bool up = xvfb_start(&without_gl, 10000, {"-extension", "GLX"});
  setenv("DISPLAY", good_name.c_str(), 1);  // xvfb_start pointed it at the new server
  const std::string display = ":" + std::to_string(without_gl.display_number);

  struct Case {
    const char* what;
    std::string environment, arguments, named;   // named: the display the line must name
  };
  const Case refused[] = {
      {"DISPLAY without OpenGL", display, "", display},
      {"-display without OpenGL", good_name, "-display " + display, display},
      {"the last -display counts", good_name, "-display " + good_name + " -display " + display, display},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    if (!up) break;
    std::string errors;
    const int status = run_on(c.environment, &errors, c.arguments);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::vector<std::string> lines = lines_of(errors);
    ASSERT_EQ(lines.size(), 1u) << errors;
    EXPECT_EQ(lines[0].rfind("quorvane: ", 0), 0u) << "not the program's own line: " << lines[0];
    EXPECT_NE(lines[0].find("GLX"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("'" + c.named + "'"), std::string::npos) << lines[0];
  }

  // DISPLAY names the server without OpenGL, -display a good one: the program starts there.
  Program program;
  if (up) {
    setenv("DISPLAY", display.c_str(), 1);
    EXPECT_TRUE(launch(&program, {"-display", good_name}));
    setenv("DISPLAY", good_name.c_str(), 1);
    const Window w = wait_window();
    EXPECT_NE(w, 0u) << "no window on the display named by -display";
    if (w != 0) {
      EXPECT_TRUE(send_close(w));
      EXPECT_TRUE(wait_exit(&program, 2000));
      EXPECT_EQ(exit_code(program), 0);
    }
    stop(&program);
  }
  xvfb_stop(&without_gl);
  ASSERT_TRUE(up) << "no server without GLX";
}

TEST(ProcessWithoutDisplay, DisplayArgumentWithoutANameIsRefusedInOneLine) {
  std::string errors;
  const int status = run_on(":1999", &errors, "-display");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::vector<std::string> lines = lines_of(errors);
  ASSERT_EQ(lines.size(), 1u) << errors;
  EXPECT_NE(lines[0].find("-display"), std::string::npos) << lines[0];
}

}  // namespace
