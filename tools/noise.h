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

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct RunSummary;  // tools/driver.h

// Another process that used more than this share of one core during a run, on average, is warned
// about; so is a series whose coefficient of variation passes CvWarningPercent.
constexpr double OthersShareWarning = 0.25;
constexpr double CvWarningPercent = 5.0;

// ---- Samples ------------------------------------------------------------------------------------

// The whole machine's processor time from /proc/stat's first line, in clock ticks: busy is every
// kind but idle and waiting for input/output.
struct CpuTimes {
  bool known = false;
  uint64_t busy_ticks = 0;
};
CpuTimes parse_proc_stat(std::string_view text);
CpuTimes read_cpu_times();

struct LoadAverage {
  bool known = false;
  double one = 0, five = 0, fifteen = 0;  // runnable processes averaged over 1, 5 and 15 minutes
};
LoadAverage parse_loadavg(std::string_view text);
LoadAverage read_loadavg();

// The processes whose command name starts with "quorvane", but `except` and its children (the run
// the driver is making); /proc holds the names.
std::vector<pid_t> other_programs(pid_t except);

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

// What one run shared the machine with.
struct RunNoise {
  bool known = false;               // false when /proc/stat could not be read
  double wall_seconds = 0;
  double program_cpu_seconds = 0;
  double driver_cpu_seconds = 0;
  double others_cpu_seconds = 0;    // every process but the program and the driver, at least 0
  double others_share = 0;          // others_cpu_seconds over wall_seconds: cores' worth
  std::vector<pid_t> other_programs;  // other copies of the program seen at its start or end
};
// `ticks_per_second` converts /proc/stat's ticks (sysconf(_SC_CLK_TCK)).
RunNoise run_noise(const NoiseSample& before, const NoiseSample& after, double ticks_per_second);

// ---- Warnings -----------------------------------------------------------------------------------
// One line for each run whose others' share passed OthersShareWarning, one for each run that met
// another copy of the program, and one when the series' cv passed CvWarningPercent.
std::vector<std::string> noise_warnings(const std::vector<RunNoise>& runs, const RunSummary& summary);
