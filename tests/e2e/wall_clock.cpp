// The window under a wall clock that steps, as NTP, a resumed virtual machine or a user setting
// the time makes it step: at the title, in the loop and at the final prompt the window goes on
// showing what happens and the run ends as usual. The preload (tests/support/wall_clock_step.c)
// moves only the wall clock; the monotonic clock runs on.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/support/xvfb.h"

namespace {

using namespace e2e;

enum class StepAt { Title, Loop, Prompt };

struct WallStep {
  const char* name;
  StepAt at;
  long long to_ms_from_start;  // where the wall clock lands, from the program's start
};

// Just before the start: a library timer that compared wall-clock readings with the start would
// see a time before it, then, once the clock passed the start again, a timer due far away.
constexpr long long BeforeStartMs = -200;
constexpr long long DayAheadMs = 86'400'000;
// The rest of the loop after the pause: a tenth of the benchmark's, with its allowance.
constexpr int LoopResultMs = BenchmarkMs / 10;

const WallStep WallSteps[] = {
    {"BackPastTheStartAtTheTitle", StepAt::Title, BeforeStartMs},
    {"BackPastTheStartInTheLoop", StepAt::Loop, BeforeStartMs},
    {"BackPastTheStartAtThePrompt", StepAt::Prompt, BeforeStartMs},
    {"ADayAheadInTheLoop", StepAt::Loop, DayAheadMs},
};

void PrintTo(const WallStep& step, std::ostream* out) { *out << step.name; }

class WallClock : public XvfbTest, public ::testing::WithParamInterface<WallStep> {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    char folder[] = "/tmp/qv_wall_clock_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    command_ = folder_ + "/step";
  }
  void TearDown() override {
    stop(&program_);
    std::remove((command_ + ".done").c_str());
    std::remove(command_.c_str());
    rmdir(folder_.c_str());
  }

  // Steps the program's wall clock and waits until the step is in effect.
  ::testing::AssertionResult step_wall_clock(long long to_ms_from_start) {
    {
      const std::string part = command_ + ".part";
      std::ofstream out(part);
      out << to_ms_from_start << "\n";
      out.close();
      if (!out || std::rename(part.c_str(), command_.c_str()) != 0)
        return ::testing::AssertionFailure() << "cannot write the step command";
    }
    const std::string done = command_ + ".done";
    if (!wait_until([&] { return access(done.c_str(), F_OK) == 0; }, 2000))
      return ::testing::AssertionFailure() << "the preload never took the step";
    // A clock put just before the start passes it again a moment later, and the timers armed in
    // between are the ones that would hang. The wait is for the program's wall clock, which runs
    // at the real pace, to get past every start the program may have read: its window library
    // started after the preload (the program's start) and before the window was found.
    if (to_ms_from_start < 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(-to_ms_from_start + 300) + window_found_ - launched_);
    return ::testing::AssertionSuccess();
  }

  // The launch and the window found, on the test's clock.
  bool launch_and_find(std::vector<std::string> environment, Window* w) {
    launched_ = std::chrono::steady_clock::now();
    if (!launch(&program_, {}, QV_SHORT_BINARY, environment)) return false;
    *w = wait_window();
    window_found_ = std::chrono::steady_clock::now();
    return *w != 0;
    return ::testing::AssertionSuccess();
  }

  std::string folder_, command_;
  std::chrono::steady_clock::time_point launched_, window_found_;
  Program program_;
};

TEST_P(WallClock, TheWindowGoesOnAndTheRunEnds) {
  const WallStep& step = GetParam();
  // A loop to step in is long enough to be held by Pause before it ends by itself.
  const bool in_loop = step.at == StepAt::Loop;
  Window w = 0;
  ASSERT_TRUE(launch_and_find({std::string("LD_PRELOAD=") + QV_WALL_CLOCK_STEP, "QV_WALL_STEP_FILE=" + command_,
                               in_loop ? "QV_LOOP_LIMIT=600000" : "QV_LOOP_LIMIT=2000"},
                              &w));

  if (step.at == StepAt::Title) {
    ASSERT_TRUE(title_prompt_shown(w));
    ASSERT_TRUE(step_wall_clock(step.to_ms_from_start));
  }
  if (in_loop) {
    // Into the loop: its first rows fill, which only a presentation after the key shows.
    ASSERT_TRUE(start_benchmark(w)) << "the loop never showed";
    tap(w, XK_Pause);
    RgbImage held;
    ASSERT_TRUE(picture_holds_still(w, &held, 5000));
    ASSERT_TRUE(step_wall_clock(step.to_ms_from_start));
  }
  // The key that starts the loop (or ends the pause); the short loop may be over before its ink
  // could be seen, so the result line is the sign that the key was taken.
  bool result_out = false;
  for (int attempt = 0; attempt < 3 && !result_out; ++attempt) {
    tap(w, XK_space);
    result_out = wait_until([&] { return has_exited(&program_) || program_.output.find('\n') != std::string::npos; },
                            in_loop ? LoopResultMs : LoopStartMs);
  }
  ASSERT_TRUE(result_out);
  ASSERT_FALSE(program_.exited);
  const std::vector<std::string> lines = lines_of(program_.output);
  ASSERT_EQ(lines.size(), 1u) << program_.output;
  ASSERT_TRUE(picture_becomes(w, [&](const RgbImage& image) {
    return text_mismatch(image, 7, 23, lines[0], palette_rgb(2));
  }, 3000)) << "the result never showed in the window";
  ASSERT_TRUE(key_to_final_prompt(w));

  if (step.at == StepAt::Prompt) {
    ASSERT_TRUE(step_wall_clock(step.to_ms_from_start));
    // A full-screen step is applied at a presentation: the window covers the screen only while
    // presentations go on.
    const int screen_width = DisplayWidth(test_display(), DefaultScreen(test_display()));
    const int screen_height = DisplayHeight(test_display(), DefaultScreen(test_display()));
    alt_enter(w);
    ASSERT_TRUE(wait_until([&] { return window_is(w, screen_width, screen_height); }, 3000))
        << "the window never went full screen";
  }
  tap(w, XK_space);
  ASSERT_TRUE(wait_exit(&program_, 5000));
  EXPECT_EQ(exit_code(program_), 0);
}

INSTANTIATE_TEST_SUITE_P(Steps, WallClock, ::testing::ValuesIn(WallSteps),
                         [](const ::testing::TestParamInfo<WallStep>& info) { return info.param.name; });

}  // namespace
