// The program thread's wait for a key, under ThreadSanitizer: a wake from another thread ends a
// long wait, a wake given before the wait ends it at once (none is lost between a waiter's last
// look and its sleep), and without a wake the wait lasts its time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/os.h"

namespace {

using WakeClock = std::chrono::steady_clock;

// Far longer than any of the waits below may take: reaching it means the wake was not seen.
constexpr uint32_t NeverMs = 60'000;

bool wait_returns_within(uint32_t wait_ms, int limit_ms) {
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    wait_for_program_wake(wait_ms);
    done.store(true);
  });
  const auto limit = WakeClock::now() + std::chrono::milliseconds(limit_ms);
  while (!done.load() && WakeClock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const bool returned = done.load();
  if (!returned) wake_program_thread();  // free the waiter
  waiter.join();
  return returned;
}

void drain_wakes() {
  // Wakes left by an earlier case end one wait each time at most; a short wait takes them.
  wait_for_program_wake(1);
}

TEST(ProgramWake, AWakeFromAnotherThreadEndsALongWait) {
  drain_wakes();
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    wait_for_program_wake(NeverMs);
    done.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // give it time to fall asleep
  EXPECT_FALSE(done.load());
  wake_program_thread();
  const auto limit = WakeClock::now() + std::chrono::seconds(10);
  while (!done.load() && WakeClock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(done.load()) << "the wake was not seen";
  if (!done.load()) wake_program_thread();
  waiter.join();
}

TEST(ProgramWake, AWakeGivenBeforeTheWaitIsNotLost) {
  drain_wakes();
  wake_program_thread();
  EXPECT_TRUE(wait_returns_within(NeverMs, 10'000));
  // It was taken: the next wait sleeps again.
  EXPECT_FALSE(wait_returns_within(NeverMs, 100));
}

TEST(ProgramWake, WithoutAWakeTheWaitLastsItsTime) {
  drain_wakes();
  const auto start = WakeClock::now();
  wait_for_program_wake(50);
  EXPECT_GE(WakeClock::now() - start, std::chrono::milliseconds(50));
}

}  // namespace
