// The window's picture on the real binary, read back with XGetImage and compared with what the
// font and the palette say: the title screen, the loop's area, and the Pause key's freeze.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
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
  // An empty picture while the window cannot be read (not mapped yet): the checks then fail and
  // the polls go on.
  static RgbImage picture(Window w) {
    RgbImage image;
    if (!read_window_pixels(w, &image)) image = RgbImage{};
    return image;
  }
  Program program_;
};

TEST_F(Pixels, TitleLinesExactToThePixel) {
  const Window w = start();
  ASSERT_NE(w, 0u);
  struct Line {
    int row;
    const char* text;
    int colour;
  };
  const Line lines[] = {{6, TitleLine1, 2}, {7, TitleLine2, 3}, {8, TitleLine3, 5}};
  std::string mismatch;
  const bool shown = wait_until([&] {
    const RgbImage image = picture(w);
    mismatch.clear();
    for (const Line& l : lines) {
      mismatch = text_mismatch(image, l.row, 23, l.text, palette_rgb(l.colour));
      if (!mismatch.empty()) return false;
      const int end = 23 + static_cast<int>(std::strlen(l.text));
      if (ink_in_cells(image, l.row, l.row, 1, 22) + ink_in_cells(image, l.row, l.row, end, 80) != 0) {
        mismatch = "ink beside the title on row " + std::to_string(l.row);
        return false;
      }
    }
    return ink_in_cells(image, 1, 5, 1, 80) == 0 || (mismatch = "ink above the title", false);
  }, 5000);
  EXPECT_TRUE(shown) << mismatch;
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
  // Once the program holds, the picture stops changing: alike over 300 ms, which is several
  // refreshes (two grabs a few milliseconds apart can match while the loop still runs).
  RgbImage frozen;
  ASSERT_TRUE(wait_until([&] {
    frozen = picture(w);
    return !frozen.rgb.empty() && !wait_until([&] { return picture(w).rgb != frozen.rgb; }, 300);
  }, 3000)) << "the screen kept changing after Pause";
  EXPECT_FALSE(wait_until([&] { return picture(w).rgb != frozen.rgb; }, 1000))
      << "the screen changed during the pause";
  tap(w, XK_space);
  EXPECT_TRUE(wait_until([&] { return picture(w).rgb != frozen.rgb; }, 2000))
      << "the loop did not go on after a key";
}

}  // namespace
