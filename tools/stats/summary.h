// The summary of repeated runs: their count, median, extremes and spread.
//
// Threads: any; plain functions over plain records. No I/O.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct RunSummary {
  int32_t runs = 0;
  double median = 0;
  double min = 0;
  double max = 0;
  double cv_percent = 0;  // sample standard deviation over the mean's magnitude; 0 for one run
};

// `seconds` must hold at least one value.
RunSummary summarise(const std::vector<double>& seconds);
// "Summary: runs=3 median=14.21094 min=14.0 max=14.6 cv=1.62%" (numbers to 7 significant digits).
std::string summary_line(const RunSummary& summary);
