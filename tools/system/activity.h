// What the machine is doing: its processor time from /proc/stat, the load average, and the
// processes that run the program.
//
// Threads: any; plain functions over plain records, and readers of /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>
#include <vector>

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
