// The tools' statistics: the verdict between two series of run times, with its uncertainty.
// Distribution-free throughout: the Mann-Whitney rank test and the Hodges-Lehmann
// shift with its confidence interval, on the logarithms of the times, so that a difference is a
// ratio ("3 % slower") whatever the times' scale.
//
// Threads: none of its own; plain functions over values, callable from any thread.
//
// Invariants:
// - Every function is pure: no I/O, no global state.
// - A Comparison's fields are NaN where the runs do not define them (the interval when there are too
//   few runs to judge, everything when a series is empty); the verdict is always set.
// - compare_series takes only positive finite times and a threshold from 0 to 100; anything else is
//   the caller's fault and throws std::invalid_argument (the tools refuse such input first).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// ---- The rank test and the shift -----------------------------------------------------------------
// The null distribution of the Mann-Whitney count U for series of m and n distinct values: element
// u is P(U = u), u = 0 .. m*n. Computed by the recurrence on the largest of the pooled values (it
// belongs to the first series with probability m/(m+n), adding nothing to U, else to the second,
// adding m), in probabilities, so it stays exact to rounding at any size.
std::vector<double> u_distribution(int32_t m, int32_t n);

// The two-sided critical value of U at `alpha` for distinct values: the largest c with
// P(U <= c) <= alpha/2, so that U <= c or U >= m*n - c rejects. -1 when there is none: the series
// are too short for the test ever to reach `alpha`.
int32_t u_critical_value(int32_t m, int32_t n, double alpha = 0.05);

// Above this many pairs (m*n) the normal approximation replaces the exact distribution; below, the
// exact one costs well under a millisecond. Values that tie use the approximation at any size.
constexpr int64_t ExactPairsLimit = 2500;

// U of y against x: the pairs (x_i, y_j) with y_j > x_i, each tie counted as a half.
double mann_whitney_u(const std::vector<double>& x, const std::vector<double>& y);

// The two-sided p-value of the rank test of x against y: exact when no value ties and
// m*n <= ExactPairsLimit; else the normal approximation with the variance corrected for ties and a
// continuity correction. 1 when either series is empty.
double mann_whitney_p(const std::vector<double>& x, const std::vector<double>& y);

// The Hodges-Lehmann shift of y against x (the median of the m*n differences y_j - x_i) and its
// 95 % confidence interval [d(k), d(mn+1-k)], the k-th smallest and largest differences. k - 1 is U's
// critical value: from the exact distribution when m*n <= ExactPairsLimit (with ties too: the ties
// come from the clock's steps, and the exact count keeps the interval's cover, where the
// tie-corrected normal approximation makes short series' intervals too narrow), else from the normal
// approximation with the tie correction.
struct ShiftInterval {
  double estimate = 0;       // NaN when a series is empty
  double low = 0, high = 0;  // NaN when the series are too short for a 95 % interval
  int64_t k = 0;             // 0 when there is no interval
  bool exact = false;        // k came from the exact distribution
};
ShiftInterval hodges_lehmann(const std::vector<double>& x, const std::vector<double>& y);

// ---- The verdict ---------------------------------------------------------------------------------
enum class Verdict { faster, slower, negligible, inconclusive, too_few_runs };

// How series B stands against the reference A, lower times being better. The words, in order:
// - too_few_runs: no 95 % interval exists at these sizes (the exact test cannot reach 5 %: fewer
//   than 4 runs each for equal series);
// - negligible: the whole interval lies within ±threshold;
// - slower / faster: the interval lies wholly above / below zero (and, not being negligible, reaches
//   beyond the threshold);
// - inconclusive: the interval holds zero and reaches beyond the threshold.
struct Comparison {
  Verdict verdict = Verdict::too_few_runs;
  double shift_percent = 0;                    // Hodges-Lehmann shift of log(B) - log(A), as (exp-1)*100
  double ci_low_percent = 0, ci_high_percent = 0;  // its 95 % confidence interval
  double p_value = 1;                          // two-sided Mann-Whitney
  int32_t runs_a = 0, runs_b = 0;
  int32_t more_runs_each = 0;                  // inconclusive: about how many more runs each would decide; else 0
  double threshold_percent = 1;                // what the verdict took as negligible
};

// The most more_runs_each says: beyond it the answer is "far more than is practical".
constexpr int32_t MoreRunsCap = 10000;

// a is the reference; lower is better.
Comparison compare_series(const std::vector<double>& a, const std::vector<double>& b,
                          double threshold_percent = 1.0);

// Whether B is a regression to fail on (--fail-on-regression, exit 4): the verdict is slower and
// its estimate lies beyond the threshold. A slowdown shown to exist but estimated within the
// threshold is reported, not failed on.
bool is_regression(const Comparison& c);

// "B is slower by 3.1 % (95 % CI 2.4 to 3.9 %)", "B is faster by 3.1 % (95 % CI 2.4 to 3.9 %)" (the
// time B saves, as a share of A's), "negligible: within ±1 % (95 % CI −0.4 to 0.6 %)",
// "inconclusive: the interval −2.0 to 4.5 % holds both; about N more runs each would decide at this
// spread", "too few runs to judge". Negative numbers take the minus sign (U+2212).
std::string verdict_sentence(const Comparison& c, std::string_view b_name = "B");

// The same without the subject, for a place that already names B (a table's row): "slower by 3.1 %
// (95 % CI 2.4 to 3.9 %)", "faster by ...", and the other verdicts' sentences as they are.
std::string verdict_phrase(const Comparison& c);

// One decimal of a percentage, negative numbers with the minus sign (U+2212), never "−0.0".
std::string percent_text(double percent);

// "faster", "slower", "negligible", "inconclusive", "too_few_runs".
const char* verdict_name(Verdict verdict);
