// The window's picture on the real binary, read back with XGetImage and compared with what the
// font and the palette say: the title screen, the loop's area, the Pause key's freeze, and the
// picture coming back after another window covered it on each still screen.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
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
  // Lays a window of a colour no page draws over the whole window, checks that the screen shows
  // it there, takes it away and waits until back(picture) holds; back returns "" when the picture
  // is right, else what is wrong. The server keeps no covered pixels: until the program repaints,
  // the uncovered window shows the cover's colour.
  static ::testing::AssertionResult comes_back_after_cover(
      Window w, const std::function<std::string(const RgbImage&)>& back) {
    constexpr uint32_t CoverColour = 0xFF00FF;
    const Window cover = cover_window(w, CoverColour);
    if (cover == 0) return ::testing::AssertionFailure() << "no covering window";
    const bool covered = wait_until([&] {
      XWindowAttributes a;
      return XGetWindowAttributes(test_display(), w, &a) &&
             screen_pixel(w, a.width / 2, a.height / 2) == CoverColour;
    }, 2000);
    uncover(cover);
    if (!covered) return ::testing::AssertionFailure() << "the cover never showed in the window";
    std::string wrong;
    if (wait_until([&] { return (wrong = back(picture(w))).empty(); }, 500))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "not back 0.5 s after uncovering: " << wrong;
  }
  // back() for a still screen: every pixel as in want.
  static std::function<std::string(const RgbImage&)> same_as(const RgbImage& want) {
    return [want](const RgbImage& image) -> std::string {
      if (image.width != want.width || image.height != want.height) return "another size";
      size_t differing = 0;
      for (size_t i = 0; i < want.rgb.size(); i += 3)
        differing += std::memcmp(&want.rgb[i], &image.rgb[i], 3) != 0;
      return differing == 0 ? "" : std::to_string(differing) + " pixels differ";
    };
  }
  Program program_;
};

// "" when the title screen stands in the picture exactly as the font and palette draw it.
std::string title_mismatch(const RgbImage& image) {
  struct Line {
    int row;
    const char* text;
    int colour;
  };
  const Line lines[] = {{6, TitleLine1, 2}, {7, TitleLine2, 3}, {8, TitleLine3, 5}};
  for (const Line& l : lines) {
    std::string mismatch = text_mismatch(image, l.row, 23, l.text, palette_rgb(l.colour));
    if (!mismatch.empty()) return mismatch;
    const int end = 23 + static_cast<int>(std::strlen(l.text));
    if (ink_in_cells(image, l.row, l.row, 1, 22) + ink_in_cells(image, l.row, l.row, end, 80) != 0)
      return "ink beside the title on row " + std::to_string(l.row);
  }
  return ink_in_cells(image, 1, 5, 1, 80) == 0 ? "" : "ink above the title";
}

TEST_F(Pixels, TitleLinesExactToThePixel) {
  const Window w = start();
  ASSERT_NE(w, 0u);
  std::string mismatch;
  EXPECT_TRUE(wait_until([&] { return (mismatch = title_mismatch(picture(w))).empty(); }, 5000))
      << mismatch;
}

// ---- Covered and uncovered ----------------------------------------------------------------------

TEST_F(Pixels, TitleScreenComesBackAfterAnotherWindowCoveredIt) {
  const Window w = start();
  ASSERT_NE(w, 0u);
  std::string mismatch;
  ASSERT_TRUE(wait_until([&] { return (mismatch = title_mismatch(picture(w))).empty(); }, 5000))
      << mismatch;
  for (int round = 0; round < 2; ++round) EXPECT_TRUE(comes_back_after_cover(w, title_mismatch)) << round;
}

TEST_F(Pixels, ResultScreenComesBackAfterAnotherWindowCoveredIt) {
  ASSERT_TRUE(launch(&program_, {}, QV_SHORT_BINARY, {"QV_LOOP_LIMIT=2000"}));
  const Window w = wait_window();
  ASSERT_NE(w, 0u);
  // The short loop can be over before its ink could be seen: the result line is the sign it ran.
  bool result_out = false;
  for (int attempt = 0; attempt < 3 && !result_out; ++attempt) {
    tap(w, XK_space);
    result_out = wait_until([&] { return has_exited(&program_) || program_.output.find('\n') != std::string::npos; },
                            LoopStartMs);
  }
  ASSERT_TRUE(result_out) << "no result line";
  ASSERT_FALSE(program_.exited);
  const std::string line = lines_of(program_.output).front();
  RgbImage result;
  ASSERT_TRUE(wait_until([&] {
    result = picture(w);
    return text_mismatch(result, 7, 23, line, palette_rgb(2)).empty();
  }, 2000)) << "no result on row 7";
  EXPECT_TRUE(comes_back_after_cover(w, same_as(result)));
}

TEST_F(Pixels, PausedLoopComesBackAsThePageStands) {
  const Window w = start();
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(start_benchmark(w));
  tap(w, XK_Pause);
  RgbImage frozen;
  ASSERT_TRUE(wait_until([&] {
    frozen = picture(w);
    return !frozen.rgb.empty() && !wait_until([&] { return picture(w).rgb != frozen.rgb; }, 300);
  }, 3000)) << "the screen kept changing after Pause";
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
