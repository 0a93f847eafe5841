// The real binary under a manager that frames windows but knows no full-screen state (twm,
// started once for this test binary): full screen covers the screen exactly and every way back
// puts the window where it was to the pixel; a storm of manager-made sizes gets at most one size
// request per change and loses no close request. The way back to the pixel also under managers
// that do full screen themselves, and without a manager.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <type_traits>

#include "tests/e2e/harness.h"
#include "tests/e2e/request_count.h"
#include "tests/support/xvfb.h"

namespace {

using namespace e2e;


std::string text_of(const Place& p) {
  return std::to_string(p.width) + "x" + std::to_string(p.height) + " at " + std::to_string(p.x) + "," +
         std::to_string(p.y);
}

class Framing : public XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    if (!screen_is_managed()) {
      ASSERT_TRUE(window_manager_start_command({"twm"}, 30000)) << "twm did not start";
    }
  }
  void TearDown() override {
    stop_counting(&count_);
    stop(&program_);
  }
  Window start() {
    EXPECT_TRUE(launch(&program_));
    const Window w = wait_window();
    EXPECT_NE(w, 0u);
    if (w != 0) {
      EXPECT_TRUE(picture_becomes(w, title_mismatch, 5000));
    }
    return w;
  }
  Program program_;
  RequestCount count_;
};

// Rounds of full screen and back (Alt+Enter, then four more: the modes' cycle), each checked to cover
// the screen and to come back to the windowed place exactly.
void full_screen_rounds(Window w, const Place& screen, const Place& windowed, int rounds) {
  for (int round = 1; round <= rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    alt_enter(w);
    EXPECT_TRUE(wait_until([&] { return place_of(w) == screen && has_settled(w); }, 3000))
        << text_of(place_of(w));
    for (int i = 0; i < 4; ++i) alt_enter(w);
    EXPECT_TRUE(wait_until([&] { return place_of(w) == windowed && has_settled(w); }, 3000))
        << text_of(place_of(w)) << " instead of " << text_of(windowed);
  }
}

TEST_F(Framing, FullScreenCoversTheScreenAndEveryRoundComesBackToThePixel) {
  const Window w = start();
  ASSERT_NE(w, 0u);
  ASSERT_NE(frame_of(w), w) << "twm frames the window";
  const Place screen{0, 0, DisplayWidth(test_display(), DefaultScreen(test_display())),
                     DisplayHeight(test_display(), DefaultScreen(test_display()))};
  const Place windowed = place_of(w);
  ASSERT_EQ(windowed.width, 640);
  ASSERT_EQ(windowed.height, 400);
  full_screen_rounds(w, screen, windowed, 5);
  EXPECT_TRUE(picture_becomes(w, cells_mismatch, 1000));
  ASSERT_TRUE(send_close(w));
  ASSERT_TRUE(wait_exit(&program_, 3000));
  EXPECT_EQ(exit_code(program_), 0);
}

// Three hundred sizes in a second, each made by the manager on the test's request: the window
// asks at most once for each and comes back to the frame's size, then asks for nothing more while
// its frames go on; a close in the middle of a second storm ends it.
TEST_F(Framing, AStormOfManagerSizesGetsAtMostOneRequestEachAndKeepsTheClose) {
  const Window w = start();
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(start_counting(&count_, w));
  const int before = counted(&count_);
  constexpr int Sizes = 300;
  for (int i = 0; i < Sizes; ++i) {
    XResizeWindow(test_display(), w, 700 + i % 50, 450 + i % 30);
    if (i % 10 == 0) XSync(test_display(), False);
  }
  XSync(test_display(), False);
  ASSERT_FALSE(has_exited(&program_)) << "the storm ended the program";
  EXPECT_TRUE(wait_until([&] { return window_is(w, 640, 400) && has_settled(w); }, 5000));
  EXPECT_TRUE(picture_becomes(w, title_mismatch, 1000));
  // The storm's own requests come from the test's connection, not counted here; the window's
  // snap-backs are (at least one: it came back).
  const int asked = counted(&count_) - before;
  EXPECT_GE(asked, 1);
  EXPECT_LE(asked, Sizes);
  // Back at the frame's size, three seconds of the loop, frame after frame: one request at most (a
  // window that asked once a frame would ask about a hundred times).
  ASSERT_TRUE(start_benchmark(w));
  const int settled = counted(&count_);
  const auto begin = std::chrono::steady_clock::now();
  const RgbImage first = picture(w);
  wait_until([&] { return std::chrono::steady_clock::now() - begin > std::chrono::seconds(3); }, 4000);
  EXPECT_LE(counted(&count_) - settled, 1);
  EXPECT_NE(picture(w).rgb, first.rgb) << "the loop stopped";
  for (int i = 0; i < Sizes; ++i) {
    XResizeWindow(test_display(), w, 700 + i % 50, 450 + i % 30);
    if (i == Sizes / 2) send_close(w);
  }
  XSync(test_display(), False);
  ASSERT_TRUE(wait_exit(&program_, 3000)) << "the close request was lost";
  EXPECT_EQ(exit_code(program_), 0);
}

TEST_F(Framing, CloseEndsTheRunAtTheTitleAndInTheLoop) {
  for (bool loop : {false, true}) {
    SCOPED_TRACE(loop ? "loop" : "title");
    program_ = Program{};
    const Window w = start();
    ASSERT_NE(w, 0u);
    if (loop) {
      ASSERT_TRUE(start_benchmark(w));
    }
    ASSERT_TRUE(send_close(w));
    ASSERT_TRUE(wait_exit(&program_, 3000)) << "the close request was lost";
    EXPECT_EQ(exit_code(program_), 0);
    stop(&program_);
  }
}

// The same exact place under the managers that do the full-screen state themselves (openbox,
// awesome: each brings the window back its own way) and without a manager.
template <class Fixture>
class ExactPlace : public Fixture {
 protected:
  void TearDown() override { stop(&program_); }
  Program program_;
};

using PlaceFixtures = ::testing::Types<XvfbTest, ManagedXvfbTest, AwesomeXvfbTest>;
class PlaceFixtureNames {
 public:
  template <class T>
  static std::string GetName(int) {
    if (std::is_same_v<T, XvfbTest>) return "NoManager";
    return std::is_same_v<T, ManagedXvfbTest> ? "Openbox" : "Awesome";
  }
};
TYPED_TEST_SUITE(ExactPlace, PlaceFixtures, PlaceFixtureNames);

TYPED_TEST(ExactPlace, EveryFullScreenRoundComesBackToThePixel) {
  ASSERT_TRUE(launch(&this->program_));
  const Window w = wait_window();
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(picture_becomes(w, title_mismatch, StartupMs));
  ASSERT_TRUE(wait_until([&] { return window_is(w, 640, 400) && has_settled(w); }, 3000));
  const Place windowed = place_of(w);
  const Place screen{0, 0, DisplayWidth(test_display(), DefaultScreen(test_display())),
                     DisplayHeight(test_display(), DefaultScreen(test_display()))};
  full_screen_rounds(w, screen, windowed, 3);
  EXPECT_TRUE(picture_becomes(w, cells_mismatch, 1000));
}

}  // namespace
