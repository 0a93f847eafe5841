// Clock readings, random numbers, seeding and rounding. The waits are in clock_waits.cpp.
#include <gtest/gtest.h>

#include <string>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>

#include "runtime/frame/frame.h"
#include "runtime/services/clock.h"
#include "runtime/input/keyboard.h"
#include "runtime/screen/screen.h"
#include "runtime/services/strings.h"

namespace {

class Clock : public ::testing::Test {
 protected:
  void SetUp() override {
    PendingError.store(0);
    EventFlag.store(0);
    clock_init_for_test(static_cast<uint32_t>(now_milliseconds()), 0);
  }
  void TearDown() override {
    PendingError.store(0);
    EventFlag.store(0);
  }
  // Pins the base so that the clock reads `time_of_day_ms` right now.
  static void reads_now(uint32_t time_of_day_ms) {
    clock_init_for_test(static_cast<uint32_t>(now_milliseconds()), time_of_day_ms);
  }
};

// ---- now_milliseconds and timer_seconds ----------------------------------------------------------

TEST_F(Clock, NowMillisecondsIsMonotonicFromProcessStart) {
  const int64_t first = now_milliseconds();
  EXPECT_GE(first, 0);
  EXPECT_LT(first, 24 * 3600 * 1000) << "origin is the process, not the machine";
  int64_t previous = first;
  for (int i = 0; i < 100'000; ++i) {
    const int64_t now = now_milliseconds();
    ASSERT_GE(now, previous);
    previous = now;
  }
}

// ---- The clock base -----------------------------------------------------------------------------

// Local time is UTC while it lives, so a calendar second has a known time of day.
class UtcTime {
 public:
  UtcTime() {
    if (const char* tz = std::getenv("TZ")) saved_ = tz, had_ = true;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  ~UtcTime() {
    if (had_) setenv("TZ", saved_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

TEST_F(Clock, PinnedBaseIsTheLastWholeSecondAndTheReadingAtIt) {
  UtcTime utc;
  constexpr int64_t Day = 1'700'006'400;  // a midnight, UTC
  struct Case {
    const char* what;
    ClockReading reading;  // monotonic_ns relative to ClockOriginNs
    uint32_t time_of_day_ms;
    int64_t clock_ms;
  };
  const Case cases[] = {
      {"mid-second", {true, Day - 6'277, 250'000'000, 5'250'000'000}, 80'123'000, 5'000},
      {"on the second", {true, Day - 6'277, 0, 7'000'000'000}, 80'123'000, 7'000},
      {"last nanosecond of a second", {true, Day - 6'277, 999'999'999, 2'999'999'999}, 80'123'000, 2'000},
      {"sub-millisecond part rounds down", {true, Day - 6'277, 0, 7'000'999'999}, 80'123'000, 7'000},
      {"second before the process", {true, Day - 6'277, 700'000'000, 300'000'000}, 80'123'000, -400},
      {"before the process, rounding down", {true, Day - 6'277, 700'000'500, 300'000'000}, 80'123'000, -401},
      {"midnight", {true, Day, 10'000'000, 60'010'000'000}, 0, 60'000},
      {"last second of the day", {true, Day - 1, 5, 1'000'000'005}, 86'399'000, 1'000},
      {"no real-time clock: calendar time 0 at the reading", {false, 0, 0, 1'234'567'890}, 0, 1'234},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClockReading reading = c.reading;
    reading.monotonic_ns += ClockOriginNs;
    const ClockBaseRecord base = pin_clock_base(reading);
    EXPECT_EQ(base.time_of_day_ms, c.time_of_day_ms);
    EXPECT_EQ(base.clock_ms, static_cast<uint32_t>(c.clock_ms));
  }
}

TEST_F(Clock, PinnedBaseGivesTheTimeOfDayAWaitForTheNextSecondWouldGive) {
  // Waiting for the next second would pin that second and the reading 1000 ms later; the time of
  // day the two bases give for any later reading is the same, across midnight too.
  UtcTime utc;
  for (const int64_t second : {int64_t{1'700'000'123}, int64_t{1'700'006'399}}) {
    SCOPED_TRACE(second);
    const ClockBaseRecord now_base = pin_clock_base({true, second, 400'000'000, ClockOriginNs + 900'000'000});
    const ClockBaseRecord next_base = pin_clock_base({true, second + 1, 0, ClockOriginNs + 1'500'000'000});
    EXPECT_EQ(next_base.clock_ms - now_base.clock_ms, 1000u);
    for (const uint32_t later_ms : {1'500u, 1'501u, 2'499u, 90'000'000u}) {
      auto time_of_day = [&](const ClockBaseRecord& b) {
        return (later_ms - b.clock_ms + b.time_of_day_ms) % MillisecondsPerDay;
      };
      EXPECT_EQ(time_of_day(now_base), time_of_day(next_base)) << later_ms;
    }
  }
}

TEST_F(Clock, InitPinsTheBaseToTheRunningLocalTimeWithoutWaiting) {
  RandomSeed = 1;
  clock_init();
  EXPECT_EQ(RandomSeed, InitialSeed);
  EXPECT_EQ(ClockBase.time_of_day_ms % 1000, 0u);
  EXPECT_LT(ClockBase.time_of_day_ms, MillisecondsPerDay);
  // The pinned second is the one running when the base was taken, not the next one.
  EXPECT_LT(static_cast<uint32_t>(now_milliseconds()) - ClockBase.clock_ms, 1000u + 500u);

  // The time of day the base gives agrees with the real-time clock read independently, to within
  // what a preemption between the two readings can add.
  timespec real;
  ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &real), 0);
  const uint32_t derived = milliseconds_since_midnight();
  tm local;
  ASSERT_NE(localtime_r(&real.tv_sec, &local), nullptr);
  const int64_t expected = (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) * 1000 +
                           real.tv_nsec / 1'000'000;
  int64_t distance = std::llabs(expected - static_cast<int64_t>(derived));
  distance = std::min<int64_t>(distance, MillisecondsPerDay - distance);  // a run across midnight
  EXPECT_LT(distance, 100) << "derived " << derived << " ms, real-time clock " << expected << " ms";
}

TEST_F(Clock, TimerWithoutAccuracyCountsInEighteenPointTwoStepsAsSingles) {
  reads_now(12 * 3600 * 1000 + 345);
  for (int i = 0; i < 50; ++i) {
    const double v = timer_seconds(0.0, false);
    EXPECT_EQ(v, static_cast<double>(static_cast<float>(v))) << "not a single-precision value";
    const double steps = std::nearbyint(v * TimerStepsPerSecond);
    EXPECT_EQ(static_cast<float>(steps / TimerStepsPerSecond), static_cast<float>(v));
    EXPECT_NEAR(v, 43200.345, 1.0);
  }
}

TEST_F(Clock, TimerWithMillisecondAccuracyGivesWholeMilliseconds) {
  reads_now(3600 * 1000);
  const double v = timer_seconds(0.001, true);
  const double ms = v * 1000.0;
  EXPECT_NEAR(ms, std::nearbyint(ms), 1e-6);
  EXPECT_NEAR(v, 3600.0, 1.0);
}

TEST_F(Clock, TimerAccuracyChoosesTheStep) {
  reads_now(1000 * 1000 + 700);  // 1000.7 s
  EXPECT_NEAR(timer_seconds(1.0, true), 1001.0, 1.0);
  const double halves = timer_seconds(0.5, true) * 2.0;
  EXPECT_EQ(halves, std::nearbyint(halves));
}

TEST_F(Clock, TimerRefusesBadAccuracy) {
  const double bad[] = {0.0, -0.001, -1.0, std::numeric_limits<double>::quiet_NaN()};
  for (double a : bad) {
    SCOPED_TRACE(a);
    PendingError.store(0);
    EventFlag.store(0);
    EXPECT_EQ(timer_seconds(a, true), 0.0);
    EXPECT_EQ(PendingError.load(), 5u);
  }
}

TEST_F(Clock, TimerReturnsZeroWhileAnErrorIsPending) {
  reads_now(5000 * 1000);
  PendingError.store(7);
  EXPECT_EQ(timer_seconds(0.0, false), 0.0);
  EXPECT_EQ(timer_seconds(0.001, true), 0.0);
  EXPECT_EQ(PendingError.load(), 7u);
}

TEST_F(Clock, TimerWrapsAtMidnight) {
  reads_now(MillisecondsPerDay - 10'000);  // 23:59:50
  const double before = timer_seconds(0.001, true);
  EXPECT_GE(before, 86'389.0);
  EXPECT_LT(before, 86'400.0);
  reads_now(MillisecondsPerDay);  // midnight exactly: the day starts again
  EXPECT_LT(timer_seconds(0.001, true), 5.0);
  EXPECT_LT(timer_seconds(0.0, false), 5.0);
  // A base taken late in the day, read more than a day of milliseconds later, still lands in the
  // day: the base's clock reading lies 25 hours back.
  clock_init_for_test(static_cast<uint32_t>(now_milliseconds() - 25LL * 3600 * 1000), 0);
  EXPECT_NEAR(timer_seconds(0.001, true), 3600.0, 5.0);
}

TEST_F(Clock, TimerSurvivesTheThirtyTwoBitClockWrap) {
  // The base was taken just before the low 32 bits of the clock wrapped; unsigned arithmetic
  // still gives the time since the base.
  const uint32_t now_low = static_cast<uint32_t>(now_milliseconds());
  clock_init_for_test(now_low - 2'000u, 1000 * 1000);
  EXPECT_NEAR(timer_seconds(0.001, true), 1002.0, 1.0);
  clock_init_for_test(now_low + 4'294'000'000u, 0);  // base 967,296 ms ago through the wrap
  EXPECT_NEAR(timer_seconds(0.001, true), 967.296, 1.0);
}

// ---- random_single ------------------------------------------------------------------------------

TEST_F(Clock, RandomFirstStatesFromTheInitialSeed) {
  EXPECT_EQ(InitialSeed, 327'680u);
  EXPECT_EQ(RandomSeed, 327'680u);
  const uint32_t states[] = {11'837'123, 8'949'370, 9'722'709};
  const float values[] = {0.7055475f, 0.5334240f, 0.5795186f};
  for (int i = 0; i < 3; ++i) {
    const float v = random_single(0.0f, false);
    EXPECT_EQ(RandomSeed, states[i]);
    EXPECT_EQ(v, static_cast<float>(states[i]) / 16'777'216.0f);
    EXPECT_NEAR(v, values[i], 1e-7);
  }
}

TEST_F(Clock, RandomArgumentForms) {
  random_single(0.0f, false);
  const uint32_t state = RandomSeed;
  const float last = static_cast<float>(state) / 16'777'216.0f;

  // Zero (either sign) repeats the last value without a step.
  EXPECT_EQ(random_single(0.0f, true), last);
  EXPECT_EQ(random_single(-0.0f, true), last);
  EXPECT_EQ(RandomSeed, state);

  // Positive and not-a-number arguments step like no argument at all.
  const float stepping[] = {1.0f, 0.25f, 1e30f, std::numeric_limits<float>::quiet_NaN()};
  for (float x : stepping) {
    SCOPED_TRACE(x);
    RandomSeed = state;
    const float given = random_single(x, true);
    RandomSeed = state;
    EXPECT_EQ(given, random_single(0.0f, false));
  }
}

TEST_F(Clock, RandomNegativeArgumentReseedsFromItsBits) {
  struct Case {
    float x;
    uint32_t next_state;  // worked out by hand from the bit pattern
  };
  const Case cases[] = {
      {-1.0f, 3'758'214},   // 0xBF800000: 0x800000 + 0xBF, then one step
      {-0.5f, 12'146'822},  // 0xBF000000: 0x000000 + 0xBF, then one step
      // 0xFEFFFFFF: 0xFFFFFF + 0xFE is 25 bits wide; the step brings it back to 24
      {std::bit_cast<float>(0xFEFF'FFFFu), 1'036'236},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    for (int repeat = 0; repeat < 2; ++repeat) {  // the same argument always gives the same value
      random_single(0.0f, false);
      EXPECT_EQ(random_single(c.x, true), static_cast<float>(c.next_state) / 16'777'216.0f);
      EXPECT_EQ(RandomSeed, c.next_state);
    }
  }
}

TEST_F(Clock, RandomValuesStayInTheUnitInterval) {
  random_single(std::bit_cast<float>(0xFEFF'FFFFu), true);
  for (int i = 0; i < 100'000; ++i) {
    const float v = random_single(0.0f, false);
    ASSERT_LE(RandomSeed, RandomMask);
    ASSERT_GE(v, 0.0f);
    ASSERT_LT(v, 1.0f);
  }
}

TEST_F(Clock, RandomReturnsZeroWithoutSteppingWhileAnErrorIsPending) {
  const uint32_t state = RandomSeed;
  PendingError.store(5);
  EXPECT_EQ(random_single(0.0f, false), 0.0f);
  EXPECT_EQ(random_single(-3.0f, true), 0.0f);
  EXPECT_EQ(RandomSeed, state);
}

// ---- seed_random --------------------------------------------------------------------------------

TEST_F(Clock, SeedFormsKeepTheirLowByte) {
  // 1.0 is 0x3FF00000_00000000: folded 0x3FF00000 ^ 0x3FF0 keeps 0x3FF0.
  random_single(0.0f, false);  // state 11,837,123 = 0xB49EC3
  seed_random(1.0, SeedGiven);
  EXPECT_EQ(RandomSeed, 0x3FF0C3u);
  seed_random(1.0, SeedReset);  // low byte from InitialSeed (0x50000)
  EXPECT_EQ(RandomSeed, 0x3FF000u);
  seed_random(-2.0, SeedGiven);  // 0xC0000000 ^ 0xC000 keeps 0xC000
  EXPECT_EQ(RandomSeed, 0xC00000u);
  EXPECT_EQ(PendingError.load(), 0u);
}

TEST_F(Clock, SeedResetMatchesFormOneAtStartUp) {
  const double seeds[] = {0.0, 12345.0, -7.25, 1e300};
  for (double seed : seeds) {
    SCOPED_TRACE(seed);
    clock_init_for_test(0, 0);
    seed_random(seed, SeedGiven);
    const uint32_t at_start = RandomSeed;
    random_single(0.0f, false);
    random_single(0.0f, false);
    seed_random(seed, SeedReset);
    EXPECT_EQ(RandomSeed, at_start);
  }
}

// The asking form prompts on the screen and takes the typed answer's 16 bits, keeping the low 8
// bits of the state; a stop while it waits leaves the state alone.
TEST_F(Clock, SeedAskingFormTakesTheTypedAnswer) {
  struct Case {
    const char* keys;
    uint32_t high_bits;
  };
  const Case cases[] = {{"1\r", 0x000100u}, {"-1\r", 0xFFFF00u}, {"-32768\r", 0x800000u}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    strings_init();
    screen_init();
    keyboard_init();
    RandomSeed = 0x123456u;
    for (const char* k = c.keys; *k != 0; ++k) key_pressed(static_cast<uint8_t>(*k));
    seed_random(5.0, 0);
    EXPECT_EQ(PendingError.load(), 0u);
    EXPECT_EQ(RandomSeed, c.high_bits | 0x56u);
    std::string prompt;
    for (int32_t column = 1; column <= 38; ++column)
      prompt.push_back(static_cast<char>(read_screen_cell(1, column, 0, 1)));
    EXPECT_EQ(prompt, "Random-number seed (-32768 to 32767)? ");
  }
  keyboard_init();
  RandomSeed = 0x123456u;
  StopRequested.store(1);
  seed_random(5.0, 0);
  StopRequested.store(0);
  EXPECT_EQ(RandomSeed, 0x123456u);
}

TEST_F(Clock, SeedDoesNothingWhileAnErrorIsPending) {
  const uint32_t state = RandomSeed;
  PendingError.store(5);
  seed_random(1.0, SeedGiven);
  seed_random(1.0, 2);
  EXPECT_EQ(RandomSeed, state);
  EXPECT_EQ(PendingError.load(), 5u);
}

// ---- round_to_integer ---------------------------------------------------------------------------

TEST(RoundToInteger, Table) {
  struct Case {
    long double x;
    uint64_t bits;
  };
  constexpr long double two63 = 9'223'372'036'854'775'808.0L;
  const Case cases[] = {
      {0.0L, 0},
      {2.5L, 2},
      {3.5L, 4},
      {-2.5L, static_cast<uint64_t>(-2)},
      {0.5L, 0},
      {1.5L, 2},
      {-0.5L, 0},
      {-1.5L, static_cast<uint64_t>(-2)},
      {2.4999L, 2},
      {-3.6L, static_cast<uint64_t>(-4)},
      {79.0L, 79},
      {static_cast<long double>(255.0f), 255},
      {1e18L + 0.5L, 1'000'000'000'000'000'000ULL},  // a tie needs the 64-bit significand
      {two63 - 1.0L, 0x7FFF'FFFF'FFFF'FFFFULL},
      {two63 - 0.5L, 0x8000'0000'0000'0000ULL},      // rounds up to the even 2^63
      {two63, 0x8000'0000'0000'0000ULL},
      {two63 + 1.0L, 0x8000'0000'0000'0001ULL},
      {two63 * 2.0L - 1.0L, 0xFFFF'FFFF'FFFF'FFFFULL},
      {-two63, 0x8000'0000'0000'0000ULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<double>(c.x));
    EXPECT_EQ(static_cast<uint64_t>(round_to_integer(c.x)), c.bits);
  }
}

// The single and double forms round in another unit; for every value of their own type they must
// give exactly what the extended form gives, including ties, the top-bit branch, values out of
// range and not-a-number.
TEST(RoundToInteger, SingleAndDoubleFormsAgreeWithTheExtendedForm) {
  constexpr double two63 = 9'223'372'036'854'775'808.0;
  const double doubles[] = {0.0, -0.0, 0.5, 1.5, 2.5, -2.5, 3.5, -0.5, 79.0, 255.0, 4503599627370495.5,
                            two63 - 1024.0, two63, two63 + 2048.0, two63 * 2.0 - 2048.0, two63 * 2.0,
                            1e30, -two63, -two63 - 2048.0, -1e30,
                            std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN()};
  for (double x : doubles) {
    SCOPED_TRACE(x);
    EXPECT_EQ(round_to_integer(x), round_to_integer(static_cast<long double>(x)));
    const float f = static_cast<float>(x);
    EXPECT_EQ(round_to_integer(f), round_to_integer(static_cast<long double>(f)));
  }
  // Every float from 0 to 2^24 in steps that hit the halves, and their negatives.
  for (uint32_t i = 0; i <= (1u << 24); i += 7) {
    const float f = static_cast<float>(i) * 0.5f;
    ASSERT_EQ(round_to_integer(f), round_to_integer(static_cast<long double>(f))) << f;
    ASSERT_EQ(round_to_integer(-f), round_to_integer(static_cast<long double>(-f))) << -f;
  }
}

}  // namespace
