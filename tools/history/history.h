// A machine's history: the series the store lists, oldest first, read as one line of medians over
// time. Finds the steps in it (the places where the series before and the series after differ
// beyond chance), draws it, and checks the newest series against a baseline with the verdict's
// statistics.
//
// Threads: single-threaded; plain functions over plain records. No I/O: the command reads the
// store and writes the outputs.
//
// Invariants:
// - Steps are found on the series' medians, one value per series: the runs of one series share a
//   session (its load, its clock, its warm-up), so they are not independent of each other across
//   series, while one series' median against another's is.
// - The same history always gives the same steps: the permutations are drawn from a fixed seed.
// - Every `error` message is one line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/stats/stats.h"
#include "tools/store/store.h"

// ---- Steps --------------------------------------------------------------------------------------

// The chance of marking a step in a history that has none, for the first split (each later split,
// within a part already split off, is tested at the same level).
constexpr double StepAlpha = 0.01;

// One split tested: where the change most likely is, and how likely so large a change is by
// chance. `at` is the number of values before it (2 .. n-2); p is 1 when nothing can be told.
struct SplitTest {
  size_t at = 0;
  double p_value = 1;
};

// Whether a run of values changes somewhere: the largest Mann–Whitney statistic over every place it
// can be cut in two (ties get their mid-ranks), and its p-value as the maximum over all the cuts, so
// the many cuts tested are
// accounted for: by permutations drawn from a fixed seed for up to PermutedUpTo values (exact in
// distribution, whatever the ties), by the limit of the rank process (a Brownian bridge, the
// Kolmogorov distribution, with the ties' variance correction) beyond. Fewer than 4 values: p = 1.
// Where: the cut leaving the least absolute deviation from each side's median.
constexpr size_t PermutedUpTo = 1000;
SplitTest most_likely_split(const double* values, size_t n);

struct Step {
  size_t index = 0;               // the first series after the step
  size_t before_from = 0;         // the part before: [before_from, index)
  size_t after_to = 0;            // the part after: [index, after_to)
  double before_median = 0;       // the median of that part's medians
  double after_median = 0;
  double shift_percent = 0;       // (after / before - 1) * 100: positive is slower
  double p_value = 1;
};

// Binary segmentation: the whole history is tested for a split; where one is significant at
// `alpha`, each side is tested again, until no part splits. A sudden step gives one split; a slow
// drift gives several in the same direction. Steps come in the order of the history.
std::vector<Step> find_steps(const std::vector<double>& medians, double alpha = StepAlpha);

// ---- The trend ----------------------------------------------------------------------------------

// The values a trend shows of each series, in the history's order.
std::vector<double> medians_of(const std::vector<StoredSeries>& series);

// The part of a trend the chart and the table are made from.
struct Trend {
  std::vector<StoredSeries> series;  // oldest first
  std::vector<Step> steps;
};
Trend make_trend(std::vector<StoredSeries> series);

// What the selection's series hold that one line of history must not mix: "" when they all come
// from one host (or one fingerprint when `by_fingerprint`), else one line saying what is mixed.
std::string mixed_history(const std::vector<StoredSeries>& series, bool by_fingerprint);

enum class TrendFormat { markdown, csv, json };
// One row per series: its store id, time, tag, commit, runs, median and range, and at the first
// series after a step, the step's shift and p-value; then (markdown) one line per step. Ends in a
// newline.
std::string trend_text(const Trend& trend, TrendFormat format);

// Where the trend's chart puts things, in SVG user units: the value axis runs from `low_value` at
// `bottom_y` to `high_value` at `top_y`; series i stands at x_of(i).
struct TrendLayout {
  int32_t width = 0, height = 0;
  double left = 0, right = 0, top_y = 0, bottom_y = 0;
  double low_value = 0, high_value = 1, tick_step = 1;
  size_t count = 0;

  double x_of(size_t i) const;
  double y_of(double seconds) const {
    return bottom_y - (bottom_y - top_y) * (seconds - low_value) / (high_value - low_value);
  }
};
TrendLayout trend_layout(const Trend& trend);
// The medians as dots over time, each with its min–max line, the median of each part between
// steps as a level line, and each step as a dashed line labelled with its shift. A standalone
// document when `standalone`, else an <svg> element to put inside a page. `trend` must hold at
// least one series.
std::string trend_svg(const Trend& trend, bool standalone);

// ---- The fingerprint fields that differ ---------------------------------------------------------

struct FieldValues {
  std::string field;                                    // a key of the record's "fingerprint"
  std::vector<std::pair<std::string, size_t>> values;   // each value as JSON text, and how many series hold it
};
struct FingerprintDifferences {
  size_t with_fingerprint = 0, without_fingerprint = 0;
  std::vector<FieldValues> fields;                      // only the fields whose values differ, by name
};
// Over the series' "fingerprint" objects; a series without one (a record older than the
// fingerprint) is counted apart: nothing can be told of what differs for it.
FingerprintDifferences fingerprint_differences(const std::vector<StoredSeries>& series);

// ---- Check against a baseline -------------------------------------------------------------------

// The run times of a series: the store's column, else its record's ("runs": [{"seconds": ...}]);
// empty when neither holds any.
std::vector<double> run_seconds(const StoredSeries& series);

// Which series of `series` (oldest first) the newest is checked against: "previous" (the one before
// the newest), a store id, a series id, or a tag (the newest series with it other than the newest
// itself). False with a one-line reason when there is no newest or no such baseline.
bool choose_baseline(const std::vector<StoredSeries>& series, const std::string& baseline,
                     size_t* index, std::string* error);

// Why a series' runs cannot be compared: "" when they can (there are some, and each is a positive,
// finite number of seconds; a record from a run past midnight may hold a negative one).
std::string unusable_runs(const StoredSeries& series);

// What check prints: the newest series and its baseline (`baseline_words` says how it was chosen),
// the verdict's sentence, and what differs between their fingerprints. Ends in a newline.
std::string check_text(const StoredSeries& newest, const StoredSeries& baseline,
                       const std::string& baseline_words, const Comparison& comparison);
