// The result record: the runs and their summary, and what it says besides them, so that it stands
// on its own: when and where it was made, with what arguments, what the result means, the machine
// and the program's build, the OpenGL context, the screen, the window manager, the kind of
// display, the load and the noise of each run, the warnings given, and its fingerprint
// (tools/record/fingerprint.h). docs/record.schema.json describes it whole.
//
// Threads: single-threaded; plain functions over plain records (the machine's facts are read by
// tools/system).
//
// Invariants: a value the system does not tell stays at its "unknown" value (-1, "" or false
// with `known` false) and is written as null, never as a guess.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

// Only the name: the files that build records include the whole library (it costs seconds to
// compile), the others need not.
#include <nlohmann/json_fwd.hpp>

#include "tools/record/fingerprint.h"
#include "tools/record/gl_context.h"
#include "tools/stats/summary.h"
#include "tools/system/activity.h"
#include "tools/system/machine.h"
#include "tools/system/processes.h"

// What every record says it holds, and how a reader recognises one (files written before this
// marker existed are recognised by their fields).
constexpr const char* RecordFormat = "quorvane-result";
constexpr int RecordVersion = 3;

// What one run shared the machine with.
struct RunNoise {
  bool known = false;               // false when /proc/stat could not be read
  double wall_seconds = 0;
  double program_cpu_seconds = 0;
  double driver_cpu_seconds = 0;
  double others_cpu_seconds = 0;    // every process but the program and the driver, at least 0
  double others_share = 0;          // others_cpu_seconds over wall_seconds: cores' worth
  std::vector<OtherCopy> other_programs;  // other copies of the program that ran during it
  int64_t throttle_events = -1;     // thermal throttling events during it; -1 when not counted
};

struct RunRecord {
  std::string line;   // the result line as the program wrote it
  double seconds = 0;
};

struct ScreenDetails {
  bool known = false;
  int32_t width = 0, height = 0, depth = 0;
  bool window_manager = false;        // a live manager announced itself on the root window
  std::string window_manager_name;    // "" when it gave none
  double refresh_hz = -1;             // the primary monitor's mode; -1 when RandR does not tell
  int32_t monitors = -1;              // monitors in use; -1 when RandR does not tell
  int8_t compositor = -1;             // 1 when a client owns the screen's compositing selection
};

// With --versus: which side of the sitting a record is, and its partner.
struct VersusDetails {
  bool on = false;
  bool reference = true;                   // the first program (A), else the one after --versus
  std::vector<std::string> other_program;  // the partner's path and arguments
  std::string other_series_id;
};

struct RecordDetails {
  std::string time_utc;               // ISO 8601, e.g. "2026-12-14T00:05:09Z"
  std::string host;
  std::vector<std::string> program;   // the program's path, then its arguments
  int64_t memory_bytes = -1;
  double cpu_mhz = -1;                // the current clock of the first processor
  std::string cpu_governor;           // "" when the system has no frequency scaling to tell of
  std::string power_source;           // "ac", "battery", or "" when the system does not tell
  std::string series_id;              // a UUID, new for each series
  std::string tag;                    // "" when none was given
  int32_t warmup_runs = 0;            // made and discarded before the measured runs
  std::vector<int32_t> positions;     // each measured run's place in the sitting, 1-based
  VersusDetails versus;
  ScreenDetails screen;
  std::string display_server;         // "private" (started for the run) or "user"
  LoadAverage load_before;
  std::vector<RunNoise> noise;        // one per run, in order
  std::vector<std::string> warnings;          // every line: before the runs, of each run, of the series
  std::vector<std::string> warnings_summary;  // as standard error gave them, each kind once
};

std::string iso_time_utc(std::time_t when);

// Fills everything but the screen, the display's kind, the load and the noise: the clock, the host
// name, the memory, the processor's clock, its governors, the power source, and a new series id.
RecordDetails read_record_details(const std::vector<std::string>& program);

// The whole record: what record_json writes, and all of it.
struct Record {
  std::vector<RunRecord> runs;
  RunSummary summary;
  MachineInfo machine;
  GlContextInfo gl;
  std::string display;       // the DISPLAY the runs were on
  RecordDetails details;
};

// The fingerprint of a record: the machine, the program's report (its OpenGL context and build),
// and the details (the screen, the governor, the power source).
Fingerprint fingerprint_of(const Record& record);

// The record as one JSON document (indented, ending in a newline): the runs with their noise, the
// summary, and the rest beside them.
std::string record_json(const Record& record);
