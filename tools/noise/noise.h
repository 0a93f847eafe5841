// What else the machine did while the benchmark ran: the processor time other processes used
// during each run, the load before the first, other copies of the program, and the warnings the
// driver gives when these or the spread of the results make a series doubtful.
//
// Threads: single-threaded; plain functions over plain records, and readers of /proc.
//
// Invariants:
// - Processor times are seconds of one core; a share of a core is seconds over wall seconds.
// - Every warning is one line without a trailing newline.
#pragma once

#include <string>
#include <vector>

#include "tools/record/record.h"
#include "tools/stats/summary.h"
#include "tools/system/activity.h"

// Another process that used more than this share of one core during a run, on average, is warned
// about; so is a series whose coefficient of variation passes CvWarningPercent.
constexpr double OthersShareWarning = 0.25;
constexpr double CvWarningPercent = 5.0;

// ---- Samples ------------------------------------------------------------------------------------

// One run's sample of the machine: taken before launch and after the program was reaped. The
// program's own time is that of the driver's reaped children (the program, with all its threads),
// the driver's that of its own process.
struct NoiseSample {
  CpuTimes machine;
  double children_cpu_seconds = 0;
  double self_cpu_seconds = 0;
  double wall_seconds = 0;  // a steady clock
};
NoiseSample take_noise_sample();

// What one run shared the machine with (RunNoise, in the record). `ticks_per_second` converts /proc/stat's ticks (sysconf(_SC_CLK_TCK)).
RunNoise run_noise(const NoiseSample& before, const NoiseSample& after, double ticks_per_second);

// ---- Warnings -----------------------------------------------------------------------------------
// One line for each run whose others' share passed OthersShareWarning, one for each run that met
// another copy of the program, and one when the series' cv passed CvWarningPercent.
std::vector<std::string> noise_warnings(const std::vector<RunNoise>& runs, const RunSummary& summary);
