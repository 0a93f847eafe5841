// Window behaviour without a window: the sizing and full-screen steps, the Alt+Enter cycle, the
// presentation timer and the title hand-off, watched through a recording WindowSystem.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "runtime/display/frame_ring.h"
#include "runtime/display/renderer.h"
#include "runtime/display/window.h"
#include "runtime/frame/frame.h"

namespace {

// Everything the window file asked of the window system, in order.
std::vector<std::string> Calls;
bool ManagerRuns = false;
bool ManagerFullScreen = true;   // the manager lists the full-screen state
uint32_t ManagerChanges = 0;
bool Answered = true;            // the window system has answered the last request
bool Misplaced = false;          // the next settle finds the window elsewhere
bool ButtonHeld = false;         // a pointer button is down
bool Maximised = false;          // the manager ignored the request to leave the maximised state
int64_t Now = 1000;  // the window file's clock
int32_t StartX = 100, StartY = 50;
int32_t ScreenW = 1280, ScreenH = 1024;  // the screen's size
int32_t DecorationW = 0, DecorationH = 0;  // the manager's frame beyond the window's inside
int DecorationsMeasured = 0;

void record(const std::string& call) { Calls.push_back(call); }

class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    frame_init();
    Now = 1000;
    window_init();
    Calls.clear();
    ManagerRuns = false;
    ManagerFullScreen = true;
    ManagerChanges = 0;
    Answered = true;
    Misplaced = false;
    ButtonHeld = false;
    Maximised = false;
    StartX = 100;
    StartY = 50;
    ScreenW = 1280;
    ScreenH = 1024;
    DecorationW = DecorationH = 0;
    DecorationsMeasured = 0;
    WindowCalls.maximised_state_kept = [] { return Maximised; };
    WindowCalls.remanage_window = [](int32_t w, int32_t h) {
      Answered = false;
      record("remanage " + std::to_string(w) + "x" + std::to_string(h));
    };
    WindowCalls.pointer_held = [] { return ButtonHeld; };
    WindowCalls.now_ms = [] { return Now; };
    WindowCalls.leave_maximised = [] { record("leave maximised"); };
    WindowCalls.post_redisplay = [] { record("redisplay"); };
    WindowCalls.reshape_window = [](int32_t w, int32_t h) {
      Answered = false;
      record("reshape " + std::to_string(w) + "x" + std::to_string(h));
    };
    WindowCalls.place_window = [](int32_t x, int32_t y, int32_t w, int32_t h, bool raise) {
      Answered = false;
      record("place " + std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(w) + "x" +
             std::to_string(h) + (raise ? " raised" : ""));
    };
    WindowCalls.settle_placement = [] {
      if (!Misplaced) return false;
      Misplaced = false;
      Answered = false;
      record("settle");
      return true;
    };
    WindowCalls.set_full_screen_state = [](bool on) {
      Answered = false;
      record(on ? "full screen" : "leave full screen");
    };
    WindowCalls.manager_does_full_screen = [] { return ManagerFullScreen; };
    WindowCalls.manager_changes = [] { return ManagerChanges; };
    WindowCalls.request_answered = [] { return Answered; };
    WindowCalls.screen_size = [](int32_t* w, int32_t* h) {
      *w = ScreenW;
      *h = ScreenH;
    };
    WindowCalls.frame_decoration = [](int32_t* w, int32_t* h) {
      ++DecorationsMeasured;
      *w = DecorationW;
      *h = DecorationH;
    };
    WindowCalls.set_title = [](const char* t) { record(std::string("title ") + t); };
    WindowCalls.has_window_manager = [] { return ManagerRuns; };
    WindowCalls.window_position = [](int32_t* x, int32_t* y) {
      *x = StartX;
      *y = StartY;
    };
    WindowCalls.sleep_ms = [](uint32_t ms) { record("sleep " + std::to_string(ms)); };
    WindowCalls.rearm_timer = [](uint32_t ms) { record("timer " + std::to_string(ms)); };
    window_reshaped(640, 400);  // the window system's first report
    Calls.clear();
  }
  void TearDown() override { frame_init(); }

  // The window system's answer to the last request: the window's size.
  static void answer(int32_t w, int32_t h) {
    window_reshaped(w, h);
    Answered = true;
  }
  // One presentation of a 640 x 400 frame, with the window system granting any size it was asked.
  static void present() {
    size_window_to_frame(640, 400);
    for (const std::string& call : Calls) {
      int x = 0, y = 0, w = 0, h = 0;
      if (call == "full screen") answer(1280, 1024);
      if (std::sscanf(call.c_str(), "reshape %dx%d", &w, &h) == 2) answer(w, h);
      if (std::sscanf(call.c_str(), "place %d,%d %dx%d", &x, &y, &w, &h) == 4) answer(w, h);
    }
  }
};

// ---- Alt+Enter ----------------------------------------------------------------------------------

TEST_F(Window, AltEnterCyclesThroughTheFullScreenModes) {
  struct Step {
    int32_t mode, smooth, width, height;
  };
  const Step steps[] = {
      {1, 0, 1280, 1024},  // stretched
      {1, 1, 1280, 1024},  // stretched, smoothed
      {2, 0, 1280, 1024},  // aspect kept
      {2, 1, 1280, 1024},  // aspect kept, smoothed
      {0, 1, 640, 400},    // back to a window; the smoothing stays but a window ignores it
      {1, 0, 1280, 1024},  // round again, not smoothed
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE("press " + std::to_string(i + 1));
    step_full_screen();
    present();
    Calls.clear();
    EXPECT_EQ(FullScreenMode.load(), steps[i].mode);
    EXPECT_EQ(FullScreenSmooth.load(), steps[i].smooth);
    EXPECT_EQ(FullScreenRequest.load(), -1);
    EXPECT_EQ(WindowWidth.load(), steps[i].width);
    EXPECT_EQ(WindowHeight.load(), steps[i].height);
  }
}

TEST_F(Window, PressesFasterThanPresentationsLandWhereTheCycleSays) {
  // Rows: presses made before one presentation, then the mode and smoothing the window ends in.
  struct Case {
    int presses;
    int32_t mode, smooth;
  };
  const Case cases[] = {{1, 1, 0}, {2, 1, 1}, {3, 2, 0}, {4, 2, 1}, {5, 0, 1}, {6, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE("presses " + std::to_string(c.presses));
    SetUp();
    for (int i = 0; i < c.presses; ++i) step_full_screen();
    present();
    EXPECT_EQ(FullScreenMode.load(), c.mode);
    EXPECT_EQ(FullScreenSmooth.load(), c.smooth);
    EXPECT_EQ(FullScreenRequest.load(), -1);
    if (c.mode == 0) {
      EXPECT_TRUE(Calls.empty()) << Calls.front();  // the window never left
    }
  }
}

// ---- Sizing -------------------------------------------------------------------------------------

TEST_F(Window, SnapsBackToTheFrameSize) {
  struct Case {
    bool manager;
    std::vector<std::string> calls;
  };
  // A manager keeps a maximised window's size whatever is asked, so it is asked to leave that state.
  const Case cases[] = {
      {false, {"reshape 640x400", "redisplay"}},
      {true, {"leave maximised", "reshape 640x400", "redisplay"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manager ? "with a window manager" : "without a window manager");
    SetUp();
    ManagerRuns = c.manager;
    window_reshaped(800, 600);  // the user dragged the border or maximised the window
    Calls.clear();
    size_window_to_frame(640, 400);
    EXPECT_EQ(Calls, c.calls);
    EXPECT_EQ(ResizePending.load(), 1u);
    answer(640, 400);
    Calls.clear();
    size_window_to_frame(640, 400);
    EXPECT_TRUE(Calls.empty());
    EXPECT_EQ(ResizePending.load(), 0u);
    EXPECT_EQ(WindowReshaped.load(), 3u);  // the renderer presents three more times at the new size
  }
}

TEST_F(Window, AnotherFrameSizeResizesTheWindow) {
  size_window_to_frame(640, 800);
  EXPECT_EQ(Calls, (std::vector<std::string>{"reshape 640x800", "redisplay"}));
}

// ---- A screen smaller than the frame -----------------------------------------------------------

TEST(WindowSize, NoLargerThanTheScreenWithTheFramesAspect) {
  const struct {
    const char* what;
    int32_t fw, fh, sw, sh;
    WindowSize want;
  } cases[] = {
      {"a larger screen", 640, 400, 1280, 1024, {640, 400}},
      {"a screen of the frame's size", 640, 400, 640, 400, {640, 400}},
      {"half the frame's size", 640, 400, 320, 200, {320, 200}},
      {"too low: the height decides", 640, 400, 1024, 300, {480, 300}},
      {"too narrow: the width decides", 640, 400, 320, 1024, {320, 200}},
      {"a pixel narrower: rounded down to fit", 640, 400, 639, 400, {639, 399}},
      {"a taller frame", 640, 800, 1024, 768, {614, 768}},
      {"a screen of one pixel", 640, 400, 1, 1, {1, 1}},
      {"a screen of unknown size", 640, 400, 0, 0, {640, 400}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const WindowSize got = window_size_for(c.fw, c.fh, c.sw, c.sh);
    EXPECT_EQ(got.width, c.want.width);
    EXPECT_EQ(got.height, c.want.height);
  }
}

// On a 320 x 200 screen the window asks for 320 x 200, once; back from full screen it returns to
// that size, not the frame's.
TEST_F(Window, OnAScreenSmallerThanTheFrameTheWindowFitsTheScreen) {
  ScreenW = 320;
  ScreenH = 200;
  size_window_to_frame(640, 400);
  EXPECT_EQ(Calls, (std::vector<std::string>{"reshape 320x200", "redisplay"}));
  answer(320, 200);
  Calls.clear();
  size_window_to_frame(640, 400);
  size_window_to_frame(640, 400);
  EXPECT_TRUE(Calls.empty()) << "the size that fits is the frame's own here";
  step_full_screen();
  present();
  Calls.clear();
  for (int press = 0; press < 4; ++press) step_full_screen();  // through every mode, back to a window
  present();
  EXPECT_EQ(FullScreenMode.load(), 0);
  EXPECT_EQ(WindowWidth.load(), 320);
  EXPECT_EQ(WindowHeight.load(), 200);
}

// A manager's frame (borders, a title bar) must fit on a small screen too; on a screen that holds
// the frame it is not allowed for, and the picture stays 1:1.
TEST_F(Window, TheManagersFrameIsAllowedForOnlyOnAScreenSmallerThanTheFrame) {
  const struct {
    const char* what;
    int32_t screen_w, screen_h;
    std::vector<std::string> calls;
  } cases[] = {
      {"320 x 200: 318 x 175 left", 320, 200, {"reshape 280x175", "redisplay"}},
      {"640 x 400: the frame itself", 640, 400, {}},
      {"640 x 480", 640, 480, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();  // a window just reported at 640 x 400, nothing asked yet
    ScreenW = c.screen_w;
    ScreenH = c.screen_h;
    DecorationW = 2;
    DecorationH = 25;
    size_window_to_frame(640, 400);
    EXPECT_EQ(Calls, c.calls);
  }
}

// Measuring the manager's frame takes round trips: not at every presentation, but again after a
// reshape and after a second (a manager may frame the window without resizing it).
TEST_F(Window, TheManagersFrameIsMeasuredAfterAReshapeAndEverySecond) {
  ScreenW = 320;
  ScreenH = 200;
  DecorationW = 2;
  DecorationH = 25;
  size_window_to_frame(640, 400);
  answer(280, 175);
  EXPECT_EQ(DecorationsMeasured, 1);
  for (int i = 0; i < 5; ++i) size_window_to_frame(640, 400);
  EXPECT_EQ(DecorationsMeasured, 2) << "once more after the reshape only";
  DecorationH = 40;  // the manager framed it anew
  Calls.clear();
  Now += 999;
  size_window_to_frame(640, 400);
  EXPECT_TRUE(Calls.empty());
  Now += 1;
  size_window_to_frame(640, 400);
  EXPECT_EQ(DecorationsMeasured, 3);
  EXPECT_EQ(Calls, (std::vector<std::string>{"reshape 256x160", "redisplay"}));
}

TEST_F(Window, FullScreenWaitsForAPendingResize) {
  window_reshaped(700, 500);
  size_window_to_frame(640, 400);  // snap-back asked; the window system has not confirmed it
  ASSERT_EQ(ResizePending.load(), 1u);
  step_full_screen();
  Calls.clear();
  size_window_to_frame(640, 400);  // the request waits, and no snap-back while it is pending
  EXPECT_TRUE(Calls.empty());
  EXPECT_EQ(FullScreenMode.load(), 0);
  EXPECT_EQ(FullScreenRequest.load(), 1);
  answer(640, 400);
  size_window_to_frame(640, 400);
  EXPECT_EQ(Calls, (std::vector<std::string>{"place 0,0 1280x1024 raised"}));
  EXPECT_EQ(FullScreenMode.load(), 1);
}

TEST_F(Window, FullScreenGoesAheadWhenAResizeIsNeverConfirmed) {
  ManagerRuns = true;
  window_reshaped(1280, 1000);     // maximised
  size_window_to_frame(640, 400);  // snap-back asked; this manager never answers
  step_full_screen();
  Calls.clear();
  Now += ResizeWaitMs - 1;
  size_window_to_frame(640, 400);
  EXPECT_TRUE(Calls.empty()) << "still within the wait";
  EXPECT_EQ(FullScreenRequest.load(), 1);
  Now += 1;
  size_window_to_frame(640, 400);
  EXPECT_EQ(Calls, (std::vector<std::string>{"full screen"}));
  EXPECT_EQ(FullScreenMode.load(), 1);
  EXPECT_EQ(FullScreenRequest.load(), -1);

  // Back to a window: the full screen's own answer is waited for in its turn, within the same bound.
  for (int i = 0; i < 4; ++i) step_full_screen();
  Calls.clear();
  size_window_to_frame(640, 400);
  EXPECT_TRUE(Calls.empty());
  Now += ResizeWaitMs;
  size_window_to_frame(640, 400);
  EXPECT_EQ(Calls, (std::vector<std::string>{"leave full screen", "reshape 640x400", "redisplay"}));
  EXPECT_EQ(FullScreenMode.load(), 0);
  EXPECT_EQ(ResizePending.load(), 1u);
}

TEST_F(Window, FullScreenThroughTheManagerOrByCoveringTheScreen) {
  struct Case {
    bool manager;
    std::vector<std::string> enter, leave;
  };
  const Case cases[] = {
      {false, {"place 0,0 1280x1024 raised"}, {"place 100,50 640x400", "redisplay"}},
      {true, {"full screen"}, {"leave full screen", "reshape 640x400", "redisplay"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manager ? "with a window manager" : "without a window manager");
    SetUp();
    ManagerRuns = c.manager;
    step_full_screen();
    size_window_to_frame(640, 400);
    EXPECT_EQ(Calls, c.enter);
    answer(1280, 1024);
    for (int i = 0; i < 4; ++i) step_full_screen();  // the rest of the cycle, back to a window
    Calls.clear();
    size_window_to_frame(640, 400);
    EXPECT_EQ(Calls, c.leave);
    EXPECT_EQ(FullScreenMode.load(), 0);
  }
}

// ---- A manager that decides the size -------------------------------------------------------------

// A tiling manager gave the window 1276 x 1004 and answers the snap-back with that size again.
TEST_F(Window, ARefusedSizeIsAskedOnceMoreOnlyAfterAChange) {
  struct Case {
    const char* change;
    std::function<void()> make;
    int32_t frame_width, frame_height;
  };
  const Case cases[] = {
      {"nothing", [] {}, 640, 400},
      {"the manager resized the window", [] { answer(638, 1004); }, 640, 400},
      {"another manager", [] { ++ManagerChanges; }, 640, 400},
      {"a frame of another size", [] {}, 640, 480},
      {"full screen and back", [] {
         step_full_screen();
         present();
         for (int i = 0; i < 4; ++i) step_full_screen();
         size_window_to_frame(640, 400);  // leaving asks for the frame's size; the manager gives
         answer(1276, 1004);              // the tile back
       }, 640, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    SetUp();
    ManagerRuns = true;
    answer(1276, 1004);
    size_window_to_frame(640, 400);
    ASSERT_EQ(Calls, (std::vector<std::string>{"leave maximised", "reshape 640x400", "redisplay"}));
    Answered = true;  // the answer: the window keeps its size, so no reshape
    Calls.clear();
    for (int frame = 0; frame < 100; ++frame) size_window_to_frame(640, 400);
    EXPECT_TRUE(Calls.empty()) << "asked again without a change: " << Calls.front();
    Calls.clear();
    c.make();
    for (int frame = 0; frame < 100; ++frame) size_window_to_frame(c.frame_width, c.frame_height);
    const size_t asked = std::count_if(Calls.begin(), Calls.end(),
                                       [](const std::string& call) { return call.rfind("reshape", 0) == 0; });
    EXPECT_EQ(asked, std::string(c.change) == "nothing" ? 0u : 1u);
  }
}

// A manager that grants sizes keeps the size while the user drags the border: a refusal that
// comes during the drag is asked about once more when the button is up.
TEST_F(Window, ARefusalDuringADragIsAskedAgainOnceTheButtonIsUp) {
  ManagerRuns = true;
  ButtonHeld = true;
  answer(900, 700);                // the drag's last size
  size_window_to_frame(640, 400);  // asked; refused during the drag
  Answered = true;
  Calls.clear();
  for (int frame = 0; frame < 50; ++frame) size_window_to_frame(640, 400);
  EXPECT_TRUE(Calls.empty()) << "asked while the button is down";
  ButtonHeld = false;
  for (int frame = 0; frame < 50; ++frame) size_window_to_frame(640, 400);
  EXPECT_EQ(Calls, (std::vector<std::string>{"leave maximised", "reshape 640x400", "redisplay"}));
}

// The manager grants the size, then the user's drag ends at the size the window had when it asked.
TEST_F(Window, ASizeThatComesBackAfterAGrantedRequestIsAskedAbout) {
  ManagerRuns = true;
  answer(660, 412);
  size_window_to_frame(640, 400);
  answer(640, 400);  // granted
  answer(660, 412);  // the drag's end
  Calls.clear();
  for (int frame = 0; frame < 20; ++frame) size_window_to_frame(640, 400);
  EXPECT_EQ(Calls, (std::vector<std::string>{"leave maximised", "reshape 640x400", "redisplay"}));
}

// A manager busy with the user's drag may drop the request without an answer.
TEST_F(Window, AnUnansweredRequestIsAskedOnceMoreAndASecondSilenceStands) {
  ManagerRuns = true;
  answer(900, 700);
  int requests = 0;
  for (int frame = 0; frame < 200; ++frame) {
    Calls.clear();
    size_window_to_frame(640, 400);
    requests += static_cast<int>(std::count(Calls.begin(), Calls.end(), "reshape 640x400"));
    Now += 10;  // never answered
  }
  EXPECT_EQ(requests, 2);
}

TEST_F(Window, AManagerAnsweringEachRequestWithAnotherSizeGetsOneRequestPerAnswer) {
  ManagerRuns = true;
  answer(700, 500);
  int requests = 0;
  for (int round = 0; round < 300; ++round) {
    Calls.clear();
    for (int frame = 0; frame < 5; ++frame) size_window_to_frame(640, 400);
    requests += static_cast<int>(std::count(Calls.begin(), Calls.end(), "reshape 640x400"));
    answer(701 + round, 500);  // never the size asked
  }
  EXPECT_EQ(requests, 300);
}

// The answer to an older request (the full screen's size arriving late) does not let the next
// request go: presses faster than the window system never leave the window in the wrong state.
TEST_F(Window, AFullScreenRequestWaitsForTheAnswerToTheRequestBeforeIt) {
  step_full_screen();
  size_window_to_frame(640, 400);
  ASSERT_EQ(Calls, (std::vector<std::string>{"place 0,0 1280x1024 raised"}));
  for (int i = 0; i < 4; ++i) step_full_screen();  // back to a window before the answer came
  Calls.clear();
  window_reshaped(640, 400);  // a report older than the request: not its answer
  size_window_to_frame(640, 400);
  EXPECT_TRUE(Calls.empty());
  answer(1280, 1024);
  size_window_to_frame(640, 400);
  EXPECT_EQ(Calls, (std::vector<std::string>{"place 100,50 640x400", "redisplay"}));
  EXPECT_EQ(FullScreenMode.load(), 0);
}

TEST_F(Window, FullScreenWithoutTheManagersStateCoversTheScreenAndComesBackToThePixel) {
  struct Case {
    const char* what;
    bool manager, manager_full_screen, manager_ends;
    std::vector<std::string> enter, leave;
  };
  const Case cases[] = {
      {"a manager without the full-screen state", true, false, false,
       {"place 0,0 1280x1024 raised"}, {"place 100,50 640x400", "redisplay"}},
      {"the manager ended while full screen", true, true, true,
       {"full screen"}, {"place 100,50 640x400", "redisplay"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    ManagerRuns = c.manager;
    ManagerFullScreen = c.manager_full_screen;
    step_full_screen();
    size_window_to_frame(640, 400);
    EXPECT_EQ(Calls, c.enter);
    answer(1280, 1024);
    if (c.manager_ends) {
      ManagerRuns = false;
      ++ManagerChanges;
    }
    for (int i = 0; i < 4; ++i) step_full_screen();
    Calls.clear();
    size_window_to_frame(640, 400);
    EXPECT_EQ(Calls, c.leave);
  }
}

// A manager that keeps the maximised state whatever is asked (it ignores the state's removal, and
// so the size) gets the window anew at the frame's size, once until a size is granted again.
TEST_F(Window, AManagerThatKeepsAMaximisedWindowGetsItAnewOnce) {
  const std::vector<std::string> snap_back{"leave maximised", "reshape 640x400", "redisplay"};
  struct Case {
    const char* what;
    bool kept;                   // the manager kept the state after the request to leave it
    bool maximised_again;        // the window taken on anew is maximised once more
    std::vector<std::string> after_answer;
    bool left_and_maximised = false;  // the manager left the state, then the user maximised again
  };
  const Case cases[] = {
      {"a manager that leaves the state", false, false, {}},
      {"a manager that keeps the state", true, false, {"remanage 640x400"}},
      {"a manager that maximises every window it takes on", true, true, {"remanage 640x400"}},
      {"a maximise again before the answer was read", false, false, snap_back, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    ManagerRuns = true;
    Maximised = true;
    answer(1918, 1036);
    Calls.clear();
    size_window_to_frame(640, 400);
    ASSERT_EQ(Calls, snap_back);
    Maximised = c.kept || c.left_and_maximised;
    if (c.kept) {
      Answered = true;  // the answer: the size stays
    } else {
      answer(640, 400);
    }
    if (c.left_and_maximised) answer(1918, 1036);
    Calls.clear();
    size_window_to_frame(640, 400);
    EXPECT_EQ(Calls, c.after_answer);
    if (!c.kept) continue;
    Calls.clear();
    if (!c.maximised_again) {
      Maximised = false;
      answer(640, 400);
      for (int frame = 0; frame < 20; ++frame) size_window_to_frame(640, 400);
      EXPECT_TRUE(Calls.empty());
      // Granted: a later maximise gets the same treatment again.
      Maximised = true;
      answer(1918, 1036);
      size_window_to_frame(640, 400);
      Answered = true;
      size_window_to_frame(640, 400);
      EXPECT_EQ(Calls.back(), "remanage 640x400");
      continue;
    }
    answer(1918, 1036);
    for (int frame = 0; frame < 20; ++frame) {
      size_window_to_frame(640, 400);
      Answered = true;  // every answer keeps the size
    }
    EXPECT_EQ(Calls, snap_back) << "withdrawn again, or asked more than once";
  }
}

// A manager's way back from its full-screen state may put the window elsewhere: once it has
// answered, the window is asked to go back where it was.
TEST_F(Window, LeavingTheManagersFullScreenGoesBackToWhereTheWindowWas) {
  struct Case {
    const char* what;
    int32_t back_x, back_y;  // where the manager put the window's inside
    std::vector<std::string> after_answer;
  };
  const Case cases[] = {
      {"put back where it was", 100, 50, {}},
      {"moved by its frame's margin", 68, 18, {"place 100,50 640x400"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    ManagerRuns = true;
    step_full_screen();
    size_window_to_frame(640, 400);
    ASSERT_EQ(Calls, (std::vector<std::string>{"full screen"}));
    answer(1280, 1024);
    for (int i = 0; i < 4; ++i) step_full_screen();
    size_window_to_frame(640, 400);
    StartX = c.back_x;
    StartY = c.back_y;
    answer(640, 400);
    Calls.clear();
    size_window_to_frame(640, 400);
    EXPECT_EQ(Calls, c.after_answer);
    Answered = true;
    Calls.clear();
    for (int frame = 0; frame < 20; ++frame) size_window_to_frame(640, 400);
    EXPECT_TRUE(Calls.empty()) << "asked again: " << Calls.front();
  }
}

TEST_F(Window, AMisplacedWindowIsCorrectedOnceAfterTheAnswer) {
  step_full_screen();
  size_window_to_frame(640, 400);
  Misplaced = true;
  answer(1280, 1024);
  Calls.clear();
  size_window_to_frame(640, 400);
  EXPECT_EQ(Calls, (std::vector<std::string>{"settle"}));
  EXPECT_EQ(ResizePending.load(), 1u);  // the correction is a request of its own
  Answered = true;
  Calls.clear();
  size_window_to_frame(640, 400);
  EXPECT_TRUE(Calls.empty());
  EXPECT_EQ(ResizePending.load(), 0u);
}

TEST_F(Window, NoFrameYetChangesNothing) {
  window_reshaped(800, 600);
  Calls.clear();
  size_window_to_frame(0, 0);
  EXPECT_TRUE(Calls.empty());
}

// ---- Timer, close, title ------------------------------------------------------------------------

// The timer runs at sixty a second while something waits to be presented, and sleeps once a pass
// finds nothing: an idle window costs the main thread no wake-ups.
TEST_F(Window, TimerRearmsOnlyWhileAPresentationWaits) {
  struct Case {
    const char* what;
    std::function<void()> make;
    bool rearmed;
  };
  const Case cases[] = {
      {"nothing", [] {}, false},
      {"a finished frame", [] { FrameRing[1].state.store(FrameReady); }, true},
      {"a repaint", [] { RepaintRequested.store(1); }, true},
      {"a full-screen step", [] { FullScreenRequest.store(FullScreenStretched); }, true},
      {"a size change owed a presentation", [] { WindowReshaped.store(1); }, true},
      {"a size request unanswered", [] { ResizePending.store(1); }, true},
      {"no picture yet", [] { software_screen_hardware_frame = 0; }, true},
      // The title is applied by the pass itself: nothing is left to present for it.
      {"a new title", [] { set_window_title_bytes("Bench", 5); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    frame_ring_init();
    RepaintRequested.store(0);
    FullScreenRequest.store(FullScreenNone);
    WindowReshaped.store(0);
    ResizePending.store(0);
    software_screen_hardware_frame = 1;  // a picture exists
    WindowCreated.store(1);
    c.make();
    Calls.clear();
    window_timer(0);
    std::vector<std::string> expected;
    if (std::string(c.what) == "a new title") expected.push_back("title Bench");
    expected.push_back("redisplay");
    if (c.rearmed) expected.push_back("timer 16");
    EXPECT_EQ(Calls, expected);
  }
  software_screen_hardware_frame = 0;
  frame_ring_init();
}

// A sleeping timer is woken by what the main thread learns between passes (a title from the
// program thread, a finished frame), and an armed one is left alone.
TEST_F(Window, ASleepingTimerWakesForWhatWaits) {
  frame_ring_init();
  RepaintRequested.store(0);
  FullScreenRequest.store(FullScreenNone);
  WindowReshaped.store(0);
  ResizePending.store(0);
  software_screen_hardware_frame = 1;
  WindowTimerDueMs.store(0);
  Calls.clear();
  keep_window_timer();
  EXPECT_TRUE(Calls.empty()) << "armed with nothing to present";
  set_window_title_bytes("Bench", 5);
  keep_window_timer();
  EXPECT_EQ(Calls, (std::vector<std::string>{"timer 0"}));
  apply_window_title();
  FrameRing[0].state.store(FrameReady);
  Calls.clear();
  keep_window_timer();
  EXPECT_EQ(Calls, (std::vector<std::string>{"timer 0"}));
  WindowTimerDueMs.store(12345);  // armed already
  Calls.clear();
  keep_window_timer();
  EXPECT_TRUE(Calls.empty());
  WindowTimerDueMs.store(0);
  software_screen_hardware_frame = 0;
  frame_ring_init();
}

TEST_F(Window, CloseAsksTheProcessToEndAndNothingElse) {
  CloseRequest.store(0);
  close_hook();
  close_hook();
  EXPECT_EQ(CloseRequest.load(), 1u);
  EXPECT_TRUE(Calls.empty());
}

TEST_F(Window, TitleBeforeTheWindowIsUsedAtCreation) {
  EXPECT_STREQ(take_window_title_for_creation(), "Untitled");
  set_window_title_bytes("Bench", 5);
  EXPECT_STREQ(take_window_title_for_creation(), "Bench");
  WindowCreated.store(1);
  apply_window_title();
  EXPECT_TRUE(Calls.empty());  // creation already used it
}

TEST_F(Window, TitleAfterTheWindowReachesItFromTheMainThreadOnly) {
  take_window_title_for_creation();
  WindowCreated.store(1);
  set_window_title_bytes("first", 5);
  set_window_title_bytes("second", 6);
  EXPECT_TRUE(Calls.empty());  // the program thread never calls the window system
  apply_window_title();
  apply_window_title();
  EXPECT_EQ(Calls, (std::vector<std::string>{"title second"}));
}

TEST_F(Window, TitleIsIgnoredWhileAnErrorIsPending) {
  take_window_title_for_creation();
  WindowCreated.store(1);
  PendingError.store(5);
  set_window_title_bytes("lost", 4);
  PendingError.store(0);
  apply_window_title();
  EXPECT_TRUE(Calls.empty());
}

}  // namespace
