// The machine the runs are on: its processor, memory and kernel. (The program's build is its own
// report, tools/record/gl_context.h: the driver's tree says nothing of the program it runs.)
//
// Threads: any; plain functions over plain records, and readers of /proc and uname.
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
};

// The "model name" of the first processor in /proc/cpuinfo's text; "" when absent.
std::string cpu_model_from(std::string_view cpuinfo);
// MemTotal of /proc/meminfo's text, in bytes; -1 when absent.
int64_t memory_bytes_from(std::string_view meminfo);
// "cpu MHz" of the first processor in /proc/cpuinfo's text; -1 when absent.
double cpu_mhz_from(std::string_view cpuinfo);

// Reads /proc/cpuinfo and uname.
MachineInfo read_machine_info();

// The host's name; "" when the system does not tell.
std::string read_host_name();
// /proc/meminfo's MemTotal in bytes; -1 when absent.
int64_t read_memory_bytes();
// The first processor's current clock: cpufreq's where the kernel scales it, else the processor's
// own report in /proc/cpuinfo; -1 when neither tells.
double read_cpu_mhz();
// The governors of all processors (governors_in, tools/system/sysfs.h) as one text; "" when the
// system has no frequency scaling.
std::string read_cpu_governor();
