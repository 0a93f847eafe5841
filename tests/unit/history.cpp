// The history: the split test and the steps it finds (by simulation, with fixed seeds, where the
// answer is a rate), the trend's table and chart, and the choice of a baseline.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>

#include "tools/history/history.h"

namespace {

// A history of `n` medians around 10 s with a relative noise `cv`, shaped by `shape(i)` (a factor),
// optionally rounded to the program's clock step as real results are.
std::vector<double> history_of(size_t n, double cv, std::mt19937_64* random, const std::function<double(size_t)>& shape,
                               bool clock_steps = false) {
  // The noise is relative: its standard deviation is cv, so with cv 0.01 about two thirds of the
  // values fall within 1 % of 10 * shape(i).
  std::normal_distribution<double> noise(0, cv);
  std::vector<double> out;
  for (size_t i = 0; i < n; ++i) {
    // For example, shape 1.03 and a draw of -0.005 give 10 * 1.03 * 0.995 = 10.2485 s.
    double v = 10 * shape(i) * (1 + noise(*random));
    // Rounding to whole multiples of 1/18.2 makes many medians equal, which gives the tie case.
    // For example, 10.03 * 18.2 = 182.546 rounds to 183, and 183 / 18.2 ≈ 10.055.
    if (clock_steps) v = std::round(v * 18.2) / 18.2;
    out.push_back(v);
  }
  return out;
}

// Each case must give a p-value of exactly 1.0: no values, three values and eight equal values all
// count as having no split.
TEST(HistorySplit, SmallOrFlatInputsCannotBeSplit) {
  struct Case {
    const char* name;
    std::vector<double> values;
  } cases[] = {
      {"empty", {}},
      {"three values", {1, 2, 3}},
      {"all alike", {5, 5, 5, 5, 5, 5, 5, 5}},
  };
  for (const Case& c : cases) {
    // For the empty case, data() may be null and the count is 0, so most_likely_split is called
    // with nothing to read.
    const SplitTest test = most_likely_split(c.values.data(), c.values.size());
    EXPECT_EQ(test.p_value, 1.0) << c.name;
  }
}

TEST(HistorySplit, FindsACleanStepWhereItIs) {
  struct Case {
    size_t before, after;
    double most_p;
  } cases[] = {
      {10, 10, 0.005},   // permutations
      {6, 14, 0.01},
      {700, 800, 1e-6},  // the limit distribution
  };
  for (const Case& c : cases) {
    std::vector<double> values;
    // The i % 7 and i % 5 wobbles keep the values distinct on each side without blurring the 1 s
    // step. The first side spans 10.000 to 10.006 and the second 11.000 to 11.004.
    for (size_t i = 0; i < c.before; ++i) values.push_back(10 + 0.001 * static_cast<double>(i % 7));
    for (size_t i = 0; i < c.after; ++i) values.push_back(11 + 0.001 * static_cast<double>(i % 5));
    const SplitTest test = most_likely_split(values.data(), values.size());
    // at is the index of the first value after the step, so with 10 values before it the split is
    // expected at index 10.
    EXPECT_EQ(test.at, c.before) << c.before << "+" << c.after;
    EXPECT_LE(test.p_value, c.most_p) << c.before << "+" << c.after;
  }
}

// A flat history shows a step no more often than the false-step rate says, for short and long
// histories, with continuous noise and with results in whole clock steps (many ties).
TEST(HistorySteps, FlatHistoriesShowFewFalseSteps) {
  struct Case {
    size_t n;
    int histories;
    bool clock_steps;
  } cases[] = {
      {8, 400, false}, {25, 400, false}, {120, 300, true}, {1500, 200, false}, {1500, 100, true},
  };
  // The fixed seed draws the same histories on every run, so the rate checks below are
  // reproducible.
  std::mt19937_64 random(20261214);
  for (const Case& c : cases) {
    int with_steps = 0;
    for (int h = 0; h < c.histories; ++h) {
      // The shape is 1 everywhere, so any step found here is a false one.
      const auto medians = history_of(c.n, 0.01, &random, [](size_t) { return 1.0; }, c.clock_steps);
      if (!find_steps(medians).empty()) ++with_steps;
    }
    // StepAlpha plus three binomial standard deviations.
    const double allowed = StepAlpha + 3 * std::sqrt(StepAlpha * (1 - StepAlpha) / c.histories);
    // The margin shrinks as more histories are drawn: 400 histories get half the margin of 100,
    // because the deviation goes with the inverse square root of the count.
    EXPECT_LE(static_cast<double>(with_steps) / c.histories, allowed) << "n=" << c.n << " ties=" << c.clock_steps;
  }
}

TEST(HistorySteps, ASuddenStepIsFoundOnceAtItsPlace) {
  struct Case {
    size_t n, at;
    double factor;
    size_t within;  // how far from its place the step may be found: a step the size of the noise
                    // can only be placed roughly
  } cases[] = {
      {40, 25, 1.03, 1},     // 3 % slower, noise 1 %
      {40, 10, 0.97, 1},     // 3 % faster, early
      {300, 150, 1.01, 15},  // 1 % slower, in a long history
  };
  std::mt19937_64 random(7);
  for (const Case& c : cases) {
    // found counts histories with any step. exactly_one_in_place counts those with a single step,
    // within `within` of c.at, whose sign matches the factor.
    int found = 0, exactly_one_in_place = 0;
    const int histories = 200;
    for (int h = 0; h < histories; ++h) {
      const auto medians = history_of(c.n, 0.01, &random, [&](size_t i) { return i < c.at ? 1.0 : c.factor; });
      const auto steps = find_steps(medians);
      if (!steps.empty()) ++found;
      // Writing index + within >= at avoids at - within, which would wrap around for size_t if
      // within exceeded at. With at 10 and within 1, indices 9 to 11 pass.
      if (steps.size() == 1 && steps[0].index + c.within >= c.at && steps[0].index <= c.at + c.within &&
          (steps[0].shift_percent > 0) == (c.factor > 1))
        ++exactly_one_in_place;
    }
    // Of 200 histories, at least 194 must show a step and at least 180 must show exactly one in
    // its place.
    EXPECT_GE(found, histories * 97 / 100) << "n=" << c.n << " at=" << c.at;
    EXPECT_GE(exactly_one_in_place, histories * 90 / 100) << "n=" << c.n << " at=" << c.at << " found " << found;
  }
}

// A slow drift, no step from one series to the next larger than the noise, is still seen: the
// steps found all go its way, and their parts' levels climb with it.
TEST(HistorySteps, ASlowDriftIsSeenAsStepsTheSameWay) {
  std::mt19937_64 random(11);
  const size_t n = 80;
  int seen = 0, several = 0, slower_steps = 0, all_steps = 0, level_climbs = 0;
  const int histories = 200;
  for (int h = 0; h < histories; ++h) {
    // 8 % over 80 series: 0.1 % a series against a noise of 1 %.
    const auto medians = history_of(n, 0.01, &random, [](size_t i) { return 1 + 0.001 * static_cast<double>(i); });
    const auto steps = find_steps(medians);
    if (steps.empty()) continue;
    ++seen;
    if (steps.size() >= 2) ++several;
    for (const Step& step : steps) {
      all_steps++;
      if (step.shift_percent > 0) ++slower_steps;
      // Each reported step must meet the StepAlpha level, and its index must lie strictly inside
      // its before and after parts.
      EXPECT_LE(step.p_value, StepAlpha);
      EXPECT_EQ(step.before_from < step.index && step.index < step.after_to, true);
    }
    // The level after the last step must exceed the level before the first by more than 3 %, out
    // of the 8 % the drift adds.
    if (steps.back().after_median > steps.front().before_median * 1.03) ++level_climbs;
  }
  EXPECT_GE(seen, histories * 97 / 100);
  // At least 160 of the 200 histories must break the drift into two or more steps.
  EXPECT_GE(several, histories * 80 / 100);
  EXPECT_GE(level_climbs, histories * 95 / 100);
  // A part cut short may now and then sit a little below its neighbour by noise, but hardly ever.
  EXPECT_GE(slower_steps, all_steps * 95 / 100);
}

TEST(HistorySteps, OneWildSeriesIsNotAStep) {
  std::mt19937_64 random(3);
  int with_steps = 0;
  for (int h = 0; h < 200; ++h) {
    auto medians = history_of(30, 0.01, &random, [](size_t) { return 1.0; });
    // One value 50 % high at index 15 of 30 is an outlier, not a change of level; at most 6 of 200
    // histories, or 3 %, may report a step.
    medians[15] *= 1.5;
    if (!find_steps(medians).empty()) ++with_steps;
  }
  EXPECT_LE(with_steps, 6);
}

// ---- The trend's outputs ------------------------------------------------------------------------

StoredSeries series_at(int64_t id, double median, const char* tag = nullptr) {
  // series_at builds a stored series from its id alone. min and max sit 1 % either side of the
  // median, and the record holds those three run times.
  StoredSeries s;
  s.id = id;
  // The id fills the last group of twelve digits: id 7 gives 100000000007.
  s.series_id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + id);
  s.time = "2026-12-" + std::to_string(10 + id / 24) + "T" + std::to_string(10 + id % 12) + ":00:00Z";
  s.host = "bench-1";
  if (tag != nullptr) s.tag = tag;
  s.commit = "0123456789abcdef0123456789abcdef01234567";
  s.runs = 3;
  s.median = median;
  s.min = median * 0.99;
  s.max = median * 1.01;
  // Runs are objects with a "seconds" field, stored in the order min, median, max, which
  // RunsComeFromTheRecord reads back.
  s.record = {{"runs", {{{"seconds", s.min}}, {{"seconds", median}}, {{"seconds", s.max}}}}};
  return s;
}

Trend stepped_trend() {
  std::vector<StoredSeries> series;
  // Series 1 to 12 sit near 10 s and 13 to 24 near 11 s, so the one step lies before series 13 and
  // is a 10 % shift. The i % 5 term adds at most 0.004 s.
  for (int64_t i = 1; i <= 24; ++i) series.push_back(series_at(i, (i <= 12 ? 10.0 : 11.0) + 0.001 * static_cast<double>(i % 5)));
  return make_trend(series);
}

TEST(HistoryTrend, TableMarksTheStepAtItsSeries) {
  const Trend trend = stepped_trend();
  ASSERT_EQ(trend.steps.size(), 1u);
  const std::string markdown = trend_text(trend, TrendFormat::markdown);
  // The row of series 13, and only that row, holds the step's shift.
  const std::regex step_row(R"(\n\| 13 \|[^\n]*\| \+10\.0 % \(p [0-9.e-]+\) \|\n)");
  EXPECT_TRUE(std::regex_search(markdown, step_row)) << markdown;
  // The row for series 12 must come before the row for series 13.
  EXPECT_EQ(markdown.find("| 12 |") < markdown.find("| 13 |"), true);
  EXPECT_NE(markdown.find("Steps: 1"), std::string::npos);
  EXPECT_NE(markdown.find("before series 13"), std::string::npos);

  // The JSON names the step by the id of the first series after it, 13, which is index 12.
  const auto document = nlohmann::json::parse(trend_text(trend, TrendFormat::json));
  ASSERT_EQ(document["series"].size(), 24u);
  ASSERT_EQ(document["steps"].size(), 1u);
  EXPECT_EQ(document["steps"][0]["id"], 13);
  EXPECT_NEAR(document["steps"][0]["shift_percent"].get<double>(), 10.0, 0.1);
}

TEST(HistoryTrend, TextEscapesWhatWouldBreakEachFormat) {
  // The tags hold characters that break each format: a pipe for a markdown cell, and a comma,
  // quotes and a newline for CSV.
  std::vector<StoredSeries> series{series_at(1, 10, "a|b"), series_at(2, 10, "x,\"y\"\nz")};
  const Trend trend = make_trend(series);
  const std::string markdown = trend_text(trend, TrendFormat::markdown);
  EXPECT_NE(markdown.find("| a\\|b |"), std::string::npos);
  // Two series give the "too few series" note.
  EXPECT_NE(markdown.find("too few series"), std::string::npos);
  const std::string csv = trend_text(trend, TrendFormat::csv);
  // CSV quoting doubles the inner quotes and keeps the newline inside the quoted field. The file
  // therefore has four newlines: the header, two rows and the one inside the tag.
  EXPECT_NE(csv.find(",\"x,\"\"y\"\"\nz\","), std::string::npos) << csv;
  // Every row has the header's eleven fields once the quoted one is taken as one.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 4);
}

TEST(HistoryTrend, ChartPutsTheStepBetweenItsSeriesAndTheDotsOnTheAxis) {
  const Trend trend = stepped_trend();
  const std::string svg = trend_svg(trend, true);
  const TrendLayout layout = trend_layout(trend);
  // Two ticks read back from the axis, to map the dots' heights to seconds.
  const std::regex tick(R"re(<line class="tick" x1="[0-9.]+" y1="([0-9.]+)"[^>]*/>\n<text class="tick-label"[^>]*>([0-9.]+) s</text>)re");
  // Each pair holds a tick's y in pixels and its label in seconds.
  std::vector<std::pair<double, double>> ticks;
  for (std::sregex_iterator it(svg.begin(), svg.end(), tick), end; it != end; ++it)
    ticks.push_back({std::stod((*it)[1]), std::stod((*it)[2])});
  ASSERT_GE(ticks.size(), 2u);
  // Interpolating between the first and last ticks maps a y back to seconds, whichever way the
  // axis runs. With ticks at y 200 for 10 s and y 100 for 11 s, y 150 reads 10 + (-50)(1)/(-100) =
  // 10.5 s.
  const auto seconds_at = [&](double y) {
    const auto& [y0, v0] = ticks.front();
    const auto& [y1, v1] = ticks.back();
    return v0 + (y - y0) * (v1 - v0) / (y1 - y0);
  };
  const std::regex dot(R"re(<circle class="median" cx="([0-9.]+)" cy="([0-9.]+)")re");
  std::vector<double> xs;
  size_t i = 0;
  // i counts the dots; the ASSERT_LT stops before indexing past the series if the chart draws
  // extra dots.
  for (std::sregex_iterator it(svg.begin(), svg.end(), dot), end; it != end; ++it, ++i) {
    ASSERT_LT(i, trend.series.size());
    EXPECT_NEAR(seconds_at(std::stod((*it)[2])), trend.series[i].median, 0.01) << i;
    xs.push_back(std::stod((*it)[1]));
  }
  ASSERT_EQ(xs.size(), trend.series.size());
  const std::regex step(R"re(<line class="step" x1="([0-9.]+)")re");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(svg, m, step));
  // The step line must fall strictly between the x of series 12 (index 11) and series 13 (index
  // 12).
  EXPECT_GT(std::stod(m[1]), xs[11]);
  EXPECT_LT(std::stod(m[1]), xs[12]);
  EXPECT_EQ(layout.count, 24u);
}

TEST(HistoryTrend, ChartEscapesTheHostAndCopesWithOneSeries) {
  std::vector<StoredSeries> series{series_at(1, 10)};
  // Every markup character in the host must appear only in its escaped form.
  series[0].host = "<b>&\"host\"";
  const std::string svg = trend_svg(make_trend(series), false);
  EXPECT_EQ(svg.find("<b>"), std::string::npos);
  EXPECT_NE(svg.find("&lt;b&gt;&amp;&quot;host&quot;"), std::string::npos);
  // One series gives a range of zero, and the chart must still print no nan or inf coordinate.
  EXPECT_EQ(svg.find("nan"), std::string::npos);
  EXPECT_EQ(svg.find("inf"), std::string::npos);
}

TEST(HistoryTrend, MixedSelectionsAreNamed) {
  std::vector<StoredSeries> series{series_at(1, 10), series_at(2, 10), series_at(3, 10)};
  // An empty string means the selection is uniform.
  EXPECT_EQ(mixed_history(series, false), "");
  series[1].host = "bench-2";
  EXPECT_EQ(mixed_history(series, false), "the selection holds 2 hosts (bench-1, bench-2)");
  series[0].fingerprint_id = "00000000000000aa";
  // With true, the message names fingerprints and lists a series without one as "no fingerprint".
  EXPECT_EQ(mixed_history(series, true), "the selection holds 2 fingerprints (00000000000000aa, no fingerprint)");
}

// ---- The baseline -------------------------------------------------------------------------------

TEST(HistoryCheck, BaselineIsChosenByKeywordIdSeriesIdOrTag) {
  // The newest series is the last, id 12; a baseline is chosen only among the series before it.
  const std::vector<StoredSeries> series{series_at(4, 10, "before-update"), series_at(7, 10, "nightly"),
                                         series_at(9, 10, "nightly"), series_at(12, 10, "nightly")};
  struct Case {
    std::string baseline;
    int expected;  // the index, or -1 for a refusal
    const char* error_part;
  } cases[] = {
      {"previous", 2, ""},
      {"4", 0, ""},
      {series[1].series_id, 1, ""},
      {"before-update", 0, ""},
      {"nightly", 2, ""},  // the newest with the tag before the newest itself
      {"12", -1, "is the newest series itself"},
      {"no-such-tag", -1, "no series before the newest has the id or tag 'no-such-tag'"},
      {"99", -1, "no series before the newest"},
  };
  for (const Case& c : cases) {
    // index starts at 99, so a success that never set it would fail the check.
    size_t index = 99;
    std::string error;
    const bool ok = choose_baseline(series, c.baseline, &index, &error);
    EXPECT_EQ(ok, c.expected >= 0) << c.baseline;
    if (c.expected >= 0) EXPECT_EQ(index, static_cast<size_t>(c.expected)) << c.baseline;
    else EXPECT_NE(error.find(c.error_part), std::string::npos) << c.baseline << ": " << error;
  }
  size_t index = 0;
  std::string error;
  // A single series has nothing before the newest, and an empty list must be refused as well.
  EXPECT_FALSE(choose_baseline({series[0]}, "previous", &index, &error));
  EXPECT_NE(error.find("one series"), std::string::npos);
  EXPECT_FALSE(choose_baseline({}, "previous", &index, &error));
}

TEST(HistoryCheck, RunsComeFromTheRecord) {
  StoredSeries s = series_at(1, 10);
  EXPECT_EQ(run_seconds(s), (std::vector<double>{s.min, 10, s.max}));
  // Entries without a numeric seconds field, the object holding only "line" and the bare 7, are
  // skipped, which leaves 1.5.
  s.record = {{"runs", {{{"seconds", 1.5}}, {{"line", "x"}}, 7}}};
  EXPECT_EQ(run_seconds(s), (std::vector<double>{1.5}));
  s.record = nullptr;
  EXPECT_TRUE(run_seconds(s).empty());
}

}  // namespace

namespace {

TEST(HistoryCheck, RunsThatCannotBeCompared) {
  struct Case {
    std::vector<double> seconds;
    const char* expected;
  } cases[] = {
      {{9.9, 10, 10.1}, ""},
      {{}, "series 1 holds no run times"},
      {{10, -3}, "run 2 of series 1 took -3 s, which cannot be compared"},
      {{0}, "run 1 of series 1 took 0 s, which cannot be compared"},
      {{std::nan("")}, "run 1 of series 1 took nan s, which cannot be compared"},
      {{10, 10, HUGE_VAL}, "run 3 of series 1 took inf s, which cannot be compared"},
  };
  for (const Case& c : cases) {
    StoredSeries s = series_at(1, 10);
    // With the record null, the runs checked come from s.seconds. A run must be positive and
    // finite: negative, zero, NaN and infinity are each refused, and runs are numbered from 1.
    s.record = nullptr;
    s.seconds = c.seconds;
    EXPECT_EQ(unusable_runs(s), c.expected);
  }
}

TEST(HistoryCheck, TextNamesBothSeriesTheVerdictAndWhatDiffers) {
  const nlohmann::json same = {{"gl_renderer", "llvmpipe"}, {"cpu_cores", 2}};
  nlohmann::json other = same;
  other["gl_renderer"] = "radeonsi";
  other.erase("cpu_cores");
  struct Case {
    nlohmann::json baseline_fingerprint, newest_fingerprint;  // null: an older record without one
    const char* fingerprint_line;
  } cases[] = {
      {same, same, "fingerprints: the same; the two measured the same thing\n"},
      {same, other, "fingerprints differ: cpu_cores 2 → absent; gl_renderer \"llvmpipe\" → \"radeonsi\"\n"},
      {nullptr, same, "fingerprints: cannot tell what differs (one record is older and has none)\n"},
      {nullptr, nullptr, "fingerprints: cannot tell what differs (neither record has one)\n"},
  };
  for (const Case& c : cases) {
    // The medians are 10 and 10.5 s, so the text must say 5 % slower. The commit is shown by its
    // first twelve characters.
    StoredSeries baseline = series_at(3, 10, "release"), newest = series_at(9, 10.5);
    baseline.seconds = {9.9, 10, 10.05, 10.1, 10.2};
    newest.seconds = {10.4, 10.5, 10.55, 10.6, 10.7};
    // A null fingerprint in a case means that record gets no fingerprint key.
    if (!c.baseline_fingerprint.is_null()) baseline.record["fingerprint"] = c.baseline_fingerprint;
    if (!c.newest_fingerprint.is_null()) newest.record["fingerprint"] = c.newest_fingerprint;
    const Comparison comparison = compare_series(baseline.seconds, newest.seconds);
    const std::string text = check_text(newest, baseline, "baseline release", comparison);
    // rfind(..., 0) returns 0 only when the text begins with this prefix.
    EXPECT_EQ(text.rfind("newest:   series 9, " + newest.time + ", host bench-1, commit 0123456789ab: 5 runs, median 10.5 s\n"
                         "baseline: series 3, " + baseline.time + ", host bench-1, tag release, commit 0123456789ab: "
                         "5 runs, median 10 s (baseline release)\n"
                         "series 9 is slower by 5.",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find(c.fingerprint_line), std::string::npos) << text;
  }
  // Texts from records reach a terminal: no escape sequence passes.
  StoredSeries baseline = series_at(3, 10), newest = series_at(9, 10);
  // The host and a fingerprint value carry terminal escape sequences; neither ESC nor BEL may
  // reach the text.
  newest.host = "evil\x1b[2J";
  newest.record["fingerprint"] = {{"gl_renderer", "\x1b]0;title\x07"}};
  baseline.record["fingerprint"] = {{"gl_renderer", "x"}};
  const std::string text = check_text(newest, baseline, "previous", compare_series(run_seconds(baseline), run_seconds(newest)));
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
}

}  // namespace
