/*
 * Condenses a series of run times into a RunSummary and formats it as one report line;
 * summary_line prints what summarise fills in.
 */
#include "tools/stats/summary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

RunSummary summarise(const std::vector<double>& seconds) {
  std::vector<double> sorted = seconds;
  std::sort(sorted.begin(), sorted.end());
  const size_t n = sorted.size();
  RunSummary summary;
  summary.runs = static_cast<int32_t>(n);
  summary.min = sorted.front();
  summary.max = sorted.back();
  // Even counts average the two middle values: runs 1, 2, 3, 5 give (2 + 3) / 2 = 2.5.
  summary.median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  if (n > 1) {
    double mean = 0;
    for (double s : sorted) mean += s;
    mean /= static_cast<double>(n);
    double squares = 0;
    for (double s : sorted) squares += (s - mean) * (s - mean);
    // The sample deviation divides by n - 1; a single run never reaches here, so cv_percent is not
    // set for it.
    const double deviation = std::sqrt(squares / static_cast<double>(n - 1));
    // All runs at 0 s cannot vary; any other zero mean needs a run past midnight both ways.
    summary.cv_percent = mean != 0 ? 100.0 * deviation / std::fabs(mean) : 0.0;
  }
  return summary;
}

std::string summary_line(const RunSummary& summary) {
  char text[200];
  std::snprintf(text, sizeof text, "Summary: runs=%d median=%.7g min=%.7g max=%.7g cv=%.2f%%",
                static_cast<int>(summary.runs), summary.median, summary.min, summary.max,
                summary.cv_percent);
  return text;
}
