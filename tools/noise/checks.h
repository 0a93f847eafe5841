// The check before the runs, and the warnings of a series given once per kind: what makes a series
// doubtful, said so that a user reads it in a few lines whatever the number of runs. The check only
// reads; nothing here changes the machine.
//
// Threads: any; plain functions over plain records.
//
// Invariants:
// - Every warning is one line without a trailing newline.
// - A grouped warning names every run its kind concerns and how many they are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/system/activity.h"

// The load before the first run, per core, above which the machine is not quiet.
constexpr double LoadPerCoreWarning = 0.5;
// Other processes that used more than this share of one core during a run, on average, are warned
// about.
constexpr double OthersShareWarning = 0.25;

// What the check before the runs looks at. Unknowns: empty, -1.
struct MachineState {
  std::vector<std::string> governors;  // each frequency governor in use, once
  std::string power_source;            // "ac", "battery" or ""
  int8_t compositor = -1;              // 1 when a compositor owns the screen's selection
  int32_t monitors = -1;
  LoadAverage load;
  int32_t cores = 0;
};

// One line for each thing that makes the runs doubtful, in a fixed order: the governor, the
// power, the compositor, the monitors, the load.
std::vector<std::string> checks_before_runs(const MachineState& state);
// A line when the program's window swaps with a wait for the screen's refresh (swap interval
// above 0); "" when not, or when it could not tell (-1).
std::string swap_interval_warning(int32_t swap_interval);

// ---- Warnings of the runs, grouped --------------------------------------------------------------
enum class RunWarningKind { OthersBusy, OtherCopy, Throttled };

// One run's warning: its line as the record keeps it, and the amount its kind compares (a share of
// a core; throttle events).
struct RunWarning {
  RunWarningKind kind = RunWarningKind::OthersBusy;
  int32_t run = 0;  // 1-based
  double amount = 0;
  std::string line;
};

// "1-3, 5, 7-8": runs in increasing order, consecutive ones as a range.
std::string run_ranges(std::vector<int32_t> runs);
// One line per kind present, in the order of RunWarningKind: the warning itself for a single run,
// else what it is with the count, the runs and the largest amount, e.g. "other processes used more
// than 0.25 of a core during 3 of 30 runs (runs 2, 7-8; up to 0.61); their results may be too long".
std::vector<std::string> grouped_warnings(const std::vector<RunWarning>& warnings, int32_t runs);
