// Result records side by side: reads the driver's JSON records (format 1, 2 and 3), judges each
// against the first with the verdict of tools/stats (the shift of the times with its 95 % interval),
// lists the fingerprint fields in which they differ, and writes it all as a markdown table, CSV or
// JSON, or draws it as an SVG chart. tools/comparison/compare_main.cpp is the command over it.
//
// Threads: single-threaded; plain functions over plain records.
//
// Invariants:
// - A ComparedRecord that read_compared_record accepted has at least one run, every run a positive
//   finite number of seconds, min <= median <= max, and measures seconds with lower being better.
// - Every `error` message is one line naming the file.
// - Every text taken from a record is escaped for the format it lands in.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tools/stats/stats.h"

// The newest record format compare reads (it reads every older one too).
constexpr int ComparedFormatVersion = 3;

struct ComparedRecord {
  std::string file;        // as the user named it
  int32_t format_version = 1;  // 1 for the files written before records said theirs
  std::string machine;     // processor model and count, and the host when the record tells it
  std::string renderer;    // the OpenGL renderer the program's window got; "unknown" when not told
  std::vector<double> seconds;  // the runs, in the order they ran
  int32_t runs = 0;
  double median = 0, min = 0, max = 0, cv_percent = 0;
  double resolution = 0;   // seconds the program's clock can tell apart
  int32_t warnings = 0;    // noise warnings the driver gave (0 in records from before them)
  // The facts that decide whether two records measured the same thing: field name and its value as
  // compact JSON, sorted by name. Records before format 3 have none.
  bool has_fingerprint = false;
  std::vector<std::pair<std::string, std::string>> fingerprint;
};

// Parses a record's text. False with "'FILE' is not JSON", "'FILE' is not a Quorvane result record
// (...)", or "'FILE' ..." naming what it holds that compare cannot take: another unit or direction,
// a run that is not a positive finite number of seconds, a newer format.
bool read_compared_record(const std::string& text, const std::string& file, ComparedRecord* record,
                          std::string* error);
// Reads the file and parses it; false with the system's reason when it cannot be read.
bool load_compared_record(const std::string& path, ComparedRecord* record, std::string* error);

// ---- What the records measured --------------------------------------------------------------------
// The fingerprint fields in which `other` differs from `reference` (a field one of them lacks
// counts); false when either has no fingerprint, so nothing can be told.
bool differing_fields(const ComparedRecord& reference, const ComparedRecord& other,
                      std::vector<std::string>* fields);

// The kind of fact a fingerprint field is: "the program's build", "the OpenGL driver", "the
// display", "the machine", or for a field outside those the field's own name.
std::string fingerprint_kind(const std::string& field);

struct FingerprintComparison {
  std::vector<std::string> without;  // the files that have no fingerprint
  // The fields in which the records that have one differ, with each such record's value ("absent"
  // where it lacks the field), in the records' order.
  struct Field {
    std::string name;
    std::vector<std::pair<std::string, std::string>> values;  // file, value
  };
  std::vector<Field> fields;
  std::vector<std::string> kinds;  // the kinds of those fields, in the order first met
};
FingerprintComparison compare_fingerprints(const std::vector<ComparedRecord>& records);

// The plain warning printed before everything else when the records differ in more than one kind
// of fact, so that a difference between them cannot be put down to any one: "" when they do not.
std::string mixed_differences_warning(const FingerprintComparison& differences);

// ---- The comparison, in each format ------------------------------------------------------------------
// Each record after the first against the first, in order.
std::vector<Comparison> compare_against_first(const std::vector<ComparedRecord>& records,
                                              double threshold_percent);

// `comparisons` as compare_against_first made them. Each ends in a newline.
// Markdown: the warning of mixed differences first, the table, then the fingerprint's differences.
std::string compare_markdown(const std::vector<ComparedRecord>& records,
                             const std::vector<Comparison>& comparisons);
// CSV: a header and one row per record (the first's verdict is "reference" and its statistics
// empty); differing_fields are joined by ';', "unknown" when a fingerprint is missing.
std::string compare_csv(const std::vector<ComparedRecord>& records, const std::vector<Comparison>& comparisons);
// JSON: an array of one object per record after the first (file, reference, verdict, sentence,
// shift_percent, ci_percent, p_value, runs, threshold_percent, differing_fields: null when a
// fingerprint is missing); numbers the runs do not define are null.
std::string compare_json(const std::vector<ComparedRecord>& records, const std::vector<Comparison>& comparisons);

// A number of seconds to the clock's resolution: as many decimals as a step of `resolution` needs.
std::string seconds_text(double seconds, double resolution);

// Labels for the files, at most `most` characters each, that tell apart files whose names share a
// long beginning (or end): the shared part gives way to "…" before the part that differs does.
std::vector<std::string> distinct_labels(const std::vector<std::string>& files, size_t most);

// ---- The chart ----------------------------------------------------------------------------------
// Where the chart puts things, in SVG user units (one unit is one pixel when rendered as is): the
// value axis runs from 0 at `baseline_y` up to `top_value` at `top_y`, with a tick at each of
// `ticks` (round values, 0 first); bar i spans [bar_x[i], bar_x[i] + bar_width], and its runs' dots
// sit at run_x(i, run) in the order they ran.
struct PlotLayout {
  int32_t width = 0, height = 0;
  double top_y = 0, baseline_y = 0, top_value = 0;
  std::vector<double> ticks;
  double bar_width = 0;
  std::vector<double> bar_x;
  std::vector<int32_t> runs;

  double y_of(double seconds) const {
    return baseline_y - (baseline_y - top_y) * seconds / top_value;
  }
  double run_x(size_t bar, size_t run) const {
    return bar_x[bar] + bar_width * (static_cast<double>(run) + 0.5) / runs[bar];
  }
};
PlotLayout plot_layout(const std::vector<ComparedRecord>& records);
// One bar per record at its median (the value above it to the clock's resolution), a dot per run in
// the order they ran, labelled with the file and the machine, and under them the verdict against
// the first; `records` must not be empty and `comparisons` must be compare_against_first's.
std::string plot_svg(const std::vector<ComparedRecord>& records, const std::vector<Comparison>& comparisons);
