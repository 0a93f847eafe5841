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

#include "tools/noise/checks.h"
#include "tools/noise/copies.h"
#include "tools/record/record.h"
#include "tools/stats/summary.h"
#include "tools/system/activity.h"

// A series whose coefficient of variation passes this is warned about (OthersShareWarning and
// OtherCopyShareWarning: tools/noise/checks.h, copies.h).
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
// Each run's warnings, in run order: others' share past OthersShareWarning, other copies of the
// program that used more than OtherCopyShareWarning of a core, thermal throttling.
std::vector<RunWarning> run_warnings(const std::vector<RunNoise>& runs);
// The series' spread past CvWarningPercent; "" when within.
std::string spread_warning(const RunSummary& summary);
// Every line, as the record keeps them: each run's warnings, then the spread's.
std::vector<std::string> noise_warnings(const std::vector<RunNoise>& runs, const RunSummary& summary);
// The same as standard error gives them: each kind once (grouped_warnings), then the spread's.
std::vector<std::string> noise_warnings_summary(const std::vector<RunNoise>& runs, const RunSummary& summary);
