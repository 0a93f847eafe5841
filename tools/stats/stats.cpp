#include "tools/stats/stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// The standard normal's 97.5 % quantile: the two-sided 95 % interval's half-width in deviations.
constexpr double Z975 = 1.959963984540054;

// The order of the standard algorithms below: a type of this file's own, so that their
// instantiations are this file's too. With the plain operator the linker may keep another file's
// copy of, say, nth_element over vector<double>, compiled unoptimised in a debug build, which made
// the unit tests' simulations ten times slower under the sanitizers.
constexpr auto Less = [](double a, double b) { return a < b; };

struct PooledTies {
  bool any = false;
  double correction = 0;  // the sum of t^3 - t over the groups of t equal values
};

PooledTies pooled_ties(const std::vector<double>& x, const std::vector<double>& y) {
  std::vector<double> all = x;
  all.insert(all.end(), y.begin(), y.end());
  std::sort(all.begin(), all.end(), Less);
  PooledTies ties;
  for (size_t i = 0; i < all.size();) {
    size_t j = i + 1;
    while (j < all.size() && all[j] == all[i]) ++j;
    const double t = static_cast<double>(j - i);
    if (t > 1) {
      ties.any = true;
      ties.correction += t * t * t - t;
    }
    i = j;
  }
  return ties;
}

// U's standard deviation under the null hypothesis, with the variance lowered for ties.
double u_deviation(size_t m, size_t n, const PooledTies& ties) {
  const double mn = static_cast<double>(m) * static_cast<double>(n);
  const double total = static_cast<double>(m + n);
  if (total < 2) return 0;
  const double variance = mn / 12 * ((total + 1) - ties.correction / (total * (total - 1)));
  return variance > 0 ? std::sqrt(variance) : 0;
}

bool exact_size(size_t m, size_t n) {
  return static_cast<int64_t>(m) * static_cast<int64_t>(n) <= ExactPairsLimit;
}

double percent(double log_ratio) { return std::expm1(log_ratio) * 100; }

// One decimal, without a negative zero, with the typographic minus sign.
std::string one_decimal(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value);
  std::string out = text;
  if (out == "-0.0") return "0.0";
  if (!out.empty() && out[0] == '-') out = "\u2212" + out.substr(1);
  return out;
}

// How many more runs each would bring the interval's half-width down to what decides: either below
// the estimate's distance from zero (the interval then excludes zero) or within what the threshold
// leaves beside the estimate (the interval then fits inside ±threshold), whichever asks less. The
// half-width shrinks as sqrt(1/m + 1/n), the spread and the estimate staying as they are.
int32_t more_runs(double estimate, double low, double high, double threshold_percent, int32_t m, int32_t n) {
  const double half = (high - low) / 2;
  const double distance = std::fabs(estimate);
  const double room = std::log1p(threshold_percent / 100) - distance;
  const double target = std::max(distance, room);
  if (!(target > 0) || !(half > 0)) return MoreRunsCap;
  const auto harmonic = [](double a, double b) { return 2 * a * b / (a + b); };
  const double needed = harmonic(m, n) * (half / target) * (half / target);
  for (int32_t more = 1; more < MoreRunsCap; ++more)
    if (harmonic(m + more, n + more) >= needed) return more;
  return MoreRunsCap;
}

// The last distribution computed on this thread: a comparison asks for the same sizes twice (the
// p-value and the interval), and a series of comparisons mostly for the same sizes again.
const std::vector<double>& cached_u_distribution(int32_t m, int32_t n) {
  thread_local int32_t cached_m = -1, cached_n = -1;
  thread_local std::vector<double> cached;
  if (m != cached_m || n != cached_n) {
    cached = u_distribution(m, n);
    cached_m = m;
    cached_n = n;
  }
  return cached;
}

}  // namespace

std::vector<double> u_distribution(int32_t m, int32_t n) {
  if (m < 0 || n < 0) throw std::invalid_argument("u_distribution: negative size");
  // The distribution is the same with the sizes swapped: the outer loop takes the smaller.
  const int32_t small = std::min(m, n), large = std::max(m, n);
  // row[j]: the distribution for sizes (i, j) at the current i.
  std::vector<std::vector<double>> row(static_cast<size_t>(large) + 1, std::vector<double>{1.0});
  for (int32_t i = 1; i <= small; ++i) {
    std::vector<std::vector<double>> next(static_cast<size_t>(large) + 1);
    next[0] = {1.0};
    for (int32_t j = 1; j <= large; ++j) {
      const std::vector<double>& without_first = row[static_cast<size_t>(j)];      // sizes (i-1, j)
      const std::vector<double>& without_second = next[static_cast<size_t>(j - 1)];  // sizes (i, j-1)
      std::vector<double>& here = next[static_cast<size_t>(j)];
      here.assign(static_cast<size_t>(i) * static_cast<size_t>(j) + 1, 0.0);
      const double first = static_cast<double>(i) / (i + j), second = static_cast<double>(j) / (i + j);
      for (size_t u = 0; u < without_first.size(); ++u) here[u] += first * without_first[u];
      for (size_t u = 0; u < without_second.size(); ++u) here[u + static_cast<size_t>(i)] += second * without_second[u];
    }
    row = std::move(next);
  }
  return row[static_cast<size_t>(large)];
}

int32_t u_critical_value(int32_t m, int32_t n, double alpha) {
  if (m < 1 || n < 1) return -1;
  const std::vector<double>& p = cached_u_distribution(m, n);
  // A relative allowance for rounding: a tail that is exactly alpha/2 counts as within it.
  const double limit = alpha / 2 * (1 + 1e-9);
  double tail = 0;
  int32_t critical = -1;
  for (size_t u = 0; u < p.size(); ++u) {
    tail += p[u];
    if (tail > limit) break;
    critical = static_cast<int32_t>(u);
  }
  return critical;
}

double mann_whitney_u(const std::vector<double>& x, const std::vector<double>& y) {
  std::vector<double> sorted = x;
  std::sort(sorted.begin(), sorted.end(), Less);
  double u = 0;
  for (double value : y) {
    const auto below = std::lower_bound(sorted.begin(), sorted.end(), value, Less);
    const auto above = std::upper_bound(below, sorted.end(), value, Less);
    u += static_cast<double>(below - sorted.begin()) + 0.5 * static_cast<double>(above - below);
  }
  return u;
}

double mann_whitney_p(const std::vector<double>& x, const std::vector<double>& y) {
  const size_t m = x.size(), n = y.size();
  if (m == 0 || n == 0) return 1;
  const double u = mann_whitney_u(x, y);
  const double mn = static_cast<double>(m) * static_cast<double>(n);
  const PooledTies ties = pooled_ties(x, y);
  if (!ties.any && exact_size(m, n)) {
    const std::vector<double>& p = cached_u_distribution(static_cast<int32_t>(m), static_cast<int32_t>(n));
    const size_t observed = static_cast<size_t>(std::lround(u));
    double lower = 0, upper = 0;
    for (size_t v = 0; v < p.size(); ++v) {
      if (v <= observed) lower += p[v];
      if (v >= observed) upper += p[v];
    }
    return std::min(1.0, 2 * std::min(lower, upper));
  }
  const double deviation = u_deviation(m, n, ties);
  if (deviation == 0) return 1;  // every value the same: nothing tells the series apart
  const double z = std::max(0.0, std::fabs(u - mn / 2) - 0.5) / deviation;
  return std::min(1.0, std::erfc(z / std::sqrt(2.0)));
}

ShiftInterval hodges_lehmann(const std::vector<double>& x, const std::vector<double>& y) {
  ShiftInterval result;
  const size_t m = x.size(), n = y.size();
  if (m == 0 || n == 0) {
    result.estimate = result.low = result.high = NaN;
    return result;
  }
  std::vector<double> differences;
  differences.reserve(m * n);
  for (double b : y)
    for (double a : x) differences.push_back(b - a);
  const size_t count = differences.size();
  // Three order statistics of m*n differences: selections, not a sort.
  const auto order = [&differences](size_t rank) {  // 0-based
    std::nth_element(differences.begin(), differences.begin() + static_cast<std::ptrdiff_t>(rank), differences.end(), Less);
    return differences[rank];
  };
  const double upper_middle = order(count / 2);
  result.estimate = count % 2 ? upper_middle
                              : (*std::max_element(differences.begin(), differences.begin() + static_cast<std::ptrdiff_t>(count / 2), Less) +
                                 upper_middle) / 2;

  int64_t critical = -1;
  if (exact_size(m, n)) {
    critical = u_critical_value(static_cast<int32_t>(m), static_cast<int32_t>(n));
    result.exact = true;
  } else {
    // The largest c with P(U <= c) <= 2.5 % under the normal approximation with the continuity
    // correction: (c + 0.5 - mn/2) / deviation <= -z.
    const double deviation = u_deviation(m, n, pooled_ties(x, y));
    critical = static_cast<int64_t>(std::floor(static_cast<double>(count) / 2 - 0.5 - Z975 * deviation));
  }
  if (critical < 0) {
    result.low = result.high = NaN;
    return result;
  }
  result.k = critical + 1;
  result.low = order(static_cast<size_t>(result.k - 1));
  result.high = order(count - static_cast<size_t>(result.k));
  return result;
}

Comparison compare_series(const std::vector<double>& a, const std::vector<double>& b, double threshold_percent) {
  if (!(threshold_percent >= 0 && threshold_percent <= 100))
    throw std::invalid_argument("compare_series: the threshold must be from 0 to 100 percent");
  const auto logs = [](const std::vector<double>& values) {
    std::vector<double> out;
    out.reserve(values.size());
    for (double v : values) {
      if (!(v > 0) || !std::isfinite(v))
        throw std::invalid_argument("compare_series: the times must be positive finite numbers");
      out.push_back(std::log(v));
    }
    return out;
  };
  const std::vector<double> la = logs(a), lb = logs(b);

  Comparison c;
  c.runs_a = static_cast<int32_t>(a.size());
  c.runs_b = static_cast<int32_t>(b.size());
  c.threshold_percent = threshold_percent;
  c.p_value = mann_whitney_p(la, lb);
  const ShiftInterval shift = hodges_lehmann(la, lb);
  c.shift_percent = percent(shift.estimate);
  c.ci_low_percent = percent(shift.low);
  c.ci_high_percent = percent(shift.high);
  if (shift.k == 0) {
    c.verdict = Verdict::too_few_runs;
    return c;
  }
  const double low = c.ci_low_percent, high = c.ci_high_percent;
  if (low >= -threshold_percent && high <= threshold_percent) {
    c.verdict = Verdict::negligible;
  } else if (low > 0) {
    c.verdict = Verdict::slower;
  } else if (high < 0) {
    c.verdict = Verdict::faster;
  } else {
    c.verdict = Verdict::inconclusive;
    c.more_runs_each = more_runs(shift.estimate, shift.low, shift.high, threshold_percent, c.runs_a, c.runs_b);
  }
  return c;
}

bool is_regression(const Comparison& c) {
  return c.verdict == Verdict::slower && c.shift_percent > c.threshold_percent;
}

std::string percent_text(double percent) { return one_decimal(percent); }

std::string verdict_phrase(const Comparison& c) {
  const std::string interval = " % (95 % CI ";
  switch (c.verdict) {
    case Verdict::slower:
      return "slower by " + one_decimal(c.shift_percent) + interval + one_decimal(c.ci_low_percent) + " to " +
             one_decimal(c.ci_high_percent) + " %)";
    case Verdict::faster:
      return "faster by " + one_decimal(-c.shift_percent) + interval + one_decimal(-c.ci_high_percent) + " to " +
             one_decimal(-c.ci_low_percent) + " %)";
    case Verdict::negligible: {
      char threshold[32];
      std::snprintf(threshold, sizeof threshold, "%g", c.threshold_percent);
      return std::string("negligible: within \u00b1") + threshold + interval + one_decimal(c.ci_low_percent) +
             " to " + one_decimal(c.ci_high_percent) + " %)";
    }
    case Verdict::inconclusive: {
      std::string sentence = "inconclusive: the interval " + one_decimal(c.ci_low_percent) + " to " +
                             one_decimal(c.ci_high_percent) + " % holds both; ";
      if (c.more_runs_each >= MoreRunsCap)
        return sentence + "more than " + std::to_string(MoreRunsCap) + " more runs each would be needed at this spread";
      return sentence + "about " + std::to_string(c.more_runs_each) + " more runs each would decide at this spread";
    }
    case Verdict::too_few_runs:
      break;
  }
  return "too few runs to judge";
}

std::string verdict_sentence(const Comparison& c, std::string_view b_name) {
  if (c.verdict == Verdict::slower || c.verdict == Verdict::faster)
    return std::string(b_name) + " is " + verdict_phrase(c);
  return verdict_phrase(c);
}

const char* verdict_name(Verdict verdict) {
  switch (verdict) {
    case Verdict::faster: return "faster";
    case Verdict::slower: return "slower";
    case Verdict::negligible: return "negligible";
    case Verdict::inconclusive: return "inconclusive";
    case Verdict::too_few_runs: break;
  }
  return "too_few_runs";
}
