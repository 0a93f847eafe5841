// Result records side by side: reads the driver's JSON records (the files of any version), puts
// their summaries in one markdown table against the first, and draws them as an SVG bar chart.
// tools/comparison/compare_main.cpp is the command over it.
//
// Threads: single-threaded; plain functions over plain records.
//
// Invariants:
// - A ComparedRecord that read_compared_record accepted has runs >= 1 and min <= median <= max.
// - Every `error` message is one line naming the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ComparedRecord {
  std::string file;        // as the user named it
  std::string machine;     // processor model and count, and the host when the record tells it
  std::string renderer;    // the OpenGL renderer the program's window got; "unknown" when not told
  int32_t runs = 0;
  double median = 0, min = 0, max = 0, cv_percent = 0;
  double resolution = 0;   // seconds the program's clock can tell apart
  int32_t warnings = 0;    // noise warnings the driver gave (0 in records from before them)
};

// Parses a record's text. False with "'FILE' is not JSON ..." or "'FILE' is not a Quorvane result
// record (...)" when it is not one.
bool read_compared_record(const std::string& text, const std::string& file, ComparedRecord* record,
                          std::string* error);
// Reads the file and parses it; false with the system's reason when it cannot be read.
bool load_compared_record(const std::string& path, ComparedRecord* record, std::string* error);

// How `other` stands against `reference`: its median's ratio to the reference's, and whether the
// two medians differ by at least the wider of the two min–max spreads and at least one step of
// the coarser clock. Anything less is no measurable difference.
struct RangeComparison {
  bool ratio_known = false;  // false when the reference's median is 0
  double ratio = 0;
  bool measurable = false;
};
RangeComparison compare_records(const ComparedRecord& reference, const ComparedRecord& other);

// The markdown table, one row per record in order, each against the first; ends in a newline.
std::string compare_table(const std::vector<ComparedRecord>& records);

// ---- The chart ----------------------------------------------------------------------------------
// Where the chart puts things, in SVG user units (one unit is one pixel when rendered as is): the
// value axis runs from 0 at `baseline_y` up to `top_value` at `top_y`; bar i spans
// [bar_x[i], bar_x[i] + bar_width].
struct PlotLayout {
  int32_t width = 0, height = 0;
  double top_y = 0, baseline_y = 0, top_value = 0;
  double bar_width = 0;
  std::vector<double> bar_x;

  double y_of(double seconds) const {
    return baseline_y - (baseline_y - top_y) * seconds / top_value;
  }
};
PlotLayout plot_layout(const std::vector<ComparedRecord>& records);
// One bar per record at its median with a line from its min to its max, labelled with the file and
// the machine; `records` must not be empty.
std::string plot_svg(const std::vector<ComparedRecord>& records);
