// The processes that run the program, with the processor time each has used and when it started,
// from /proc: what the driver needs to tell an idle leftover copy from one that competes.
//
// Threads: any; plain functions over plain records, and readers of /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

constexpr const char* ProcRoot = "/proc";

struct ProcessTimes {
  pid_t pid = 0;
  pid_t parent = 0;
  std::string name;         // the command name, at most 15 bytes
  uint64_t cpu_ticks = 0;   // user and system time, in clock ticks
  uint64_t start_ticks = 0; // when it started, in clock ticks since boot
};

// What one other copy of the program used during a run.
struct OtherCopy {
  pid_t pid = 0;
  double cpu_seconds = 0;
};

// One /proc/PID/stat text ("PID (name) state ppid ... utime stime ... starttime ..."); the name may
// hold spaces and parentheses, so the last ')' ends it. False when the text is not one.
bool parse_process_stat(std::string_view stat, ProcessTimes* process);

// The processes under proc_root whose command name starts with "quorvane", by pid.
std::vector<ProcessTimes> program_processes_in(const std::string& proc_root);

// The time since boot in the clock ticks /proc counts start times in.
uint64_t boot_ticks_now();
