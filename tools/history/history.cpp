/*
 * Finds step changes in a time-ordered list of stored benchmark series and reports them.
 * find_steps splits the medians recursively: split_test ranks a part, takes the largest cumulative
 * rank deviation over all cuts, and gets its p-value either from seeded permutations or from a
 * Brownian-bridge tail, while best_cut places the cut by least absolute deviation. make_trend
 * binds the steps to the series; trend_text formats them as JSON, CSV or Markdown, and
 * trend_layout with trend_svg draws the chart. The remaining functions list differing fingerprint
 * fields, pick a baseline for a check and write that check's text for a terminal.
 */
#include "tools/history/history.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <numeric>
#include <queue>

#include "tools/files/escape.h"

namespace {

using nlohmann::json;

// ---- Numbers and text ---------------------------------------------------------------------------

std::string history_number(const char* pattern, double value) {
  // Output longer than 63 characters is cut off by snprintf.
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// Taken by value because nth_element reorders it. For an even count every element before the
// middle is then no larger than upper, so their maximum is the lower middle: {4,1,3,2} gives upper
// 3, lower 2, median 2.5. Empty input gives 0.
double median_of(std::vector<double> values) {
  if (values.empty()) return 0;
  const size_t middle = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle), values.end());
  const double upper = values[middle];
  if (values.size() % 2 == 1) return upper;
  return (*std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle)) + upper) / 2;
}

std::string short_commit(const std::optional<std::string>& commit) {
  if (!commit) return "";
  return commit->size() > 12 ? commit->substr(0, 12) : *commit;
}

// "2026-12-14T18:05:09Z" as "2026-12-14 18:05", for the chart's axis.
std::string short_time(const std::string& time) {
  // Sixteen characters keep the date, hour and minutes.
  std::string out = time.substr(0, std::min<size_t>(time.size(), 16));
  if (out.size() > 10 && out[10] == 'T') out[10] = ' ';
  return out;
}

// ---- The split test -----------------------------------------------------------------------------

// A small generator of our own, so the permutations (and so the steps) are the same on every
// system and library: splitmix64, and Lemire's multiply-shift for a bounded draw.
struct SplitRandom {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, bound).
  uint32_t below(uint32_t bound) {
    // The top 32 random bits are scaled by bound and shifted back, so the result is below bound:
    // bound 10 with top bits 0x80000000 gives 5.
    return static_cast<uint32_t>(((next() >> 32) * static_cast<uint64_t>(bound)) >> 32);
  }
};
constexpr uint64_t SplitSeed = 0x51A7E5EED0F5EEDull;
// With 499 draws plus the observed order, a p-value moves in steps of 1/500.
constexpr int Permutations = 499;

// The largest |U_t| of doubled ranks, U_t = Σ_{i<t} 2·rank_i − t(n+1).
int64_t largest_statistic(const std::vector<int64_t>& doubled_ranks) {
  // t runs from 1 to n − 1, so each cut leaves a value on each side; t doubled ranks sum to t(n+1)
  // on average. Doubled ranks {2,4,6,8} give |2−5|=3, |6−10|=4 and |12−15|=3, so 4. With fewer
  // than two values the result stays −1.
  const int64_t n = static_cast<int64_t>(doubled_ranks.size());
  int64_t sum = 0, best = -1;
  for (int64_t t = 1; t < n; ++t) {
    sum += doubled_ranks[static_cast<size_t>(t - 1)];
    const int64_t u = std::llabs(sum - t * (n + 1));
    best = std::max(best, u);
  }
  return best;
}

// P(sup |B| > x) for a Brownian bridge B.
double kolmogorov_tail(double x) {
  // Below 0.2 it returns 1 without summing. Above it, the alternating series
  // 2Σ(−1)^(k−1)e^(−2k²x²) stops once a term falls under 1e−16, and the clamp keeps rounding
  // inside [0, 1].
  if (x < 0.2) return 1;
  double sum = 0;
  for (int k = 1; k <= 100; ++k) {
    const double term = std::exp(-2.0 * k * k * x * x);
    sum += (k % 2 == 1 ? term : -term);
    if (term < 1e-16) break;
  }
  return std::clamp(2 * sum, 0.0, 1.0);
}

// The sum of |x − median| over the values added so far, kept with two heaps (the lower half, whose
// top is the median, and the upper half) and their sums.
struct RunningDeviation {
  // A max-heap; after each add it holds as many values as upper or one more, so its top is the
  // median, the lower one for an even count.
  std::priority_queue<double> lower;
  std::priority_queue<double, std::vector<double>, std::greater<double>> upper;
  double lower_sum = 0, upper_sum = 0;

  void add(double x) {
    if (lower.empty() || x <= lower.top()) {
      lower.push(x);
      lower_sum += x;
    } else {
      upper.push(x);
      upper_sum += x;
    }
    // Moving one top across the heaps after each add restores the size rule, since a single add
    // can break it by at most one.
    if (lower.size() > upper.size() + 1) {
      upper.push(lower.top());
      upper_sum += lower.top();
      lower_sum -= lower.top();
      lower.pop();
    } else if (upper.size() > lower.size()) {
      lower.push(upper.top());
      lower_sum += upper.top();
      upper_sum -= upper.top();
      upper.pop();
    }
  }
  double cost() const {
    if (lower.empty()) return 0;
    const double m = lower.top();
    // Σ(m − lower) + Σ(upper − m): for {1,2,10}, m is 2 and the cost is 2·2−3 + 10−2·1 = 9 = |1−2|
    // + 0 + |10−2|.
    return m * static_cast<double>(lower.size()) - lower_sum + upper_sum - m * static_cast<double>(upper.size());
  }
};

// Where the change is, once the test says there is one: the cut that leaves the least absolute
// deviation from each side's median, with at least two values on each side. Ranks decide whether
// (they know nothing of the values' scale), but their best cut leans towards the middle; the
// values' own deviations put a clean step exactly where it is, and a wild value costs the same on
// either side of any cut, so it does not draw the cut to it.
size_t best_cut(const double* values, size_t n) {
  // prefix[t] is the cost of the first t values and suffix[t] that of values t to n−1; one loop
  // fills both, since after t adds backward holds exactly the values from n − t on.
  std::vector<double> prefix(n + 1, 0), suffix(n + 1, 0);
  RunningDeviation forward, backward;
  for (size_t t = 1; t <= n; ++t) {
    forward.add(values[t - 1]);
    prefix[t] = forward.cost();
    backward.add(values[n - t]);
    suffix[n - t] = backward.cost();
  }
  size_t best = n / 2;
  double least = INFINITY;
  // Cuts run from 2 to n − 2, two values on each side; the strict comparison keeps the earliest of
  // equal costs.
  for (size_t t = 2; t + 2 <= n; ++t) {
    if (prefix[t] + suffix[t] < least) {
      least = prefix[t] + suffix[t];
      best = t;
    }
  }
  return best;
}

SplitTest split_test(const double* values, size_t n, double stop_above) {
  SplitTest result;
  // Fewer than four values leave the result untouched, and find_steps treats an at of 0 as no
  // split.
  if (n < 4) return result;
  // Mid-ranks, doubled so that they are whole numbers: tied values share the mean of their ranks.
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return values[a] < values[b]; });
  std::vector<int64_t> doubled(n);
  double tie_sum = 0;  // Σ (t³ − t) over the groups of ties
  for (size_t i = 0; i < n;) {
    size_t j = i;
    while (j + 1 < n && values[order[j + 1]] == values[order[i]]) ++j;
    const int64_t doubled_rank = static_cast<int64_t>(i + 1 + j + 1);  // 2 × the mean of ranks i+1 .. j+1
    for (size_t k = i; k <= j; ++k) doubled[order[k]] = doubled_rank;
    const double t = static_cast<double>(j - i + 1);
    tie_sum += t * t * t - t;
    i = j + 1;
  }
  const double nd = static_cast<double>(n);
  // Only one tie group holding all n values reaches n³ − n.
  if (tie_sum >= nd * nd * nd - nd) return result;  // all alike: nothing to split
  const int64_t observed = largest_statistic(doubled);
  // The cut is placed before the p-value is known; find_steps decides from the p-value whether to
  // use it.
  result.at = best_cut(values, n);
  if (n <= PermutedUpTo) {
    // How often a random order of the same ranks has as large a change somewhere: the maximum is
    // taken over every cut in each permutation too, so the test already pays for the many cuts.
    SplitRandom random{SplitSeed};
    std::vector<int64_t> shuffled = doubled;
    int at_least = 0, drawn = 0;
    // The test stops once the exceedances pass this count, since the full run's p-value would then
    // be above stop_above anyway: with 0.05, give_up is 24, so the 25th exceedance stops it. With
    // 1.0 it is 499 and is never passed.
    const double give_up = stop_above * (Permutations + 1) - 1;
    for (; drawn < Permutations; ++drawn) {
      // Shuffles in place, starting each permutation from the previous one.
      for (size_t i = n - 1; i > 0; --i) std::swap(shuffled[i], shuffled[random.below(static_cast<uint32_t>(i + 1))]);
      if (largest_statistic(shuffled) >= observed) ++at_least;
      if (at_least > give_up) {
        // The loop's own increment is skipped by the break, so the draw that triggered it is
        // counted here.
        ++drawn;
        break;
      }
    }
    // Stopped early, the p-value is known to be above `stop_above`; the fraction so far says how far.
    result.p_value = std::min(1.0, (at_least + 1.0) / (drawn + 1.0));
    return result;
  }
  // Rank-sum variance with the tie correction; the observed statistic is scaled by its square root
  // before the bridge tail.
  const double variance = nd * nd * (nd + 1) / 3 * (1 - tie_sum / (nd * nd * nd - nd));
  result.p_value = kolmogorov_tail(static_cast<double>(observed) / std::sqrt(variance));
  return result;
}

}  // namespace

// A stop_above of 1.0 never ends the permutations early.
SplitTest most_likely_split(const double* values, size_t n) { return split_test(values, n, 1.0); }

std::vector<Step> find_steps(const std::vector<double>& medians, double alpha) {
  std::vector<size_t> cuts;
  // A stack of half-open ranges still to test; each accepted cut pushes its two sides, which hold
  // at least two values each.
  std::vector<std::pair<size_t, size_t>> parts{{0, medians.size()}};
  std::vector<double> p_of_cut(medians.size() + 1, 1.0);
  while (!parts.empty()) {
    const auto [from, to] = parts.back();
    parts.pop_back();
    const SplitTest test = split_test(medians.data() + from, to - from, alpha);
    // The negated comparison also rejects a NaN p-value.
    if (test.at == 0 || !(test.p_value <= alpha)) continue;
    const size_t cut = from + test.at;
    cuts.push_back(cut);
    // Indexed by absolute position; cuts lie strictly inside disjoint parts, so no index is
    // written twice.
    p_of_cut[cut] = test.p_value;
    parts.push_back({from, cut});
    parts.push_back({cut, to});
  }
  std::sort(cuts.begin(), cuts.end());
  std::vector<Step> steps;
  for (size_t k = 0; k < cuts.size(); ++k) {
    Step step;
    step.index = cuts[k];
    // Each side spans only to the neighbouring cut: with cuts {3,7} in 10 medians, the step at 7
    // compares [3,7) with [7,10).
    step.before_from = k == 0 ? 0 : cuts[k - 1];
    step.after_to = k + 1 < cuts.size() ? cuts[k + 1] : medians.size();
    const auto begin = medians.begin();
    step.before_median = median_of({begin + static_cast<std::ptrdiff_t>(step.before_from),
                                    begin + static_cast<std::ptrdiff_t>(step.index)});
    step.after_median = median_of({begin + static_cast<std::ptrdiff_t>(step.index),
                                   begin + static_cast<std::ptrdiff_t>(step.after_to)});
    // A median going from 2.0 to 2.5 gives +25; a zero before median gives 0 rather than a
    // division.
    step.shift_percent = step.before_median != 0 ? (step.after_median / step.before_median - 1) * 100 : 0;
    step.p_value = p_of_cut[step.index];
    steps.push_back(step);
  }
  return steps;
}

// ================================================================================================
// The trend
// ================================================================================================

std::vector<double> medians_of(const std::vector<StoredSeries>& series) {
  std::vector<double> medians;
  medians.reserve(series.size());
  for (const StoredSeries& s : series) medians.push_back(s.median);
  return medians;
}

Trend make_trend(std::vector<StoredSeries> series) {
  Trend trend;
  // find_steps uses its default alpha here; the medians are taken before the series are moved into
  // the trend.
  trend.steps = find_steps(medians_of(series));
  trend.series = std::move(series);
  return trend;
}

std::string mixed_history(const std::vector<StoredSeries>& series, bool by_fingerprint) {
  std::vector<std::string> seen;
  for (const StoredSeries& s : series) {
    // Series without a fingerprint all fall under one key; keys keep the order they are first
    // seen, and the text names the first five.
    const std::string key = by_fingerprint ? s.fingerprint_id.value_or("no fingerprint") : s.host;
    if (std::find(seen.begin(), seen.end(), key) == seen.end()) seen.push_back(key);
  }
  if (seen.size() <= 1) return "";
  std::string names;
  for (size_t i = 0; i < seen.size() && i < 5; ++i) names += (i > 0 ? ", " : "") + seen[i];
  if (seen.size() > 5) names += ", ...";
  return std::string("the selection holds ") + std::to_string(seen.size()) +
         (by_fingerprint ? " fingerprints (" : " hosts (") + names + ")";
}

namespace {

std::string step_cell(const Step& step) {
  return history_number("%+.1f %%", step.shift_percent) + " (p " + history_number("%.3g", step.p_value) + ")";
}

std::string p_text(double p) { return p < 0.001 ? "< 0.001" : history_number("%.3f", p); }

}  // namespace

std::string trend_text(const Trend& trend, TrendFormat format) {
  std::vector<const Step*> step_at(trend.series.size(), nullptr);
  // Step indices come from cuts inside the series, so each one is a valid position.
  for (const Step& step : trend.steps) step_at[step.index] = &step;
  std::string out;
  if (format == TrendFormat::json) {
    json rows = json::array();
    for (size_t i = 0; i < trend.series.size(); ++i) {
      const StoredSeries& s = trend.series[i];
      rows.push_back({{"id", s.id}, {"series_id", s.series_id}, {"time", s.time}, {"host", s.host},
                      {"tag", s.tag ? json(*s.tag) : json(nullptr)},
                      {"commit", s.commit ? json(*s.commit) : json(nullptr)}, {"runs", s.runs},
                      {"median", s.median}, {"min", s.min}, {"max", s.max}});
    }
    json steps = json::array();
    for (const Step& step : trend.steps)
      steps.push_back({{"index", step.index}, {"id", trend.series[step.index].id},
                       {"before_median", step.before_median}, {"after_median", step.after_median},
                       {"shift_percent", step.shift_percent}, {"p_value", step.p_value}});
    // Invalid UTF-8 in record texts is replaced instead of throwing.
    return json{{"series", rows}, {"steps", steps}}.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
  }
  if (format == TrendFormat::csv) {
    out = "id,time,host,tag,commit,runs,median,min,max,step_percent,step_p\n";
    for (size_t i = 0; i < trend.series.size(); ++i) {
      const StoredSeries& s = trend.series[i];
      out += std::to_string(s.id) + "," + csv_field(s.time) + "," + csv_field(s.host) + "," +
             csv_field(s.tag.value_or("")) + "," + csv_field(s.commit.value_or("")) + "," +
             std::to_string(s.runs) + "," + history_number("%.7g", s.median) + "," +
             history_number("%.7g", s.min) + "," + history_number("%.7g", s.max) + ",";
      if (step_at[i] != nullptr)
        out += history_number("%.3f", step_at[i]->shift_percent) + "," + history_number("%.4g", step_at[i]->p_value);
      else
        out += ",";
      out += "\n";
    }
    return out;
  }
  out = "| id | time | tag | commit | runs | median (s) | min–max (s) | step before it |\n"
        "|---:|---|---|---|---:|---:|---:|---|\n";
  for (size_t i = 0; i < trend.series.size(); ++i) {
    const StoredSeries& s = trend.series[i];
    out += "| " + std::to_string(s.id) + " | " + markdown_cell(s.time) + " | " + markdown_cell(s.tag.value_or("")) +
           " | " + markdown_cell(short_commit(s.commit)) + " | " + std::to_string(s.runs) + " | " +
           history_number("%.7g", s.median) + " | " + history_number("%.7g", s.min) + "–" +
           history_number("%.7g", s.max) + " | " + (step_at[i] != nullptr ? step_cell(*step_at[i]) : "") + " |\n";
  }
  out += "\n";
  // split_test never cuts fewer than four values, so a shorter list cannot show a step.
  if (trend.series.size() < 4) {
    out += "Steps: too few series to tell (" + std::to_string(trend.series.size()) + ", at least 4 needed).\n";
    return out;
  }
  if (trend.steps.empty()) {
    out += "Steps: none; the medians of these " + std::to_string(trend.series.size()) +
           " series hold no change beyond chance (distribution-free test, false-step rate " +
           history_number("%g", StepAlpha * 100) + " %).\n";
    return out;
  }
  out += "Steps: " + std::to_string(trend.steps.size()) + " (distribution-free test, false-step rate " +
         history_number("%g", StepAlpha * 100) + " %)";
  const bool all_slower = std::all_of(trend.steps.begin(), trend.steps.end(), [](const Step& s) { return s.shift_percent > 0; });
  const bool all_faster = std::all_of(trend.steps.begin(), trend.steps.end(), [](const Step& s) { return s.shift_percent < 0; });
  // The drift note needs more than one step, all in the same direction.
  if (trend.steps.size() > 1 && (all_slower || all_faster))
    out += std::string(", all ") + (all_slower ? "slower" : "faster") + ": a drift or a series of changes";
  out += "\n";
  for (const Step& step : trend.steps) {
    const StoredSeries& s = trend.series[step.index];
    out += "- before series " + std::to_string(s.id) + " (" + markdown_cell(s.time) + "): median of medians " +
           history_number("%.7g", step.before_median) + " s → " + history_number("%.7g", step.after_median) + " s, " +
           history_number("%+.1f", step.shift_percent) + " % (" +
           (step.shift_percent > 0 ? "slower" : "faster") + ", p " + p_text(step.p_value) + ")\n";
  }
  return out;
}

// ---- The trend's chart --------------------------------------------------------------------------

namespace {

constexpr double TrendLeft = 80, TrendRight = 30, TrendTop = 50, TrendPlotHeight = 280, TrendBottom = 60;

// 1, 2, 2.5 or 5 times a power of ten, at or above `value`.
double nice_step(double value) {
  // Zero, negative or NaN gives 1. For 0.37 the power is 0.1, and 1, 2 and 2.5 fall short, so 0.5.
  // The tolerance lets a value just above 0.2 through rounding still take 0.2.
  if (!(value > 0)) return 1;
  const double power = std::pow(10.0, std::floor(std::log10(value)));
  for (double m : {1.0, 2.0, 2.5, 5.0, 10.0})
    if (m * power >= value * (1 - 1e-12)) return m * power;
  return 10 * power;
}

}  // namespace

double TrendLayout::x_of(size_t i) const {
  const double plot = static_cast<double>(width) - left - right;
  // Each series sits in the middle of an equal slot; the max avoids dividing by zero. A plot width
  // of 530 with two series gives x = 212.5 and 477.5 after the 80 on the left.
  return left + plot * (static_cast<double>(i) + 0.5) / static_cast<double>(std::max<size_t>(count, 1));
}

TrendLayout trend_layout(const Trend& trend) {
  TrendLayout layout;
  layout.count = trend.series.size();
  // Sixteen pixels per series, held between 560 and 1200.
  const double plot_width = std::clamp(static_cast<double>(layout.count) * 16, 560.0, 1200.0);
  layout.left = TrendLeft;
  layout.right = TrendRight;
  layout.width = static_cast<int32_t>(TrendLeft + plot_width + TrendRight);
  layout.height = static_cast<int32_t>(TrendTop + TrendPlotHeight + TrendBottom);
  layout.top_y = TrendTop;
  layout.bottom_y = TrendTop + TrendPlotHeight;
  double low = INFINITY, high = -INFINITY;
  for (const StoredSeries& s : trend.series) {
    low = std::min({low, s.min, s.median});
    high = std::max({high, s.max, s.median});
  }
  // With no series the range becomes 0 to 1.
  if (!std::isfinite(low) || !std::isfinite(high)) low = 0, high = 1;
  // Room around the values: a twentieth of their range, or of their size when they are all alike.
  double pad = (high - low) * 0.05;
  if (!(pad > 0)) pad = std::max(std::fabs(high) * 0.01, 1e-6);
  // Low 2 and high 4 give pad 0.1, a tick step of nice_step(0.44) = 0.5, and an axis from 1.5 to
  // 4.5.
  layout.tick_step = nice_step((high - low + 2 * pad) / 5);
  layout.low_value = std::floor((low - pad) / layout.tick_step) * layout.tick_step;
  layout.high_value = std::ceil((high + pad) / layout.tick_step) * layout.tick_step;
  if (!(layout.high_value > layout.low_value)) layout.high_value = layout.low_value + layout.tick_step;
  return layout;
}

std::string trend_svg(const Trend& trend, bool standalone) {
  const TrendLayout L = trend_layout(trend);
  const auto f = [](double v) { return history_number("%.2f", v); };
  std::string svg;
  svg.reserve(256 + trend.series.size() * 200);
  // Only a standalone file gets the XML declaration; an embedded chart omits it.
  if (standalone) svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"trend\" width=\"" + std::to_string(L.width) +
         "\" height=\"" + std::to_string(L.height) + "\" viewBox=\"0 0 " + std::to_string(L.width) + " " +
         std::to_string(L.height) + "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  svg += "<rect x=\"0\" y=\"0\" width=\"" + std::to_string(L.width) + "\" height=\"" + std::to_string(L.height) +
         "\" fill=\"#ffffff\"/>\n";
  // The title shows the first series' host alone; mixed_history reports when the hosts differ.
  const std::string host = trend.series.empty() ? "" : trend.series.front().host;
  svg += "<text x=\"10\" y=\"24\" font-size=\"14\">" + xml_text(host) +
         ": median seconds over time, min–max line; lower is better</text>\n";
  svg += "<g class=\"axis\">\n";
  const double right_x = L.width - L.right;
  // The small tolerance keeps rounding in the repeated addition from dropping the top tick.
  for (double value = L.low_value; value <= L.high_value + L.tick_step * 1e-9; value += L.tick_step) {
    const double y = L.y_of(value);
    svg += "<line class=\"tick\" x1=\"" + f(L.left) + "\" y1=\"" + f(y) + "\" x2=\"" + f(right_x) + "\" y2=\"" + f(y) +
           "\" stroke=\"#dddddd\" stroke-width=\"1\"/>\n<text class=\"tick-label\" x=\"" + f(L.left - 8) + "\" y=\"" +
           f(y + 4) + "\" text-anchor=\"end\">" + history_number("%.6g", value) + " s</text>\n";
  }
  svg += "</g>\n";
  // Time labels under a few series, evenly spread.
  const size_t n = trend.series.size();
  const size_t labels = std::min<size_t>(n, 5);
  for (size_t k = 0; k < labels; ++k) {
    // With 12 series and 5 labels, the labelled positions are 0, 2, 5, 8 and 11.
    const size_t i = labels == 1 ? 0 : k * (n - 1) / (labels - 1);
    // The outer labels lean inwards, so they stay inside the picture.
    const char* anchor = labels > 1 && k == 0 ? "start" : labels > 1 && k + 1 == labels ? "end" : "middle";
    svg += "<text x=\"" + f(L.x_of(i)) + "\" y=\"" + f(L.bottom_y + 20) + "\" text-anchor=\"" + anchor +
           "\" font-size=\"10\">" +
           xml_text(short_time(trend.series[i].time)) + "</text>\n";
  }
  // The level of each part between steps.
  const double half = (L.x_of(1) - L.x_of(0)) / 2;
  std::vector<size_t> bounds{0};
  for (const Step& step : trend.steps) bounds.push_back(step.index);
  bounds.push_back(n);
  for (size_t k = 0; k + 1 < bounds.size(); ++k) {
    // An empty part between two bounds is skipped rather than drawn.
    if (bounds[k] >= bounds[k + 1]) continue;
    std::vector<double> part;
    for (size_t i = bounds[k]; i < bounds[k + 1]; ++i) part.push_back(trend.series[i].median);
    const double y = L.y_of(median_of(part));
    svg += "<line class=\"level\" x1=\"" + f(L.x_of(bounds[k]) - half) + "\" y1=\"" + f(y) + "\" x2=\"" +
           f(L.x_of(bounds[k + 1] - 1) + half) + "\" y2=\"" + f(y) + "\" stroke=\"#e07b00\" stroke-width=\"2\"/>\n";
  }
  for (const Step& step : trend.steps) {
    // The dashed line falls on the slot border before the step's first series.
    const double x = L.x_of(step.index) - half;
    svg += "<line class=\"step\" x1=\"" + f(x) + "\" y1=\"" + f(L.top_y) + "\" x2=\"" + f(x) + "\" y2=\"" +
           f(L.bottom_y) + "\" stroke=\"#c0392b\" stroke-width=\"1.5\" stroke-dasharray=\"5,4\"/>\n<text x=\"" +
           f(x + 3) + "\" y=\"" + f(L.top_y - 4) + "\" fill=\"#c0392b\" font-size=\"11\">" +
           xml_text(history_number("%+.1f %%", step.shift_percent)) + "</text>\n";
  }
  // More than 400 series get smaller dots.
  const double radius = n > 400 ? 1.5 : 3;
  for (size_t i = 0; i < n; ++i) {
    const StoredSeries& s = trend.series[i];
    const double x = L.x_of(i);
    svg += "<line x1=\"" + f(x) + "\" y1=\"" + f(L.y_of(s.max)) + "\" x2=\"" + f(x) + "\" y2=\"" + f(L.y_of(s.min)) +
           "\" stroke=\"#7f8c8d\" stroke-width=\"1\"/>\n<circle class=\"median\" cx=\"" + f(x) + "\" cy=\"" +
           f(L.y_of(s.median)) + "\" r=\"" + f(radius) + "\" fill=\"#3b6fb6\"><title>" +
           xml_text(std::to_string(s.id) + " " + s.time + ": " + history_number("%.7g", s.median) + " s") +
           "</title></circle>\n";
  }
  svg += "<line x1=\"" + f(L.left) + "\" y1=\"" + f(L.bottom_y) + "\" x2=\"" + f(right_x) + "\" y2=\"" + f(L.bottom_y) +
         "\" stroke=\"#000000\" stroke-width=\"1\"/>\n</svg>\n";
  return svg;
}

// ================================================================================================
// The fingerprint fields that differ
// ================================================================================================

FingerprintDifferences fingerprint_differences(const std::vector<StoredSeries>& series) {
  FingerprintDifferences out;
  // Field -> value text -> count; std::map keeps both in order for a stable page.
  std::map<std::string, std::map<std::string, size_t>> seen;
  for (const StoredSeries& s : series) {
    const json* fingerprint = nullptr;
    if (s.record.is_object()) {
      const auto it = s.record.find("fingerprint");
      if (it != s.record.end() && it->is_object()) fingerprint = &*it;
    }
    if (fingerprint == nullptr) {
      ++out.without_fingerprint;
      continue;
    }
    ++out.with_fingerprint;
    for (const auto& [key, value] : fingerprint->items())
      ++seen[key][value.dump(-1, ' ', false, json::error_handler_t::replace)];
  }
  for (const auto& [key, values] : seen) {
    // A field some fingerprints lack differs too: the missing ones are counted as "absent".
    size_t present = 0;
    for (const auto& [text, count] : values) present += count;
    FieldValues field{key, {values.begin(), values.end()}};
    // Three fingerprints with the field in only two of them add absent with a count of 1.
    if (present < out.with_fingerprint) field.values.push_back({"absent", out.with_fingerprint - present});
    // Only fields with more than one distinct value, absent included, are reported.
    if (field.values.size() > 1) out.fields.push_back(std::move(field));
  }
  return out;
}

// ================================================================================================
// Check against a baseline
// ================================================================================================

std::vector<double> run_seconds(const StoredSeries& series) {
  // Stored seconds win; otherwise they are read from the record's runs, and entries without a
  // numeric seconds are skipped.
  if (!series.seconds.empty()) return series.seconds;
  std::vector<double> seconds;
  const json& record = series.record;
  if (!record.is_object() || !record.contains("runs") || !record["runs"].is_array()) return seconds;
  for (const json& run : record["runs"])
    if (run.is_object() && run.contains("seconds") && run["seconds"].is_number())
      seconds.push_back(run["seconds"].get<double>());
  return seconds;
}

bool choose_baseline(const std::vector<StoredSeries>& series, const std::string& baseline,
                     size_t* index, std::string* error) {
  if (series.size() < 2) {
    *error = series.empty() ? "the selection holds no series to check"
                            : "the selection holds one series: nothing to check it against";
    return false;
  }
  const size_t newest = series.size() - 1;
  // previous means the series just before the newest.
  if (baseline == "previous") {
    *index = newest - 1;
    return true;
  }
  // At most 18 digits, so std::stoll cannot overflow.
  const bool number = !baseline.empty() && baseline.size() <= 18 &&
                      std::all_of(baseline.begin(), baseline.end(), [](char c) { return c >= '0' && c <= '9'; });
  // Searches from just before the newest towards the oldest, so the latest match wins; ids and
  // series ids are tried before tags.
  for (size_t i = newest; i-- > 0;) {
    const StoredSeries& s = series[i];
    if ((number && s.id == std::stoll(baseline)) || s.series_id == baseline) {
      *index = i;
      return true;
    }
  }
  for (size_t i = newest; i-- > 0;) {
    if (series[i].tag && *series[i].tag == baseline) {
      *index = i;
      return true;
    }
  }
  // The newest series is checked only to word the error, never returned as a baseline.
  if ((number && series[newest].id == std::stoll(baseline)) || series[newest].series_id == baseline ||
      (series[newest].tag && *series[newest].tag == baseline)) {
    *error = "the baseline '" + baseline + "' is the newest series itself";
    return false;
  }
  *error = "no series before the newest has the id or tag '" + baseline + "'";
  return false;
}

std::string unusable_runs(const StoredSeries& series) {
  const std::vector<double> seconds = run_seconds(series);
  if (seconds.empty()) return "series " + std::to_string(series.id) + " holds no run times";
  // NaN and zero both fail the greater-than test.
  for (size_t i = 0; i < seconds.size(); ++i)
    if (!(seconds[i] > 0) || !std::isfinite(seconds[i]))
      return "run " + std::to_string(i + 1) + " of series " + std::to_string(series.id) + " took " +
             history_number("%g", seconds[i]) + " s, which cannot be compared";
  return "";
}

namespace {

// The texts from records go to a terminal: none of their bytes may act on it.
std::string series_line(const StoredSeries& s) {
  std::string line = "series " + std::to_string(s.id) + ", " + (s.time.empty() ? "time unknown" : terminal_text(s.time));
  if (!s.host.empty()) line += ", host " + terminal_text(s.host);
  if (s.tag) line += ", tag " + terminal_text(*s.tag);
  if (s.commit) line += ", commit " + terminal_text(short_commit(s.commit));
  return line + ": " + std::to_string(run_seconds(s).size()) + " runs, median " + history_number("%.7g", s.median) + " s";
}

}  // namespace

std::string check_text(const StoredSeries& newest, const StoredSeries& baseline,
                       const std::string& baseline_words, const Comparison& comparison) {
  std::string out = "newest:   " + series_line(newest) + "\n" + "baseline: " + series_line(baseline) + " (" +
                    terminal_text(baseline_words) + ")\n";
  out += verdict_sentence(comparison, "series " + std::to_string(newest.id)) + "\n";
  const FingerprintDifferences d = fingerprint_differences({baseline, newest});
  // Exactly two series are passed, so a count of 2 means neither has a fingerprint.
  if (d.without_fingerprint > 0) {
    out += "fingerprints: cannot tell what differs (" +
           std::string(d.without_fingerprint == 2 ? "neither record has one" : "one record is older and has none") + ")\n";
  } else if (d.fields.empty()) {
    out += "fingerprints: the same; the two measured the same thing\n";
  } else {
    out += "fingerprints differ:";
    for (const FieldValues& field : d.fields) {
      // The baseline's value first: std::map ordered the values, so look them up.
      const auto value_of = [&](const StoredSeries& s) {
        // Reached only when both records hold fingerprint objects.
        const auto& fingerprint = s.record["fingerprint"];
        return fingerprint.contains(field.field)
                   ? fingerprint[field.field].dump(-1, ' ', false, json::error_handler_t::replace)
                   : std::string("absent");
      };
      out += " " + terminal_text(field.field) + " " + terminal_text(value_of(baseline)) + " → " +
             terminal_text(value_of(newest)) + ";";
    }
    // Turns the trailing semicolon into the line's end.
    out.back() = '\n';
  }
  return out;
}
