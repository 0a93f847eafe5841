// The statistics: U's distribution and critical values against the published table, the rank
// test's p-values and the Hodges-Lehmann shift against worked examples, the verdict's words, and its
// error rates by simulation on the noise this machine shows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/stats/stats.h"

namespace {

TEST(StatsU, DistributionOfSmallSizes) {
  // Sizes 2 and 2: the 6 orders of the pooled values give U = 0, 1, 2, 2, 3, 4.
  const std::vector<double> p = u_distribution(2, 2);
  ASSERT_EQ(p.size(), 5u);
  const double expected[] = {1 / 6.0, 1 / 6.0, 2 / 6.0, 1 / 6.0, 1 / 6.0};
  for (size_t u = 0; u < p.size(); ++u) EXPECT_NEAR(p[u], expected[u], 1e-15) << "U = " << u;
  EXPECT_EQ(u_distribution(0, 5), std::vector<double>{1.0});

  // Any size: a distribution over 0..mn, symmetric, the same with the sizes swapped.
  for (auto [m, n] : {std::pair{3, 7}, {7, 3}, {12, 5}, {20, 20}}) {
    const std::vector<double> q = u_distribution(m, n), swapped = u_distribution(n, m);
    ASSERT_EQ(q.size(), static_cast<size_t>(m * n + 1));
    EXPECT_NEAR(std::accumulate(q.begin(), q.end(), 0.0), 1.0, 1e-12) << m << "x" << n;
    for (size_t u = 0; u < q.size(); ++u) {
      EXPECT_NEAR(q[u], q[q.size() - 1 - u], 1e-15) << m << "x" << n << " U = " << u;
      EXPECT_NEAR(q[u], swapped[u], 1e-15) << m << "x" << n << " U = " << u;
    }
  }
  // The chance of complete separation is one order among C(m+n, m).
  EXPECT_NEAR(u_distribution(10, 10)[0], 1 / 184756.0, 1e-18);
}

TEST(StatsU, CriticalValuesMatchThePublishedTable) {
  // Cells of the usual table of critical values of the Mann-Whitney U for a two-tailed test at
  // alpha = 0.05 (reject when U is at or below the value); "-1" stands for the table's dash.
  struct Cell {
    int32_t n1, n2, critical;
  };
  const Cell table[] = {
      {2, 7, -1}, {2, 8, 0},   {3, 3, -1},  {3, 4, -1},  {3, 5, 0},   {3, 10, 3},  {3, 20, 8},
      {4, 4, 0},  {4, 5, 1},   {4, 10, 5},  {4, 16, 11}, {5, 5, 2},   {5, 10, 8},  {5, 20, 20},
      {6, 6, 5},  {6, 12, 14}, {6, 20, 27}, {7, 7, 8},   {7, 15, 24}, {8, 8, 13},  {8, 12, 22},
      {8, 20, 41}, {9, 9, 17}, {10, 10, 23}, {10, 20, 55}, {11, 11, 30}, {12, 12, 37}, {13, 13, 45},
      {14, 14, 55}, {15, 15, 64}, {16, 16, 75}, {17, 17, 87}, {18, 18, 99}, {19, 19, 113},
      {20, 20, 127}, {1, 20, -1}};
  for (const Cell& cell : table) {
    EXPECT_EQ(u_critical_value(cell.n1, cell.n2), cell.critical) << cell.n1 << " and " << cell.n2;
    EXPECT_EQ(u_critical_value(cell.n2, cell.n1), cell.critical) << cell.n2 << " and " << cell.n1;
  }
  // The same table's two-tailed alpha = 0.01 cells.
  EXPECT_EQ(u_critical_value(5, 5, 0.01), 0);
  EXPECT_EQ(u_critical_value(10, 10, 0.01), 16);
  EXPECT_EQ(u_critical_value(20, 20, 0.01), 105);
}

// Hollander and Wolfe's permeability constants of the human chorioamnion: at term (10) and at 12 to
// 26 weeks (5). Their rank-sum statistic is 35 with a one-sided exact p of 0.1272, and the
// Hodges-Lehmann shift 0.305; the 95 % interval is the 9th smallest and largest of the 50
// differences (U's critical value for sizes 5 and 10 being 8): -0.15 to 0.76.
const std::vector<double> AtTerm = {0.80, 0.83, 1.89, 1.04, 1.45, 1.38, 1.91, 1.64, 0.73, 1.46};
const std::vector<double> Earlier = {1.15, 0.88, 0.90, 0.74, 1.21};

TEST(StatsRankTest, PValuesOfKnownCases) {
  struct Case {
    const char* name;
    std::vector<double> x, y;
    double u, p;
  };
  const Case cases[] = {
      {"3 and 3 apart: 1 order of 20 each way", {1, 2, 3}, {4, 5, 6}, 9, 0.1},
      {"4 and 4 apart: 1 order of 70 each way", {4, 3, 2, 1}, {5, 6, 7, 8}, 16, 2 / 70.0},
      {"4 and 4 apart, the other way", {5, 6, 7, 8}, {4, 3, 2, 1}, 0, 2 / 70.0},
      {"the chorioamnion data", Earlier, AtTerm, 35, 2 * 0.1272061272},
      {"one value each", {1}, {2}, 1, 1},
      // Ties, so the normal approximation: N = 10 in two groups of 5, the variance
      // 25/12 * (11 - 240/90), a deviation of 4.1667; U = 20 against 12.5, less the continuity
      // correction's half, is z = 1.68 (1.46 without the ties' correction, p = 0.144).
      {"two values, five of each", {1, 1, 1, 1, 2}, {2, 2, 2, 2, 1}, 20, 0.0929573157},
      {"all the same", {3, 3, 3, 3}, {3, 3, 3, 3}, 8, 1},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(mann_whitney_u(c.x, c.y), c.u) << c.name;
    EXPECT_NEAR(mann_whitney_p(c.x, c.y), c.p, 1e-9) << c.name;
  }
  EXPECT_EQ(mann_whitney_p({}, {1, 2}), 1);
}

// Beyond ExactPairsLimit the normal approximation takes over; at 60 runs each it must agree with
// the exact distribution, which still computes there.
TEST(StatsRankTest, NormalApproximationAgreesWithTheExactDistributionWhereItTakesOver) {
  std::vector<double> x, y;
  for (int i = 0; i < 60; ++i) {
    x.push_back(i * 2.0);
    y.push_back(i * 2.0 + 12.5);  // about six places up: U near the 5 % tail
  }
  const double u = mann_whitney_u(x, y);
  const std::vector<double> p = u_distribution(60, 60);
  double upper = 0;
  for (size_t v = static_cast<size_t>(u); v < p.size(); ++v) upper += p[v];
  const double exact = 2 * upper;
  ASSERT_GT(exact, 0.001);
  ASSERT_LT(exact, 0.2);
  EXPECT_NEAR(mann_whitney_p(x, y), exact, 0.02 * exact);

  const ShiftInterval shift = hodges_lehmann(x, y);
  EXPECT_FALSE(shift.exact);
  EXPECT_NEAR(static_cast<double>(shift.k), u_critical_value(60, 60) + 1, 1.0)
      << "the approximate interval's rank against the exact one's";
}

TEST(StatsShift, WorkedExample) {
  const ShiftInterval shift = hodges_lehmann(Earlier, AtTerm);
  EXPECT_NEAR(shift.estimate, 0.305, 1e-12);
  EXPECT_TRUE(shift.exact);
  EXPECT_EQ(shift.k, 9);
  EXPECT_NEAR(shift.low, -0.15, 1e-12);
  EXPECT_NEAR(shift.high, 0.76, 1e-12);

  // Swapped, everything changes sign.
  const ShiftInterval back = hodges_lehmann(AtTerm, Earlier);
  EXPECT_NEAR(back.estimate, -0.305, 1e-12);
  EXPECT_NEAR(back.low, -0.76, 1e-12);
  EXPECT_NEAR(back.high, 0.15, 1e-12);

  // Too short for a 95 % interval: the estimate without one.
  const ShiftInterval short_series = hodges_lehmann({1, 2, 3}, {2, 3, 4});
  EXPECT_EQ(short_series.estimate, 1);
  EXPECT_EQ(short_series.k, 0);
  EXPECT_TRUE(std::isnan(short_series.low) && std::isnan(short_series.high));
}

// ---- The verdict ----------------------------------------------------------------------------------

std::vector<double> scaled(const std::vector<double>& values, double factor) {
  std::vector<double> out;
  for (double v : values) out.push_back(v * factor);
  return out;
}

const std::vector<double> Four = {100, 101, 102, 104};

TEST(StatsVerdict, WordsOfEachVerdict) {
  struct Case {
    const char* name;
    std::vector<double> a, b;
    double threshold;
    Verdict verdict;
    std::string sentence;
  };
  // Four against four: the interval is the smallest and largest of the 16 ratios b_j / a_i.
  const Case cases[] = {
      // 1.05 * 100/104 - 1 = 0.96 %, 1.05 * 104/100 - 1 = 9.2 %
      {"slower", Four, scaled(Four, 1.05), 1, Verdict::slower, "B is slower by 5.0 % (95 % CI 1.0 to 9.2 %)"},
      // B's time is 1/1.05 of A's: 4.8 % less, from 1 - 104/(100 * 1.05) = 1.0 % to 8.4 %.
      {"faster", Four, scaled(Four, 1 / 1.05), 1, Verdict::faster, "B is faster by 4.8 % (95 % CI 1.0 to 8.4 %)"},
      {"negligible",
       {100.0, 100.1, 100.2, 100.3, 100.4},
       {100.1, 100.2, 100.3, 100.4, 100.5},
       1,
       Verdict::negligible,
       "negligible: within \u00b11 % (95 % CI \u22120.2 to 0.4 %)"},
      {"the same interval, a tighter threshold",
       {100.0, 100.1, 100.2, 100.3, 100.4},
       {100.1, 100.2, 100.3, 100.4, 100.5},
       0.25,
       Verdict::inconclusive,
       ""},
      {"three runs each", {100, 101, 102}, {200, 201, 202}, 1, Verdict::too_few_runs, "too few runs to judge"},
      {"two against eight can tell", {100, 101}, {120, 121, 122, 123, 124, 125, 126, 127}, 1, Verdict::slower, ""},
      {"one against many cannot", {100}, {120, 121, 122, 123, 124, 125, 126, 127, 128, 129}, 1,
       Verdict::too_few_runs, "too few runs to judge"},
      {"no runs", {}, {1, 2, 3, 4}, 1, Verdict::too_few_runs, "too few runs to judge"},
  };
  for (const Case& c : cases) {
    const Comparison result = compare_series(c.a, c.b, c.threshold);
    EXPECT_EQ(result.verdict, c.verdict) << c.name << ": " << verdict_sentence(result);
    if (!c.sentence.empty()) {
      EXPECT_EQ(verdict_sentence(result), c.sentence) << c.name;
    }
    EXPECT_EQ(result.runs_a, static_cast<int32_t>(c.a.size())) << c.name;
    EXPECT_EQ(result.runs_b, static_cast<int32_t>(c.b.size())) << c.name;
    EXPECT_EQ(result.more_runs_each > 0, c.verdict == Verdict::inconclusive) << c.name;
    if (c.verdict != Verdict::too_few_runs) {
      EXPECT_LE(result.ci_low_percent, result.shift_percent) << c.name;
      EXPECT_GE(result.ci_high_percent, result.shift_percent) << c.name;
    }
  }
  // The p-value belongs to the same test: four apart each way.
  EXPECT_NEAR(compare_series(Four, scaled(Four, 1.05)).p_value, 2 / 70.0, 1e-12);
  // The name given to B, and the phrase without it.
  EXPECT_EQ(verdict_sentence(compare_series(Four, scaled(Four, 1.05)), "new.json"),
            "new.json is slower by 5.0 % (95 % CI 1.0 to 9.2 %)");
  EXPECT_EQ(verdict_phrase(compare_series(Four, scaled(Four, 1.05))), "slower by 5.0 % (95 % CI 1.0 to 9.2 %)");
  EXPECT_EQ(verdict_phrase(compare_series(Four, Four, 0)), verdict_sentence(compare_series(Four, Four, 0)));
  // Percentages: one decimal, the minus sign, no negative zero.
  const std::pair<double, std::string> percents[] = {
      {3.14159, "3.1"}, {-2.05001, "\u22122.1"}, {-0.04, "0.0"}, {0.0, "0.0"}, {-0.0, "0.0"}, {100, "100.0"}};
  for (const auto& [value, text] : percents) EXPECT_EQ(percent_text(value), text) << value;
}

TEST(StatsVerdict, RegressionIsSlowerBeyondTheThreshold) {
  struct Case {
    const char* name;
    std::vector<double> b;
    double threshold;
    bool regression;
  };
  const Case cases[] = {
      {"5 % slower, threshold 1 %", scaled(Four, 1.05), 1, true},
      // The interval 1.0 to 9.2 % reaches past 6 %, so slower, but the estimate of 5 % is within it.
      {"5 % slower, threshold 6 %", scaled(Four, 1.05), 6, false},
      {"5 % faster", scaled(Four, 1 / 1.05), 1, false},
      {"the same", Four, 1, false},
      {"three runs", {200, 201, 202}, 1, false},
  };
  for (const Case& c : cases) {
    const Comparison result = compare_series(Four, c.b, c.threshold);
    EXPECT_EQ(is_regression(result), c.regression) << c.name << ": " << verdict_sentence(result);
  }
  EXPECT_EQ(compare_series(Four, scaled(Four, 1.05), 6).verdict, Verdict::slower);
}

TEST(StatsVerdict, InconclusiveSaysHowManyMoreRuns) {
  const Comparison c = compare_series({100, 103, 99, 104, 98}, {101, 105, 99, 102, 104});
  ASSERT_EQ(c.verdict, Verdict::inconclusive) << verdict_sentence(c);
  EXPECT_EQ(verdict_sentence(c).rfind("inconclusive: the interval \u2212", 0), 0u) << verdict_sentence(c);
  EXPECT_NE(verdict_sentence(c).find("; about " + std::to_string(c.more_runs_each) +
                                     " more runs each would decide at this spread"),
            std::string::npos)
      << verdict_sentence(c);
  // Twice the spread about the same medians asks for about four times the runs.
  const Comparison wider = compare_series({100, 106, 98, 108, 96}, {101, 109, 97, 103, 107});
  ASSERT_EQ(wider.verdict, Verdict::inconclusive) << verdict_sentence(wider);
  EXPECT_GT(wider.more_runs_each, 2 * c.more_runs_each);
  // No spread left to shrink, and nothing the threshold allows: no number of runs would do.
  const Comparison never = compare_series(Four, Four, 0);
  ASSERT_EQ(never.verdict, Verdict::inconclusive) << verdict_sentence(never);
  EXPECT_EQ(never.more_runs_each, MoreRunsCap);
  EXPECT_NE(verdict_sentence(never).find("more than 10000 more runs each would be needed"), std::string::npos)
      << verdict_sentence(never);
}

TEST(StatsVerdict, Names) {
  const std::pair<Verdict, std::string> names[] = {{Verdict::faster, "faster"},
                                                   {Verdict::slower, "slower"},
                                                   {Verdict::negligible, "negligible"},
                                                   {Verdict::inconclusive, "inconclusive"},
                                                   {Verdict::too_few_runs, "too_few_runs"}};
  for (const auto& [verdict, name] : names) EXPECT_EQ(verdict_name(verdict), name);
}

TEST(StatsVerdict, RefusesWhatIsNotATimeOrAThreshold) {
  const double infinity = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (double bad : {0.0, -1.0, infinity, nan})
    EXPECT_THROW(compare_series(Four, {1, 2, bad, 4}), std::invalid_argument) << bad;
  for (double bad : {-0.5, 100.5, nan})
    EXPECT_THROW(compare_series(Four, Four, bad), std::invalid_argument) << bad;
  EXPECT_NO_THROW(compare_series(Four, Four, 0));
  EXPECT_NO_THROW(compare_series(Four, Four, 100));
}

// ---- Error rates, by simulation -------------------------------------------------------------------
// Series drawn from the noise this machine shows: normal at a cv of 1 % and 5 %; its two states, a
// fast one 70 % of the time and a slow one 15 to 40 % slower; and results on the program's clock
// steps (1/64 s at 8.5 s, so many runs tie). The generator is fixed (a 64-bit Mersenne Twister,
// whose sequence the standard defines, through our own Box-Muller), so every build draws the same.
enum class Shape { normal, two_states };

class Draws {
 public:
  explicit Draws(uint64_t seed) : engine_(seed) {}
  double uniform() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }
  double gaussian() {
    double u = uniform();
    while (u == 0) u = uniform();
    return std::sqrt(-2 * std::log(u)) * std::cos(2 * M_PI * uniform());
  }
  std::vector<double> series(Shape shape, double cv, int runs, double factor, double step) {
    std::vector<double> out;
    for (int i = 0; i < runs; ++i) {
      double value = 8.5 * factor * (1 + cv * gaussian());
      if (shape == Shape::two_states && uniform() < 0.3) value *= 1.15 + 0.25 * uniform();
      if (step > 0) value = std::max(step, std::round(value / step) * step);
      out.push_back(value);
    }
    return out;
  }

 private:
  std::mt19937_64 engine_;
};

struct SimulationCase {
  const char* name;
  Shape shape;
  double cv;
  int runs;
  double true_percent;  // B's time against A's
  double step;          // the clock's step; 0 for none
  int pairs;
};

// The verdicts' tally over the case's pairs, and its line for the failure message and the log.
struct Tally {
  int counts[5] = {};
  std::string line;
  int of(Verdict verdict) const { return counts[static_cast<int>(verdict)]; }
};

Tally simulate(const SimulationCase& c, Draws* draws) {
  Tally tally;
  for (int pair = 0; pair < c.pairs; ++pair) {
    const std::vector<double> a = draws->series(c.shape, c.cv, c.runs, 1, c.step);
    const std::vector<double> b = draws->series(c.shape, c.cv, c.runs, 1 + c.true_percent / 100, c.step);
    ++tally.counts[static_cast<int>(compare_series(a, b).verdict)];
  }
  tally.line = std::string(c.name) + ": slower " + std::to_string(tally.of(Verdict::slower)) + ", faster " +
               std::to_string(tally.of(Verdict::faster)) + ", negligible " +
               std::to_string(tally.of(Verdict::negligible)) + ", inconclusive " +
               std::to_string(tally.of(Verdict::inconclusive)) + ", too few " +
               std::to_string(tally.of(Verdict::too_few_runs)) + " of " + std::to_string(c.pairs);
  std::printf("%s\n", tally.line.c_str());
  return tally;
}

// With no true difference, fewer than 5 % of the verdicts say slower or faster; with a true 3 %
// at a cv of 1 %, 10 runs each say so in at least 95 %. The exact interval's true rate of false
// verdicts at 10 runs each is 4.33 % (1 - its cover), which 2,000 pairs (a standard error of
// 0.45 %) cannot reliably tell from 5 %: the rows without a difference draw 10,000.
TEST(StatsSimulation, ErrorRatesOnThisMachinesNoise) {
  const SimulationCase cases[] = {
      {"no difference, cv 1 %, 10 runs", Shape::normal, 0.01, 10, 0, 0, 10000},
      {"no difference, cv 5 %, 10 runs", Shape::normal, 0.05, 10, 0, 0, 10000},
      {"no difference, two states, 10 runs", Shape::two_states, 0.01, 10, 0, 0, 10000},
      {"no difference, cv 1 %, 10 runs on the clock's steps", Shape::normal, 0.01, 10, 0, 1 / 64.0, 10000},
      {"no difference, two states, 5 runs", Shape::two_states, 0.01, 5, 0, 0, 10000},
      {"no difference, cv 1 %, 4 runs on the clock's steps", Shape::normal, 0.01, 4, 0, 1 / 64.0, 10000},
      {"3 % slower, cv 1 %, 10 runs", Shape::normal, 0.01, 10, 3, 0, 2000},
      {"3 % slower, cv 1 %, 10 runs on the clock's steps", Shape::normal, 0.01, 10, 3, 1 / 64.0, 2000},
      {"3 % faster, cv 1 %, 10 runs", Shape::normal, 0.01, 10, -3, 0, 2000},
  };
  Draws draws(20261214);
  for (const SimulationCase& c : cases) {
    const Tally tally = simulate(c, &draws);
    if (c.true_percent == 0) {
      EXPECT_LT(tally.of(Verdict::slower) + tally.of(Verdict::faster), c.pairs * 5 / 100) << tally.line;
    } else {
      EXPECT_GE(tally.of(c.true_percent > 0 ? Verdict::slower : Verdict::faster), c.pairs * 95 / 100) << tally.line;
    }
    EXPECT_EQ(tally.of(Verdict::too_few_runs), 0) << tally.line;
  }
}

// Longer series: at 30 runs each the exact interval's true rate is 4.96 %, and the normal
// approximation's (past ExactPairsLimit) about 5 %; no number of draws a unit test can afford tells
// those from 5 %, so the check allows three standard errors of 2,000 draws above it (6.5 %). It still
// fails for an interval of the wrong width: a 90 % one says slower or faster 10 % of the time.
TEST(StatsSimulation, ErrorRatesOfLongSeries) {
  const SimulationCase cases[] = {
      {"no difference, two states, 30 runs", Shape::two_states, 0.01, 30, 0, 0, 2000},
      {"no difference, cv 5 %, 60 runs (normal approximation)", Shape::normal, 0.05, 60, 0, 0, 2000},
      {"no difference, two states, 60 runs on the clock's steps", Shape::two_states, 0.01, 60, 0, 1 / 64.0, 2000},
      {"1 % slower, cv 1 %, 60 runs", Shape::normal, 0.01, 60, 1, 0, 2000},
  };
  Draws draws(7);
  for (const SimulationCase& c : cases) {
    const Tally tally = simulate(c, &draws);
    const int wrong = tally.of(Verdict::slower) + tally.of(Verdict::faster);
    if (c.true_percent == 0) {
      EXPECT_LE(wrong, c.pairs * 65 / 1000) << tally.line;
    } else {
      // The interval's half-width at 60 runs and a cv of 1 % is about 0.36 %: a true 1 % is found.
      EXPECT_GE(tally.of(Verdict::slower), c.pairs * 95 / 100) << tally.line;
    }
  }
}

// "About N more runs each": among inconclusive verdicts, fresh series N runs longer each decide a
// fair share of the time (the estimate is the point where the interval just decides, so about half),
// and far more often than series of the same length.
TEST(StatsSimulation, MoreRunsEachDecidesOftenEnough) {
  Draws draws(42);
  int inconclusive = 0, decided_longer = 0, decided_same = 0;
  for (int pair = 0; pair < 400; ++pair) {
    const std::vector<double> a = draws.series(Shape::normal, 0.02, 5, 1, 0);
    const std::vector<double> b = draws.series(Shape::normal, 0.02, 5, 1.02, 0);
    const Comparison first = compare_series(a, b);
    if (first.verdict != Verdict::inconclusive || first.more_runs_each >= 200) continue;
    ++inconclusive;
    const int longer = 5 + first.more_runs_each;
    const Comparison again = compare_series(draws.series(Shape::normal, 0.02, longer, 1, 0),
                                            draws.series(Shape::normal, 0.02, longer, 1.02, 0));
    decided_longer += again.verdict != Verdict::inconclusive;
    const Comparison same = compare_series(draws.series(Shape::normal, 0.02, 5, 1, 0),
                                           draws.series(Shape::normal, 0.02, 5, 1.02, 0));
    decided_same += same.verdict != Verdict::inconclusive;
  }
  ASSERT_GE(inconclusive, 100);
  EXPECT_GE(decided_longer, inconclusive * 35 / 100) << decided_longer << " of " << inconclusive;
  EXPECT_GT(decided_longer, 2 * decided_same) << decided_longer << " against " << decided_same;
  std::printf("decided with the runs asked for: %d, with as many again: %d, of %d\n", decided_longer, decided_same,
              inconclusive);
}

}  // namespace
