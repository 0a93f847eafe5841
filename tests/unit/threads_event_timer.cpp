// The event timer thread under ThreadSanitizer: with no timer armed it sleeps, a timer armed from
// another thread while it sleeps wakes it at once and fires on time, a disarmed table puts it to
// sleep again, and a stop ends it from its sleep or from its polling.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "runtime/frame/frame.h"
#include "runtime/services/clock.h"
#include "runtime/startup/startup.h"

namespace {

bool timer_poll_until(const std::function<bool()>& ready, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return ready();
}

bool timer_pending() {
  std::lock_guard<std::mutex> guard(EventTimerLock);
  return TimerTable[0].pending != 0;
}

// True when no pass of the poller happens for wait_ms.
bool poller_asleep(int wait_ms) {
  const uint64_t seen = TimerPolls.load();
  return !timer_poll_until([&] { return TimerPolls.load() != seen; }, wait_ms);
}

class EventTimerThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    frame_init();
    timer_table_init();
    const uint64_t before = TimerPolls.load();
    poller_ = std::thread(EventTimerThread);
    ASSERT_TRUE(timer_poll_until([&] { return TimerPolls.load() > before; }, 2000));
  }
  void TearDown() override {
    if (poller_.joinable()) {
      StopRequested.store(1);
      wake_event_timer();
      poller_.join();
    }
    frame_init();
    timer_table_init();
  }
  std::thread poller_;
};

TEST_F(EventTimerThreads, ATimerArmedDuringTheSleepFiresOnTime) {
  ASSERT_TRUE(poller_asleep(100));
  const int64_t armed_ms = now_milliseconds();
  set_timer(0, 7, true, 0.05);
  ASSERT_TRUE(timer_poll_until(timer_pending, 2000)) << "the sleeping poller never saw the timer";
  // Not before its interval: the poller counts from the moment it was armed.
  EXPECT_GE(now_milliseconds() - armed_ms, 50);
  // While it is armed the poller polls.
  EXPECT_FALSE(poller_asleep(100));
}

TEST_F(EventTimerThreads, ADisarmedTableSleepsAgain) {
  set_timer(0, 7, true, 0.01);
  ASSERT_TRUE(timer_poll_until(timer_pending, 2000));
  const struct {
    const char* how;
    int32_t handler;
    bool enabled;
  } disarms[] = {{"no handler", 0, true}, {"disabled", 7, false}};
  for (const auto& disarm : disarms) {
    set_timer(0, 7, true, 0.01);
    EXPECT_FALSE(poller_asleep(50)) << disarm.how;
    set_timer(0, disarm.handler, disarm.enabled, 0.01);
    // One pass may still be under way when the table changes.
    EXPECT_TRUE(timer_poll_until([] { return poller_asleep(100); }, 2000)) << disarm.how;
  }
}

TEST_F(EventTimerThreads, AStopEndsItAsleepOrPolling) {
  for (const bool armed : {false, true}) {
    if (!poller_.joinable()) {
      frame_init();
      poller_ = std::thread(EventTimerThread);
    }
    set_timer(0, armed ? 7 : 0, true, 0.01);
    EXPECT_EQ(ThreadsFinished.load() & 2, 0u);
    StopRequested.store(1);
    wake_event_timer();
    poller_.join();
    EXPECT_EQ(ThreadsFinished.load() & 2, 2u) << (armed ? "polling" : "asleep");
  }
}

}  // namespace
