// pause_program, delay_program and limit_rate. Each wait runs on its own thread while the test
// plays the other threads' part (key presses through WakeFlag, stops through StopRequested) and
// polls for the wait's end with generous timeouts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "runtime/frame/frame.h"
#include "runtime/services/clock.h"

namespace {

void sleep_1ms() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

// One wait on a thread of its own. If a test leaves it running, a stop frees it.
class WaitRun {
 public:
  explicit WaitRun(std::function<void()> wait) {
    started_ms_ = now_milliseconds();
    thread_ = std::thread([this, wait = std::move(wait)] {
      wait();
      ended_ms_.store(now_milliseconds());
      done_.store(true);
    });
  }
  ~WaitRun() {
    if (!done_.load()) StopRequested.store(1);
    thread_.join();
  }
  // Polls until the wait has ended or `timeout_ms` passed; `meanwhile` runs on every poll.
  bool ends_within(int64_t timeout_ms, const std::function<void()>& meanwhile = {}) {
    const int64_t deadline = now_milliseconds() + timeout_ms;
    while (!done_.load()) {
      if (now_milliseconds() > deadline) return false;
      if (meanwhile) meanwhile();
      sleep_1ms();
    }
    return true;
  }
  int64_t elapsed_ms() const { return ended_ms_.load() - started_ms_; }

 private:
  int64_t started_ms_;
  std::atomic<int64_t> ended_ms_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

void press_key() { WakeFlag.store(1); }

class Waits : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    PendingError.store(0);
    EventFlag.store(0);
    StopRequested.store(0);
    clock_init_for_test(static_cast<uint32_t>(now_milliseconds()), 0);
  }
};

// ---- pause_program ------------------------------------------------------------------------------

TEST_F(Waits, PauseWithoutTimeWaitsForAKey) {
  struct Form {
    int32_t seconds;
    bool given;
  };
  const Form forms[] = {{0, false}, {0, true}, {-3, true}};
  for (const Form& f : forms) {
    SCOPED_TRACE(testing::Message() << f.seconds << (f.given ? " given" : " not given"));
    WakeFlag.store(0);
    WaitRun run([f] { pause_program(f.seconds, f.given); });
    EXPECT_FALSE(run.ends_within(150)) << "ended without a key";
    EXPECT_TRUE(run.ends_within(5000, press_key));
  }
}

TEST_F(Waits, PauseIgnoresAKeyPressedBeforeItAndEndsOnTime) {
  WakeFlag.store(1);
  WaitRun run([] { pause_program(1, true); });
  ASSERT_TRUE(run.ends_within(5000));
  EXPECT_GE(run.elapsed_ms(), 999);
  EXPECT_LT(run.elapsed_ms(), 3000);
}

TEST_F(Waits, KeyEndsATimedPauseEarly) {
  WaitRun run([] { pause_program(60, true); });
  ASSERT_TRUE(run.ends_within(5000, press_key));
  EXPECT_LT(run.elapsed_ms(), 5000);
}

TEST_F(Waits, StopEndsAPause) {
  WaitRun run([] { pause_program(0, false); });
  EXPECT_TRUE(run.ends_within(5000, [] { StopRequested.store(1); }));
}

TEST_F(Waits, PauseReturnsAtOnceWhileAnErrorIsPending) {
  PendingError.store(5);
  WaitRun run([] { pause_program(0, false); });
  EXPECT_TRUE(run.ends_within(2000));
}

// ---- delay_program ------------------------------------------------------------------------------

TEST_F(Waits, DelayIgnoresKeys) {
  WaitRun run([] { delay_program(0.3); });
  ASSERT_TRUE(run.ends_within(5000, press_key));
  EXPECT_GE(run.elapsed_ms(), 299);
  EXPECT_EQ(PendingError.load(), 0u);
}

TEST_F(Waits, DelayOfZeroReturnsAtOnce) {
  WaitRun run([] { delay_program(0.0); });
  EXPECT_TRUE(run.ends_within(2000));
  EXPECT_EQ(PendingError.load(), 0u);
}

TEST_F(Waits, DelayRefusesSecondsOutOfRange) {
  const double bad[] = {-0.001, 2'147'483.648, std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  for (double seconds : bad) {
    SCOPED_TRACE(seconds);
    PendingError.store(0);
    WaitRun run([seconds] { delay_program(seconds); });
    ASSERT_TRUE(run.ends_within(2000));
    EXPECT_EQ(PendingError.load(), 5u);
  }
}

TEST_F(Waits, LongestDelayIsAcceptedAndEndedByAStop) {
  WaitRun run([] { delay_program(DelayMaxSeconds); });
  EXPECT_FALSE(run.ends_within(100));
  EXPECT_EQ(PendingError.load(), 0u);
  EXPECT_TRUE(run.ends_within(5000, [] { StopRequested.store(1); }));
}

// ---- limit_rate ---------------------------------------------------------------------------------

TEST_F(Waits, RateHoldsPassesToTheFrameTime) {
  limit_rate(10.0);  // the first call only records the pass
  ASSERT_TRUE(RateHasPass);
  const double first = RateLastPassMs;
  EXPECT_NEAR(first, static_cast<double>(now_milliseconds()), 50.0);
  WaitRun run([] { limit_rate(10.0); });
  ASSERT_TRUE(run.ends_within(5000));
  EXPECT_GE(static_cast<double>(now_milliseconds()) - first, 99.0);
  EXPECT_EQ(RateLastPassMs, first + 100.0) << "an on-time pass advances by exactly one frame";
  EXPECT_EQ(PendingError.load(), 0u);
}

TEST_F(Waits, RateLatenessDecidesTheNextCadence) {
  // A pass at most 32 ms late keeps the cadence; a later one starts a new cadence from now.
  const double now = static_cast<double>(now_milliseconds());
  RateHasPass = true;
  RateLastPassMs = now - 110.0;
  limit_rate(10.0);
  EXPECT_EQ(RateLastPassMs, now - 10.0);

  const double later = static_cast<double>(now_milliseconds());
  RateLastPassMs = later - 500.0;
  limit_rate(10.0);
  EXPECT_GE(RateLastPassMs, later);

  // A last pass in the future (the clock went back) is replaced by now.
  RateLastPassMs = later + 100'000.0;
  limit_rate(10.0);
  EXPECT_LT(RateLastPassMs, later + 1'000.0);
}

TEST_F(Waits, RateRefusesBadRates) {
  const double bad[] = {0.0, -1.0, 1.0 / 60.001, std::numeric_limits<double>::quiet_NaN()};
  for (double rate : bad) {
    SCOPED_TRACE(rate);
    PendingError.store(0);
    RateHasPass = false;
    WaitRun run([rate] { limit_rate(rate); });
    ASSERT_TRUE(run.ends_within(2000));
    EXPECT_EQ(PendingError.load(), 5u);
    EXPECT_FALSE(RateHasPass) << "a refused call records no pass";
  }
  PendingError.store(0);
  limit_rate(1.0 / 60.0);  // exactly one minute per pass is allowed
  EXPECT_EQ(PendingError.load(), 0u);
}

TEST_F(Waits, WaitsDoNothingWhileAnErrorIsPending) {
  PendingError.store(9);
  WaitRun run([] {
    delay_program(10.0);
    limit_rate(10.0);
    limit_rate(10.0);
  });
  EXPECT_TRUE(run.ends_within(2000));
  EXPECT_FALSE(RateHasPass);
  EXPECT_EQ(PendingError.load(), 9u);
}

}  // namespace
