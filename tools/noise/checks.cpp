/*
 * Turns what is known of the machine and of each run into one-line warnings. checks_before_runs
 * reads a MachineState filled in elsewhere and warns in a fixed order. grouped_warnings folds the
 * per-run RunWarning list into one line per kind, listing the runs through run_ranges. decimal
 * prints the numbers in both through printf patterns.
 */
#include "tools/noise/checks.h"

#include <algorithm>
#include <cstdio>

#include "tools/noise/copies.h"

namespace {

// Prints one double through a printf pattern that takes at most one conversion; snprintf cuts
// longer output at 63 characters.
std::string decimal(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

}  // namespace

std::vector<std::string> checks_before_runs(const MachineState& state) {
  std::vector<std::string> warnings;
  std::vector<std::string> others;
  // Any governor other than "performance" is collected; an empty list (unknown) gives no warning.
  for (const std::string& g : state.governors)
    if (g != "performance") others.push_back(g);
  if (!others.empty()) {
    std::string names;
    // Joins the names as 'a', 'b', with the last closing quote coming from the message that
    // follows: {"powersave", "schedutil"} reads 'powersave', 'schedutil', not 'performance'.
    for (const std::string& g : others) names += (names.empty() ? "'" : "', '") + g;
    warnings.push_back("the processor's frequency governor is " + names +
                       "', not 'performance': its clock may change during the runs");
  }
  if (state.power_source == "battery")
    warnings.push_back("the machine runs on battery: it may slow its processor to save power");
  // Only a known 1 warns: -1 (unknown) and 0 stay silent.
  if (state.compositor == 1)
    warnings.push_back("a compositor runs: it copies every frame of the window, and its work varies");
  // Both -1 (unknown) and a single monitor stay silent.
  if (state.monitors > 1)
    warnings.push_back(std::to_string(state.monitors) +
                       " monitors are connected: the display's work depends on which one the window is on");
  // The load is judged per core, and an unknown load or zero cores skip the check, which also
  // keeps the division away from zero. Example: 3.2 on 4 cores is 0.8 per core, above 0.5, and
  // warns.
  if (state.load.known && state.cores > 0 && state.load.one / state.cores > LoadPerCoreWarning) {
    warnings.push_back("the load before the first run was " + decimal("%.2f", state.load.one) + " on " +
                       std::to_string(state.cores) + (state.cores == 1 ? " core" : " cores") +
                       ", more than " + decimal("%.1f", LoadPerCoreWarning) +
                       " per core: the machine is not quiet");
  }
  return warnings;
}

std::string swap_interval_warning(int32_t swap_interval) {
  // Both -1 (could not tell) and 0 (no wait) give the empty string.
  if (swap_interval <= 0) return "";
  return "the window waits for the screen's refresh at each swap (swap interval " +
         std::to_string(swap_interval) + "): vsync is on, and the results follow the refresh rate";
}

std::string run_ranges(std::vector<int32_t> runs) {
  // Sorting and dropping repeats first makes the ranges well formed whatever the caller passes:
  // {8, 2, 7, 2} becomes "2, 7-8".
  std::sort(runs.begin(), runs.end());
  runs.erase(std::unique(runs.begin(), runs.end()), runs.end());
  std::string text;
  for (size_t i = 0; i < runs.size();) {
    size_t j = i;
    while (j + 1 < runs.size() && runs[j + 1] == runs[j] + 1) ++j;
    text += (text.empty() ? "" : ", ") + std::to_string(runs[i]);
    if (j > i) text += "-" + std::to_string(runs[j]);
    i = j + 1;
  }
  return text;
}

std::vector<std::string> grouped_warnings(const std::vector<RunWarning>& warnings, int32_t runs) {
  struct Kind {
    RunWarningKind kind;
    double limit;           // the number in `what`
    const char* what;       // "... during N of M runs"
    const char* amount;     // the largest amount, printf pattern
    const char* meaning;
  };
  // One entry per RunWarningKind, in the order the lines come out; limit fills the %.2f in what,
  // and Throttled's what takes no number, so its limit of 0 is never printed.
  static const Kind Kinds[] = {
      {RunWarningKind::OthersBusy, OthersShareWarning, "other processes used more than %.2f of a core",
       "up to %.2f of a core",
       "their results may be too long"},
      {RunWarningKind::OtherCopy, OtherCopyShareWarning, "other copies of Quorvane used more than %.2f of a core",
       "up to %.2f of a core",
       "they compete with it for the processor"},
      {RunWarningKind::Throttled, 0, "the processor throttled its clock for heat", "up to %.0f events in a run",
       "their results may be too long"},
  };
  std::vector<std::string> lines;
  for (const Kind& kind : Kinds) {
    std::vector<int32_t> concerned;
    double largest = 0;
    // only ends at the last matching warning, and it is read only when exactly one matched, so it
    // is then that warning.
    const RunWarning* only = nullptr;
    for (const RunWarning& w : warnings) {
      if (w.kind != kind.kind) continue;
      concerned.push_back(w.run);
      largest = std::max(largest, w.amount);
      only = &w;
    }
    if (concerned.empty()) continue;
    // A kind met in a single run keeps that run's own line, which already names the run and its
    // amount.
    if (concerned.size() == 1) {
      lines.push_back(only->line);
      continue;
    }
    const std::string count = std::to_string(concerned.size());
    // runs is the series' count as the caller gives it, not counted here; the amount printed is
    // the largest among the concerned runs.
    lines.push_back(decimal(kind.what, kind.limit) + " during " + count + " of " + std::to_string(runs) +
                    " runs (runs " + run_ranges(concerned) + "; " + decimal(kind.amount, largest) +
                    "); " + kind.meaning);
  }
  return lines;
}
