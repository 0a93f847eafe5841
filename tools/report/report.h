// The report: one self-contained HTML page over a selection of the store's series, to look at and
// to pass around. Everything it shows is inside it (the SVG charts, the data, the screenshot as a
// data: URI), and its content security policy forbids fetching anything, so it opens the same
// without a network.
//
// Threads: single-threaded; plain functions over plain records. No I/O: the command reads the
// store and the screenshot, and writes the page whole.
//
// Invariants:
// - Every text from a record (host, tag, renderer, fingerprint values) is escaped for where it
//   goes: HTML text, attribute, SVG, or the JSON inside a script element.
// - The bar chart's value axis starts at 0, so a bar's height is its median.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/history/history.h"

// ---- The bar chart ------------------------------------------------------------------------------

// Where the chart puts things, in SVG user units: the value axis runs from 0 at `baseline_y` up to
// `top_value` at `top_y`; bar i spans [bar_x[i], bar_x[i] + bar_width].
struct BarLayout {
  int32_t width = 0, height = 0;
  double left = 0, right = 0, top_y = 0, baseline_y = 0, top_value = 1, tick_step = 1;
  double bar_width = 0;
  std::vector<double> bar_x;

  double y_of(double seconds) const { return baseline_y - (baseline_y - top_y) * seconds / top_value; }
};
BarLayout bar_layout(const std::vector<StoredSeries>& series);
// One bar per series at its median, a dot per run (from the record), labelled with the store ids
// when there is room. An <svg> element to put inside a page; `series` must not be empty.
std::string bar_svg(const std::vector<StoredSeries>& series);

// ---- The page -----------------------------------------------------------------------------------

struct Screenshot {
  int64_t series = 0;          // the store id of the series it belongs to
  std::string file;            // as the record names it
  std::string png;             // its bytes
};

struct ReportInput {
  std::string selection;       // what was asked for, in words ("host bench-1, since 2026-12-01")
  std::string generated_utc;   // when the report was made
  std::vector<StoredSeries> series;  // oldest first
  bool has_screenshot = false;
  Screenshot screenshot;
};

// The screenshot file a series' record names ("screenshot": "FILE.png"); "" when none.
std::string screenshot_file(const StoredSeries& series);

// The page: the table (sortable by a click on a heading), the bar chart, one trend a host with its
// steps, the fingerprint fields that differ, the screenshot, and the series' data as JSON.
std::string report_html(const ReportInput& input);
