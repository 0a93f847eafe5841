// The machine the runs are on: its processor, memory, kernel, and the build the tools were made
// with (the program they drive is built in the same tree with the same flags).
//
// Threads: any; plain functions over plain records, and readers of /proc, uname and git.
//
// Invariants: a value the system does not tell stays at its "unknown" value ("", -1, false).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct MachineInfo {
  std::string cpu_model;
  int32_t cores = 0;         // processors online
  std::string kernel;        // uname: system, release, version, machine
  std::string compiler;
  std::string build_type;
  std::string build_flags;
  std::string commit;        // "" when git cannot tell
  bool commit_dirty = false; // tracked files differ from the commit
};

// The "model name" of the first processor in /proc/cpuinfo's text; "" when absent.
std::string cpu_model_from(std::string_view cpuinfo);
// MemTotal of /proc/meminfo's text, in bytes; -1 when absent.
int64_t memory_bytes_from(std::string_view meminfo);
// "cpu MHz" of the first processor in /proc/cpuinfo's text; -1 when absent.
double cpu_mhz_from(std::string_view cpuinfo);

// Reads /proc/cpuinfo, uname, git, and the compiler and flags the tools were built with.
MachineInfo read_machine_info();

// The host's name; "" when the system does not tell.
std::string read_host_name();
// /proc/meminfo's MemTotal in bytes; -1 when absent.
int64_t read_memory_bytes();
// The first processor's current clock: cpufreq's where the kernel scales it, else the processor's
// own report in /proc/cpuinfo; -1 when neither tells.
double read_cpu_mhz();
// cpufreq's governor of the first processor; "" when the system has no frequency scaling.
std::string read_cpu_governor();
