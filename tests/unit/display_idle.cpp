// The display loop's sleep while the picture stands still: the passes it sleeps through count as
// if they had run, so every blink phase flips at the pass it would flip at with a pass every
// 16 ms, and a sleep ends at the pass that flips the phase when the phase shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "runtime/display/display.h"

namespace {

// One pass of the loop as it moves the counters (the refresh itself draws nothing here); returns
// whether this pass's refresh draws the other blink phase than the refresh before it.
bool idle_pass(int32_t* phase, int32_t* last_seen) {
  *phase ^= 1;
  if (*phase != 1) return false;
  const int32_t seen = RefreshCount++;
  const bool flipped = ((seen ^ *last_seen) & 8) != 0;
  *last_seen = seen;
  return flipped;
}

// The times (ms from the start) at which the blink phase flips over `span_ms`, with a pass every
// 16 ms, or sleeping as the loop does while the picture stands still.
std::vector<int64_t> flip_times(bool sleeping, bool phases_show, int64_t span_ms) {
  RefreshCount = 0;
  RefreshShowsPhases = phases_show;
  int32_t phase = 0, last_seen = -1;
  int64_t carry = 0;
  std::vector<int64_t> flips;
  for (int64_t now = 0; now < span_ms;) {
    const int64_t slept = sleeping ? idle_sleep_ms(phase) : DisplayPassMs;
    now += slept;
    if (sleeping) count_slept_passes(slept, &phase, &carry);
    if (idle_pass(&phase, &last_seen)) flips.push_back(now);
  }
  return flips;
}

TEST(DisplayIdle, SleepingKeepsEveryBlinkPhaseOnItsPass) {
  constexpr int64_t Minute = 60'000;
  const std::vector<int64_t> every_pass = flip_times(false, true, Minute);
  ASSERT_GT(every_pass.size(), 200u);  // about four a second
  EXPECT_EQ(flip_times(true, true, Minute), every_pass);
  // Without a phase on show the loop sleeps its longest; the counters keep the same time, so the
  // first flip drawn once a cursor shows again lands where it would have.
  const std::vector<int64_t> unshown = flip_times(true, false, Minute);
  ASSERT_FALSE(unshown.empty());
  for (int64_t at : unshown) {
    // Each flip the longer sleeps see is late by less than a sleep, never early.
    auto first_not_before = std::lower_bound(every_pass.begin(), every_pass.end(), at - DisplayIdleMaxMs);
    ASSERT_NE(first_not_before, every_pass.end());
    EXPECT_LE(*first_not_before, at);
  }
}

TEST(DisplayIdle, ASleepEndsAtTheFlipOrItsLongest) {
  RefreshShowsPhases = true;
  for (int32_t count = 0; count < 24; ++count) {
    for (int32_t phase : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "RefreshCount " << count << ", phase " << phase);
      // Pass by pass, how many until the flip.
      RefreshCount = count;
      int32_t p = phase, last_seen = count - 1;
      int64_t passes = 1;
      while (!idle_pass(&p, &last_seen)) ++passes;
      RefreshCount = count;
      const int64_t slept = idle_sleep_ms(phase);
      EXPECT_LE(slept, DisplayIdleMaxMs);
      if (passes * DisplayPassMs <= DisplayIdleMaxMs) {
        EXPECT_EQ(slept, passes * DisplayPassMs);
      }
      // Whatever its length, the pass after it refreshes.
      int32_t after = phase;
      int64_t carry = 0;
      count_slept_passes(slept, &after, &carry);
      EXPECT_EQ(after ^ 1, 1);
      EXPECT_EQ(carry, 0);
    }
  }
  RefreshShowsPhases = false;
  for (int32_t phase : {0, 1}) {
    int32_t after = phase;
    int64_t carry = 0;
    const int64_t slept = idle_sleep_ms(phase);
    EXPECT_GT(slept, DisplayIdleMaxMs - 2 * DisplayPassMs);
    count_slept_passes(slept, &after, &carry);
    EXPECT_EQ(after ^ 1, 1) << "the pass after a sleep without phases must refresh too";
  }
  RefreshCount = 0;
}

TEST(DisplayIdle, ASleepCountsThePassesItStoodFor) {
  struct Case {
    int64_t carry_in, slept_ms;
    int32_t refreshes;  // refreshes counted, the pass that follows not included
    int32_t phase;      // after them
    int64_t carry_out;
  };
  // From phase 1 (the last pass refreshed): passes alternate lock keys, refresh, ...
  const Case cases[] = {
      {0, 0, 0, 1, 0},    {0, 15, 0, 1, 15},  {0, 16, 0, 1, 0},   {0, 32, 0, 0, 0},
      {0, 48, 1, 1, 0},   {0, 100, 2, 0, 4},  {0, 160, 4, 0, 0},
      // What a sleep left over counts with the next one: two sleeps of 40 ms are five passes.
      {8, 40, 1, 1, 0},   {15, 1, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.carry_in << " + " << c.slept_ms << " ms");
    RefreshCount = 10;
    int32_t phase = 1;
    int64_t carry = c.carry_in;
    count_slept_passes(c.slept_ms, &phase, &carry);
    EXPECT_EQ(RefreshCount, 10 + c.refreshes);
    EXPECT_EQ(phase, c.phase);
    EXPECT_EQ(carry, c.carry_out);
  }
  RefreshCount = 0;
}

}  // namespace
