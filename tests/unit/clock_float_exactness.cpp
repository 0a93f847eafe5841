// The benchmark's arithmetic is defined in extended precision and rounded to single when stored.
// The program computes it in double (or single) precision instead; these tests show, over every
// value the benchmark can produce, that the stored single-precision results are bit-identical.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "runtime/frame/frame.h"
#include "runtime/services/clock.h"

namespace {

uint32_t bits(float x) { return std::bit_cast<uint32_t>(x); }

// Every generator state s gives the value s / 2^24; the product with the multiplier is rounded
// to single and floored, as the draws of the benchmark do.
TEST(FloatExactness, DrawProductsAgreeInEveryPrecisionForAllStates) {
  const float multipliers[] = {100.0f, 1000.0f};
  for (float m : multipliers) {
    SCOPED_TRACE(m);
    uint64_t mismatches = 0;
    float highest = 0.0f;
    for (uint32_t state = 0; state <= RandomMask; ++state) {
      const float v = static_cast<float>(state) * RandomScale;
      const float extended = static_cast<float>(static_cast<long double>(v) * static_cast<long double>(m));
      const float as_double = static_cast<float>(static_cast<double>(v) * static_cast<double>(m));
      const float as_single = v * m;
      if (bits(extended) != bits(as_double) || bits(extended) != bits(as_single)) ++mismatches;
      const float drawn = std::floor(as_double);
      if (bits(drawn) != bits(std::floor(extended))) ++mismatches;
      if (drawn > highest) highest = drawn;
    }
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(highest, m - 1.0f) << "the draws reach the top of their range and never beyond";
  }
}

TEST(FloatExactness, FirstStatesFromTheInitialSeed) {
  PendingError.store(0);
  clock_init_for_test(0, 0);
  struct Draw {
    uint32_t state;
    float value;       // printed to seven digits
    float hundredfold; // floor of the value times 100
  };
  const Draw draws[] = {
      {11'837'123, 0.7055475f, 70.0f},
      {8'949'370, 0.5334240f, 53.0f},
      {9'722'709, 0.5795186f, 57.0f},
  };
  for (const Draw& d : draws) {
    const float v = random_single(0.0f, false);
    EXPECT_EQ(RandomSeed, d.state);
    EXPECT_NEAR(v, d.value, 5e-8);
    EXPECT_EQ(std::floor(v * 100.0f), d.hundredfold);
  }
}

// The loop's `current = counter + step` (single counter, double step) for every counter value.
TEST(FloatExactness, LoopCounterStepsAgreeForTheWholeRun) {
  uint64_t mismatches = 0;
  const double limit = 5'000'000.0;
  const double step = 1.0;
  double current = 1.0;
  float counter = 0.0f;
  uint32_t passes = 0;
  for (;;) {
    counter = static_cast<float>(current);
    if (current > limit) break;
    ++passes;
    const long double extended = static_cast<long double>(counter) + static_cast<long double>(step);
    const double plain = static_cast<double>(counter) + step;
    if (static_cast<double>(extended) != plain || static_cast<long double>(plain) != extended) ++mismatches;
    current = plain;
  }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(passes, 5'000'000u);
  EXPECT_EQ(counter, 5'000'001.0f);
}

// All readings timer_seconds can give without an accuracy: k / 18.2 rounded to single.
std::vector<float> day_of_readings() {
  std::vector<float> readings;
  const int64_t last = std::llround(86'400.0 * TimerStepsPerSecond);
  for (int64_t k = 0; k <= last; ++k) readings.push_back(static_cast<float>(k / TimerStepsPerSecond));
  return readings;
}

// end - start of two single readings is exact in double whenever both are whole multiples of a
// common unit u and their difference is below 2^53 u: then extended and double both hold the exact
// difference and its rounding to single is the same. Every reading of a day is a multiple of
// 2^-28 (the unit of singles from 2^-5 up) and below 2^17, so every difference is below 2^45 u.
TEST(FloatExactness, EveryTimerReadingIsAMultipleOfACommonUnitBelowTheBound) {
  const std::vector<float> readings = day_of_readings();
  ASSERT_EQ(readings.size(), 1'572'481u);
  for (float t : readings) {
    ASSERT_GE(t, 0.0f);
    ASSERT_LT(t, 131'072.0f);
    const double units = std::ldexp(static_cast<double>(t), 28);
    ASSERT_EQ(units, std::floor(units)) << t;
  }
}

TEST(FloatExactness, ElapsedTimeAgreesInExtendedAndDoublePrecision) {
  const std::vector<float> readings = day_of_readings();
  auto check = [](float end, float start) {
    const long double exact = static_cast<long double>(end) - static_cast<long double>(start);
    const double as_double = static_cast<double>(end) - static_cast<double>(start);
    return static_cast<long double>(as_double) == exact &&
           bits(static_cast<float>(exact)) == bits(static_cast<float>(as_double));
  };
  uint64_t mismatches = 0;
  // Every end reading against starts at the small and the large end of the day (the widest
  // spreads of magnitude, and the midnight wrap's negative differences) ...
  const size_t starts[] = {0, 1, 2, 3, 17, 18, 19, 182, 1000, 786'240, readings.size() - 2, readings.size() - 1};
  for (float end : readings) {
    for (size_t s : starts) mismatches += check(end, readings[s]) ? 0 : 1;
  }
  // ... and a few million random pairs.
  std::mt19937 generator(1);
  std::uniform_int_distribution<size_t> pick(0, readings.size() - 1);
  for (int i = 0; i < 4'000'000; ++i) mismatches += check(readings[pick(generator)], readings[pick(generator)]) ? 0 : 1;
  EXPECT_EQ(mismatches, 0u);
}

}  // namespace
