// The title hand-off between the program thread and the main thread, under ThreadSanitizer: the
// program thread replaces the title while the main thread applies it, and the main thread always
// ends on the last title set.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "runtime/display/window.h"
#include "runtime/frame/frame.h"

namespace {

std::string Applied;
int AppliedCount = 0;

TEST(WindowTitleThreads, MainThreadEndsOnTheLastTitle) {
  frame_init();
  window_init();
  WindowCalls.set_title = [](const char* title) {
    Applied = title;
    ++AppliedCount;
  };
  take_window_title_for_creation();
  WindowCreated.store(1);
  std::atomic<bool> done{false};
  std::thread program([&] {
    for (int i = 0; i < 20000; ++i) {
      const std::string title = "title " + std::to_string(i);
      set_window_title_bytes(title.data(), title.size());
    }
    done.store(true);
  });
  while (!done.load()) apply_window_title();
  program.join();
  apply_window_title();
  EXPECT_EQ(Applied, "title 19999");
  EXPECT_GT(AppliedCount, 0);
  frame_init();
}

}  // namespace
