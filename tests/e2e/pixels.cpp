// The window's picture on the real binary, read back with XGetImage and compared with what the
// font and the palette say: the title screen, the loop's area, the Pause key's freeze, and the
// picture coming back after another window covered it on each still screen.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "program/program.h"
#include "tests/e2e/harness.h"
#include "tests/support/xvfb.h"

namespace {

using namespace e2e;

class Pixels : public XvfbTest {
 protected:
  void TearDown() override { stop(&program_); }
  Window start() {
    EXPECT_TRUE(launch(&program_));
    const Window w = wait_window();
    EXPECT_NE(w, 0u);
    return w;
  }
  Program program_;
};

TEST_F(Pixels, TitleLinesExactToThePixel) {
  const Window w = start();
  ASSERT_NE(w, 0u);
  EXPECT_TRUE(picture_becomes(w, title_mismatch, 5000));
}

// ---- Covered and uncovered ----------------------------------------------------------------------

TEST_F(Pixels, TitleScreenComesBackAfterAnotherWindowCoveredIt) {
  const Window w = start();
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(picture_becomes(w, title_mismatch, 5000));
  for (int round = 0; round < 2; ++round) EXPECT_TRUE(comes_back_after_cover(w, title_mismatch)) << round;
}

TEST_F(Pixels, ResultScreenComesBackAfterAnotherWindowCoveredIt) {
  Window w = 0;
  RgbImage result;
  ASSERT_TRUE(run_short_to_result(&program_, &w, &result));
  EXPECT_TRUE(comes_back_after_cover(w, same_as(result)));
}

TEST_F(Pixels, PausedLoopComesBackAsThePageStands) {
  const Window w = start();
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(start_benchmark(w));
  tap(w, XK_Pause);
  RgbImage frozen;
  ASSERT_TRUE(picture_holds_still(w, &frozen, 3000)) << "the screen kept changing after Pause";
  // The first repaint shows the page as the pause holds it, which can be a few refreshes newer
  // than the picture frozen on the screen; from then on it is the picture every repaint gives.
  EXPECT_TRUE(comes_back_after_cover(w, cells_mismatch));
  const RgbImage page = picture(w);
  EXPECT_TRUE(comes_back_after_cover(w, same_as(page)));
  EXPECT_FALSE(wait_until([&] { return picture(w).rgb != page.rgb; }, 300)) << "moved during the pause";
}

TEST_F(Pixels, LoopInkStaysInsideRowsOneToTwentyThreeAndColumnsOneToSeventyNine) {
  const Window w = start();
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(start_benchmark(w));
  for (int sample = 0; sample < 20; ++sample) {
    const RgbImage image = picture(w);
    EXPECT_EQ(ink_in_cells(image, 1, 25, 80, 80), 0) << "column 80, sample " << sample;
    EXPECT_EQ(ink_in_cells(image, 25, 25, 1, 80), 0) << "row 25, sample " << sample;
    // Row 24 shows at most the cursor, left at column 1 after a line printed on row 23.
    EXPECT_EQ(ink_in_cells(image, 24, 24, 2, 80), 0) << "row 24, sample " << sample;
    EXPECT_GT(ink_in_cells(image, 1, 23, 1, 79), 0) << "no characters, sample " << sample;
    // Spacing between samples, not a wait for anything: the check must hold at every moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

TEST_F(Pixels, PauseFreezesTheScreenUntilAnotherKey) {
  const Window w = start();
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(start_benchmark(w));
  focus_window(w);
  key_tap_keysym(XK_Pause);
  // Once the program holds, the picture stops changing.
  RgbImage frozen;
  ASSERT_TRUE(picture_holds_still(w, &frozen, 3000)) << "the screen kept changing after Pause";
  EXPECT_FALSE(wait_until([&] { return picture(w).rgb != frozen.rgb; }, 1000))
      << "the screen changed during the pause";
  tap(w, XK_space);
  EXPECT_TRUE(wait_until([&] { return picture(w).rgb != frozen.rgb; }, 2000))
      << "the loop did not go on after a key";
}

}  // namespace
