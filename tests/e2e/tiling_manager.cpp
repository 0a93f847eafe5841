// The real binary under a tiling manager (i3 with a minimal configuration, started once for this
// test binary), which gives the window the whole screen at once and answers every size request
// with the size it gave: the title shown at once in the size the manager imposed, no request
// after the manager's answer however many frames follow, the result and prompt screens, full
// screen, and the close request at each phase. And a tile lower than the frame, below two other
// windows: the whole frame shows in it, scaled down.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/request_count.h"
#include "tests/support/xvfb.h"
#include "tools/recognition/screens.h"

namespace {

using namespace e2e;

// No key bindings (i3's default one on Alt+Enter would take the program's key), no bar. Windows
// that share the screen stack one above another (a lone window has the whole screen).
bool start_tiling_manager() {
  static std::string config;
  if (config.empty()) {
    char path[] = "/tmp/qv_tiling_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return false;
    const char text[] = "# i3 config file (v4)\nfont pango:monospace 8\ndefault_orientation vertical\n";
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
    for (Window w : others_) XDestroyWindow(test_display(), w);
    XSync(test_display(), False);
  }
  Window start() {
    EXPECT_TRUE(launch(&program_));
    const Window w = wait_window();
    EXPECT_NE(w, 0u);
    return w;
  }
  Program program_;
  RequestCount count_;
  std::vector<Window> others_;  // other clients' windows sharing the screen
};

// The window as the driver reads it: 8 bits a channel.
WindowPicture window_picture(Window w) {
  const RgbImage image = picture(w);
  WindowPicture p;
  p.window_width = p.width = image.width;
  p.window_height = p.height = image.height;
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) p.pixels.push_back(image.pixel(x, y));
  return p;
}

// Lit pixels of the picture outside a rectangle (the black bars beside a scaled-down frame).
int ink_outside(const RgbImage& image, const FramePlacement& r) {
  int lit = 0;
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x)
      if ((x < r.x || x >= r.x + r.width || y < r.y || y >= r.y + r.height) && image.pixel(x, y) != 0) ++lit;
  return lit;
}

// Pixels of a colour in the window's rows first..last (inclusive).
int colour_in_rows(Window w, int first, int last, uint32_t rgb) {
  const RgbImage image = picture(w);
  int found = 0;
  for (int y = std::max(first, 0); y <= last && y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) found += image.pixel(x, y) == rgb;
  return found;
}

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

// Below two other windows the tile is lower than the frame: the frame is drawn whole, scaled down
// with its aspect between black bars, so the final prompt on row 25 shows in the window (drawn 1:1
// it lay below the tile's bottom edge), and the driver's recognition finds each screen where the
// window draws it.
TEST_F(Tiling, ATileLowerThanTheFrameShowsTheWholeFrame) {
  Display* d = test_display();
  for (uint32_t rgb : {0x203040u, 0x402030u}) {
    others_.push_back(XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 400, 300, 0, 0, rgb));
    XMapRaised(d, others_.back());
  }
  XSync(d, False);
  ASSERT_TRUE(wait_until([&] { return viewable(others_[0]) && viewable(others_[1]); }, 10000));
  ASSERT_TRUE(launch(&program_, {}, QV_SHORT_BINARY, {"QV_LOOP_LIMIT=2000"}));
  const Window w = wait_window();
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(wait_until([&] { return viewable(w) && has_settled(w); }, StartupMs));
  int width = 0, height = 0;
  ASSERT_TRUE(window_size(w, &width, &height));
  ASSERT_LT(height, 400) << "the tile is not lower than the frame";
  ASSERT_GT(width, 640);
  // Centred, as high as the tile and 1.6 times as wide.
  const FramePlacement own = frame_placements(width, height)[0];
  EXPECT_EQ(own.y, 0);
  EXPECT_EQ(own.height, height);
  EXPECT_NEAR(own.width, height * 1.6, 1.0);
  EXPECT_NEAR(own.x, (width - own.width) / 2, 1.0);
  const auto shows = [&](const std::function<bool(const WindowPicture&)>& screen) {
    return wait_until([&] { return screen(window_picture(w)); }, 5000);
  };
  EXPECT_TRUE(shows([&](const WindowPicture& p) { return shows_title(p, own); }));
  EXPECT_EQ(ink_outside(picture(w), own), 0) << "ink on the bars";

  title_prompt_shown(w);
  bool result_out = false;
  for (int attempt = 0; attempt < 3 && !result_out; ++attempt) {
    tap(w, XK_space);
    result_out = wait_until([&] { return has_exited(&program_) || program_.output.find('\n') != std::string::npos; },
                            LoopStartMs);
  }
  ASSERT_TRUE(result_out && !program_.exited) << "no result line";
  const std::string line = lines_of(program_.output).front();
  EXPECT_TRUE(shows([&](const WindowPicture& p) { return shows_result(p, own, line); }));

  // Row 25 is the frame's last 16 of 400 rows: the window's bottom rows hold its green.
  const int row25 = own.y + own.height * 24 / 25;
  EXPECT_EQ(colour_in_rows(w, row25, own.y + own.height - 1, palette_rgb(2)), 0) << "row 25 lit before the prompt";
  bool prompt = false;
  for (int attempt = 0; attempt < 3 && !prompt; ++attempt) {
    tap(w, XK_space);
    prompt = wait_until([&] { return colour_in_rows(w, row25, own.y + own.height - 1, palette_rgb(2)) > 0; }, 3000);
  }
  ASSERT_TRUE(prompt) << "the final prompt never showed in the window";
  EXPECT_TRUE(shows([&](const WindowPicture& p) { return shows_prompt(p, own, line); }));
  EXPECT_FALSE(shows_result(window_picture(w), own, line)) << "the prompt read as the result screen";
  EXPECT_EQ(ink_outside(picture(w), own), 0) << "ink on the bars";
  tap(w, XK_space);
  ASSERT_TRUE(wait_exit(&program_, 5000));
  EXPECT_EQ(exit_code(program_), 0);
}

}  // namespace
