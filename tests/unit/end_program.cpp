// The end of the program and the event timer thread: the final prompt alone on the last row, keys
// typed before it do not answer it, a stop parks the thread, and the timer poller ends on a stop.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "runtime/frame/frame.h"
#include "runtime/startup/startup.h"
#include "runtime/input/keyboard.h"
#include "runtime/screen/screen.h"
#include "tests/support/page_dump.h"

namespace {

bool poll_until(const std::function<bool()>& ready, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return ready();
}

class EndProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_runtime_for_screen_tests();
    keyboard_init();
  }
  // end_program never returns: it ends parked, and the parked thread is left to sleep.
  static void run_detached() { std::thread(end_program).detach(); }
  static bool prompt_shown() {
    return page_text(display_image())[24] == padded("Press any key to continue");
  }
};

TEST_F(EndProgram, PromptStandsAloneAndOnlyANewKeyAnswersIt) {
  StringDescriptor text = text_view("left over on the last row");
  set_cursor_position(25, 1, 0, 0, 0, 3);
  print_string(&text, 0);
  key_pressed('a');  // typed while the program still ran
  key_pressed('b');
  run_detached();
  ASSERT_TRUE(poll_until(prompt_shown, 2000)) << page_text(display_image())[24];
  EXPECT_EQ(page_text(display_image())[23], padded(""));
  EXPECT_FALSE(poll_until([] { return ProgramEnded.load() != 0; }, 400))
      << "a key typed before the prompt answered it";
  key_pressed('c');
  EXPECT_TRUE(poll_until([] { return ProgramEnded.load() != 0; }, 2000));
  EXPECT_TRUE(poll_until([] { return (ThreadsFinished.load() & 1) != 0; }, 2000));
  EXPECT_EQ(AutoDisplay.load(), 1u);
}

TEST_F(EndProgram, StopWhileWaitingParksWithoutEnding) {
  run_detached();
  ASSERT_TRUE(poll_until(prompt_shown, 2000));
  StopRequested.store(1);
  EXPECT_TRUE(poll_until([] { return (ThreadsFinished.load() & 1) != 0; }, 1000));
  EXPECT_EQ(ProgramEnded.load(), 0);
}

// A sent arithmetic signal lands on whichever thread and only leaves its code: the program thread
// still shows the box and ends, both at the final prompt and parked after it.
TEST_F(EndProgram, SentArithmeticSignalEndsTheProcessAtThePromptAndAfter) {
  for (const bool answered : {false, true}) {
    SCOPED_TRACE(answered);
    EXPECT_EXIT(
        {
          alarm(10);
          MessageBoxHook = [](const char*, const char*, uint32_t, unsigned long) -> int32_t {
            return BoxAnswerYes;
          };
          install_fpe_handler();
          run_detached();
          if (!poll_until(prompt_shown, 2000)) std::_Exit(3);
          // A key typed while the prompt still drains older ones is dropped: type until parked.
          for (int tries = 0; answered && (ThreadsFinished.load() & 1) == 0; ++tries) {
            if (tries == 40) std::_Exit(5);
            key_pressed('c');
            poll_until([] { return (ThreadsFinished.load() & 1) != 0; }, 50);
          }
          kill(getpid(), SIGFPE);
          for (;;) pause();
        },
        ::testing::ExitedWithCode(0), "== Critical Error ==\nDivision by zero");
  }
}

TEST(EventTimer, SleepsUntilAStopAndSaysItEnded) {
  frame_init();
  timer_table_init();
  ASSERT_EQ(TimerCount, 1);
  EXPECT_EQ(TimerTable[0].in_use, 1);
  EXPECT_EQ(TimerTable[0].handler, 0);
  const uint64_t before = TimerPolls.load();
  std::thread poller(EventTimerThread);
  EXPECT_TRUE(poll_until([&] { return TimerPolls.load() > before; }, 2000));
  // With no timer armed it looks once and sleeps: no pass in a tenth of a second (the millisecond
  // poll made a hundred).
  const uint64_t looked = TimerPolls.load();
  EXPECT_FALSE(poll_until([&] { return TimerPolls.load() != looked; }, 100));
  EXPECT_EQ(ThreadsFinished.load() & 2, 0u);
  // The stop as the exit path gives it.
  StopRequested.store(1);
  wake_event_timer();
  poller.join();
  EXPECT_EQ(ThreadsFinished.load() & 2, 2u);
  frame_init();
}

}  // namespace
