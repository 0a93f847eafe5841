// What a result record says besides the runs, so that it stands on its own: when and where it was
// made, with what arguments, what the result means, the machine's memory and processor clock, the
// screen, the window manager, the kind of display, the load and the noise of each run, and the
// warnings given. tools/driver.cpp's json_record puts these beside its own fields.
//
// Threads: single-threaded; plain functions over plain records, and readers of /proc and /sys.
//
// Invariants: a value the system does not tell stays at its "unknown" value (-1, "" or false
// with `known` false) and is written as null, never as a guess.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

// Only the name: the files that build records include the whole library (it costs seconds to
// compile), the others need not.
#include <nlohmann/json_fwd.hpp>

#include "tools/noise.h"

// What every record says it holds, and how a reader recognises one (files written before this
// marker existed are recognised by their fields).
constexpr const char* RecordFormat = "quorvane-result";
constexpr int RecordVersion = 2;

struct ScreenDetails {
  bool known = false;
  int32_t width = 0, height = 0, depth = 0;
  bool window_manager = false;        // a live manager announced itself on the root window
  std::string window_manager_name;    // "" when it gave none
};

struct RecordDetails {
  std::string time_utc;               // ISO 8601, e.g. "2026-12-14T00:05:09Z"
  std::string host;
  std::vector<std::string> program;   // the program's path, then its arguments
  int64_t memory_bytes = -1;
  double cpu_mhz = -1;                // the current clock of the first processor
  std::string cpu_governor;           // "" when the system has no frequency scaling to tell of
  ScreenDetails screen;
  std::string display_server;         // "private" (started for the run) or "user"
  LoadAverage load_before;
  std::vector<RunNoise> noise;        // one per run, in order
  std::vector<std::string> warnings;
};

std::string iso_time_utc(std::time_t when);
// MemTotal of /proc/meminfo's text, in bytes; -1 when absent.
int64_t memory_bytes_from(std::string_view meminfo);
// "cpu MHz" of the first processor in /proc/cpuinfo's text; -1 when absent.
double cpu_mhz_from(std::string_view cpuinfo);

// Fills everything but the screen, the display's kind, the load and the noise: the clock, the host
// name, /proc/meminfo, the processor's clock (from cpufreq, else /proc/cpuinfo) and its governor.
RecordDetails read_record_details(const std::vector<std::string>& program);

// Adds the details to a record that already holds the runs: per-run noise goes into the entries
// of document["runs"], the rest beside them.
void add_record_details(nlohmann::json* document, const RecordDetails& details);
