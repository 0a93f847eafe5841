// The page-change fence between the program thread and the display refresh: a rebuild waits for
// the display's grant and is only visible after the release; nothing waits while no display
// thread serves the handshake, a page switch takes no handshake at all, and a process that is
// stopping does not leave the program thread waiting for a display that has stopped refreshing.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtime/frame/frame.h"
#include "runtime/screen/screen.h"
#include "tests/support/page_dump.h"
#include "tests/support/xvfb.h"

namespace {

class ScreenChange : public ::testing::Test {
 protected:
  void SetUp() override { reset_runtime_for_screen_tests(); }
  void TearDown() override {
    StopRequested.store(1);  // frees a program thread that a failed test left waiting
    if (program.joinable()) program.join();
    if (display.joinable()) display.join();
    frame_init();
  }
  // Runs a screen statement as the program thread would.
  void run_program(void (*statement)()) {
    program = std::thread([this, statement] {
      statement();
      finished.store(true);
    });
  }
  std::thread program, display;
  std::atomic<bool> finished{false};
};

TEST_F(ScreenChange, RebuildWithoutDisplayThreadDoesNotWait) {
  struct Case {
    uint32_t auto_display, started;
  };
  for (Case c : {Case{1, 0}, Case{0, 1}, Case{0, 0}}) {
    SCOPED_TRACE(testing::Message() << c.auto_display << c.started);
    reset_runtime_for_screen_tests();
    finished.store(false);
    AutoDisplay.store(c.auto_display);
    DisplayThreadStarted.store(c.started);
    run_program([] { screen_mode(12, 0, 0, 0, 0, 1); });
    EXPECT_TRUE(wait_until([&] { return finished.load(); }, 5000));
    program.join();
    EXPECT_EQ(ScreenChangeState.load(), 0u);
    EXPECT_EQ(display_image()->mode, 12);
  }
}

TEST_F(ScreenChange, PageSwitchTakesNoHandshake) {
  DisplayThreadStarted.store(1);  // nobody will grant: a request would never be answered
  run_program([] { screen_mode(0, 0, 3, 3, 0, 12); });
  EXPECT_TRUE(wait_until([&] { return finished.load(); }, 5000));
  EXPECT_EQ(ScreenChangeState.load(), 0u);
  EXPECT_EQ(display_image(), image_at(PageTable.slots[3]));
}

TEST_F(ScreenChange, RebuildWaitsForTheGrant) {
  DisplayThreadStarted.store(1);
  std::atomic<int> seen_width_at_request{-1};
  std::atomic<int> seen_mode_after_release{-1};
  // The display side: answer the request the way the refresh does, then look at the page only
  // once the program thread has released the fence.
  display = std::thread([&] {
    if (!wait_until([] { return ScreenChangeState.load(std::memory_order_acquire) == 1; }, 5000)) return;
    seen_width_at_request.store(display_image()->width);
    ScreenChangeState.store(2, std::memory_order_release);
    if (!wait_until([] { return ScreenChangeState.load(std::memory_order_acquire) == 0; }, 5000)) return;
    seen_mode_after_release.store(display_image()->mode);
  });
  run_program([] { screen_mode(12, 0, 0, 0, 0, 1); });

  ASSERT_TRUE(wait_until([&] { return finished.load(); }, 5000));
  display.join();
  EXPECT_EQ(seen_width_at_request.load(), 80) << "the pages must not change before the grant";
  EXPECT_EQ(seen_mode_after_release.load(), 12);
  EXPECT_EQ(display_image()->mode, 12);
  EXPECT_EQ(ScreenChangeState.load(), 0u);
}

TEST_F(ScreenChange, TallTextSwitchGoesThroughTheFence) {
  DisplayThreadStarted.store(1);
  std::atomic<int> grants{0};
  display = std::thread([&] {
    while (!finished.load()) {
      uint32_t requested = 1;
      if (ScreenChangeState.compare_exchange_strong(requested, 2)) grants.fetch_add(1);
      std::this_thread::yield();
    }
  });
  run_program([] { set_cursor_position(30, 1, 0, 0, 0, 3); });
  ASSERT_TRUE(wait_until([&] { return finished.load(); }, 5000));
  display.join();
  EXPECT_EQ(grants.load(), 1);
  EXPECT_EQ(dest_image()->height, 50);
  EXPECT_EQ(dest_image()->print_row, 30);
}

TEST_F(ScreenChange, StoppingProcessReleasesTheWait) {
  DisplayThreadStarted.store(1);
  run_program([] { screen_mode(12, 0, 0, 0, 0, 1); });
  ASSERT_TRUE(wait_until([] { return ScreenChangeState.load() == 1; }, 5000));
  EXPECT_FALSE(finished.load()) << "without a grant the rebuild must wait";
  StopRequested.store(1);  // the exit path: the display refreshes no more
  EXPECT_TRUE(wait_until([&] { return finished.load(); }, 5000));
}

}  // namespace
