// The real binary under a tiling manager (i3 with a minimal configuration, started once for this
// test binary), which gives the window the whole screen at once and answers every size request
// with the size it gave: the title shown at once in the size the manager imposed, no request
// after the manager's answer however many frames follow, the result and prompt screens, full
// screen, and the close request at each phase.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "tests/e2e/harness.h"
#include "tests/e2e/request_count.h"
#include "tests/support/xvfb.h"

namespace {

using namespace e2e;

// No key bindings (i3's default one on Alt+Enter would take the program's key), no bar.
bool start_tiling_manager() {
  static std::string config;
  if (config.empty()) {
    char path[] = "/tmp/qv_tiling_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return false;
    const char text[] = "# i3 config file (v4)\nfont pango:monospace 8\n";
    const bool written = write(fd, text, sizeof text - 1) == static_cast<ssize_t>(sizeof text - 1);
    close(fd);
    if (!written) return false;
    config = path;
  }
  if (screen_is_managed()) return true;
  // i3 loads its fonts first: on a loaded machine that can take many seconds.
  return window_manager_start_command({"i3", "-c", config.c_str()}, 30000);
}

// No ink outside the 640 x 400 picture at the window's top-left corner.
std::string nothing_beside_the_frame(const RgbImage& image) {
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x)
      if ((x >= 640 || y >= 400) && image.pixel(x, y) != 0)
        return "ink at " + std::to_string(x) + "," + std::to_string(y);
  return "";
}

class Tiling : public XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    ASSERT_TRUE(start_tiling_manager()) << "i3 did not start";
  }
  void TearDown() override {
    stop_counting(&count_);
    stop(&program_);
  }
  Window start() {
    EXPECT_TRUE(launch(&program_));
    const Window w = wait_window();
    EXPECT_NE(w, 0u);
    return w;
  }
  Program program_;
  RequestCount count_;
};

// Class rules of tiling managers match the window's class when they manage it: it is there when
// the window first shows.
TEST_F(Tiling, TheWindowCarriesItsClassAndNameWhenManaged) {
  const Window w = start();
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(wait_until([&] { return viewable(w); }, StartupMs));
  EXPECT_EQ(window_names_mismatch(w, WindowName), "");
}

TEST_F(Tiling, TitleIsOnScreenAtOnceInTheSizeTheManagerImposed) {
  const Window w = start();
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(wait_until([&] { return viewable(w); }, StartupMs));
  // Within half a second of being viewable; the bound allows for a loaded machine, yet the window
  // stayed black for good before.
  EXPECT_TRUE(picture_becomes(w, title_mismatch, 1000));
  int width = 0, height = 0;
  ASSERT_TRUE(window_size(w, &width, &height));
  EXPECT_GT(width, 640) << "the manager's size is kept";
  EXPECT_GT(height, 400);
  EXPECT_EQ(nothing_beside_the_frame(picture(w)), "");
  // It stays: nothing takes the picture away afterwards.
  EXPECT_FALSE(wait_until([&] { return !title_mismatch(picture(w)).empty(); }, 1000));
}

TEST_F(Tiling, TheLoopAsksForNoSizeAfterTheManagersAnswer) {
  const Window w = start();
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(start_counting(&count_, w));
  ASSERT_TRUE(picture_becomes(w, title_mismatch, 2000));
  ASSERT_TRUE(start_benchmark(w));
  const int before = counted(&count_);
  EXPECT_LE(before, 1) << "the answered request was asked again before the loop";
  const auto begin = std::chrono::steady_clock::now();
  const RgbImage first = picture(w);
  // Three seconds of the loop: frame after frame, each of them once asked for the frame's size.
  wait_until([&] { return std::chrono::steady_clock::now() - begin > std::chrono::seconds(3); }, 4000);
  EXPECT_LE(counted(&count_) - before, 1);
  EXPECT_NE(picture(w).rgb, first.rgb) << "the loop stopped";
  EXPECT_EQ(nothing_beside_the_frame(picture(w)), "");
}

TEST_F(Tiling, ResultAndFinalPromptAreRightAndTheThirdKeyEnds) {
  Window w = 0;
  RgbImage result;
  ASSERT_TRUE(run_short_to_result(&program_, &w, &result));
  EXPECT_EQ(nothing_beside_the_frame(result), "");
  ASSERT_TRUE(key_to_final_prompt(w)) << "no final prompt";
  tap(w, XK_space);
  ASSERT_TRUE(wait_exit(&program_, 5000));
  EXPECT_EQ(exit_code(program_), 0);
}

TEST_F(Tiling, AltEnterCoversTheScreenAndGivesTheTileBack) {
  const Window w = start();
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(picture_becomes(w, title_mismatch, 2000));
  int tile_w = 0, tile_h = 0;
  ASSERT_TRUE(window_size(w, &tile_w, &tile_h));
  const int screen_w = DisplayWidth(test_display(), DefaultScreen(test_display()));
  const int screen_h = DisplayHeight(test_display(), DefaultScreen(test_display()));
  alt_enter(w);
  EXPECT_TRUE(wait_until([&] { return window_is(w, screen_w, screen_h); }, 3000)) << "no full screen";
  for (int i = 0; i < 4; ++i) alt_enter(w);
  EXPECT_TRUE(wait_until([&] { return window_is(w, tile_w, tile_h) && has_settled(w); }, 3000));
  EXPECT_TRUE(picture_becomes(w, cells_mismatch, 1000));  // the first press started the loop
}

TEST_F(Tiling, CloseEndsTheRunAtEachPhase) {
  enum Phase { Title, Loop, Result };
  const struct {
    const char* what;
    Phase phase;
  } cases[] = {{"title", Title}, {"loop", Loop}, {"result", Result}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    program_ = Program{};
    Window w = 0;
    if (c.phase == Result) {
      RgbImage result;
      ASSERT_TRUE(run_short_to_result(&program_, &w, &result));
    } else {
      w = start();
      ASSERT_NE(w, 0u);
      ASSERT_TRUE(picture_becomes(w, title_mismatch, 2000));
      if (c.phase == Loop) {
        ASSERT_TRUE(start_benchmark(w));
      }
    }
    ASSERT_TRUE(send_close(w));
    ASSERT_TRUE(wait_exit(&program_, 3000)) << "the close request was lost";
    EXPECT_EQ(exit_code(program_), 0);
    stop(&program_);
  }
}

}  // namespace
