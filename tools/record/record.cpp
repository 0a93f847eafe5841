/*
 * Builds the result record as one JSON document. read_record_details gathers the machine's facts
 * when a series starts. record_json writes the runs, summary, machine, build and OpenGL context,
 * then calls add_record_details, which places the details beside them and adds noise to each run
 * entry. Last, fingerprint_of condenses the Record into the fingerprint, whose id is hashed from
 * the stored object. The runs array must exist before add_record_details, because it fills the run
 * entries by index.
 */
#include "tools/record/record.h"

#include <nlohmann/json.hpp>

#include "runtime/services/clock.h"
#include "tools/system/sysfs.h"

namespace {

// Negative values are the unknown marker and become null; 0 stays a number.
nlohmann::json or_null(double value) { return value >= 0 ? nlohmann::json(value) : nlohmann::json(nullptr); }
nlohmann::json or_null(const std::string& text) {
  return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
}

// Beside the runs and the summary: per-run noise goes into the entries of document["runs"], the
// rest beside them.
void add_record_details(nlohmann::json* document, const RecordDetails& details) {
  using nlohmann::json;
  json& d = *document;
  d["format"] = RecordFormat;
  d["format_version"] = RecordVersion;
  d["series_id"] = details.series_id;
  d["tag"] = or_null(details.tag);
  d["time"] = details.time_utc;
  d["host"] = or_null(details.host);
  d["program"] = details.program;
  // The program's clock counts in steps of 1/18.2 s; no result can tell apart less than one.
  d["result"] = {{"measures", "seconds the benchmark procedure took, by the program's own clock"},
                 {"unit", "s"},
                 {"lower_is_better", true},
                 {"timer_resolution_seconds", 1.0 / TimerStepsPerSecond}};
  // memory_bytes is an integer, so it gets its own test and keeps integer form in the JSON; -1
  // becomes null.
  d["machine"]["memory_bytes"] = details.memory_bytes >= 0 ? json(details.memory_bytes) : json(nullptr);
  d["machine"]["cpu_mhz"] = or_null(details.cpu_mhz);
  d["machine"]["cpu_governor"] = or_null(details.cpu_governor);
  // When the screen is unknown, both screen and window_manager are null rather than objects of
  // zeros.
  if (details.screen.known) {
    const ScreenDetails& s = details.screen;
    // compositor -1 becomes null, 1 becomes true and any other non-negative value becomes false.
    d["screen"] = {{"width", s.width},
                   {"height", s.height},
                   {"depth", s.depth},
                   {"refresh_hz", s.refresh_hz > 0 ? json(s.refresh_hz) : json(nullptr)},
                   {"monitors", s.monitors >= 0 ? json(s.monitors) : json(nullptr)},
                   {"compositor", s.compositor >= 0 ? json(s.compositor == 1) : json(nullptr)}};
    d["window_manager"] = {{"running", details.screen.window_manager},
                           {"name", or_null(details.screen.window_manager_name)}};
  } else {
    d["screen"] = nullptr;
    d["window_manager"] = nullptr;
  }
  d["display_server"] = or_null(details.display_server);
  d["load_before"] = details.load_before.known
                         ? json{{"1min", details.load_before.one},
                                {"5min", details.load_before.five},
                                {"15min", details.load_before.fifteen}}
                         : json(nullptr);
  // Reading d["runs"] on a document without it adds a null member, which fails is_array and is
  // skipped. Noise goes only to the first min(noise, runs) entries: with 5 runs and 3 noise
  // entries, runs 4 and 5 get no noise fields.
  if (d["runs"].is_array()) {
    for (size_t i = 0; i < details.noise.size() && i < d["runs"].size(); ++i) {
      const RunNoise& n = details.noise[i];
      json& run = d["runs"][i];
      run["wall_seconds"] = n.wall_seconds;
      run["program_cpu_seconds"] = n.program_cpu_seconds;
      run["driver_cpu_seconds"] = n.driver_cpu_seconds;
      // Both fields are null when /proc/stat could not be read for that run; wall and CPU times of
      // the program and the driver are written anyway.
      run["others_cpu_seconds"] = n.known ? json(n.others_cpu_seconds) : json(nullptr);
      run["others_share_of_a_core"] = n.known ? json(n.others_share) : json(nullptr);
      // The two arrays are parallel: the i-th pid matches the i-th CPU time, and both are empty
      // when no other copy ran.
      run["other_programs"] = json::array();
      run["other_programs_cpu_seconds"] = json::array();
      for (const OtherCopy& copy : n.other_programs) {
        run["other_programs"].push_back(copy.pid);
        run["other_programs_cpu_seconds"].push_back(copy.cpu_seconds);
      }
      run["throttle_events"] = n.throttle_events >= 0 ? json(n.throttle_events) : json(nullptr);
    }
    // Every run gets a position, even without noise; a missing entry falls back to the 1-based run
    // number, so with two positions the third run gets 3.
    for (size_t i = 0; i < d["runs"].size(); ++i)
      d["runs"][i]["position"] = i < details.positions.size() ? details.positions[i] : static_cast<int32_t>(i + 1);
  }
  d["warmup_runs"] = details.warmup_runs;
  if (details.versus.on) {
    // The order is always written as "ABBA" when versus is on.
    d["versus"] = {{"role", details.versus.reference ? "reference" : "versus"},
                   {"other_program", details.versus.other_program},
                   {"other_series_id", details.versus.other_series_id},
                   {"order", "ABBA"}};
  } else {
    d["versus"] = nullptr;
  }
  d["warnings"] = details.warnings;
  d["warnings_summary"] = details.warnings_summary;
}

}  // namespace

// gmtime_r converts to UTC into a local tm; the format's 20 characters and the terminator fit in
// 32 bytes.
std::string iso_time_utc(std::time_t when) {
  std::tm parts{};
  gmtime_r(&when, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// Each reader's unknown value passes through unchanged. The screen, display server, load, noise,
// tag, warmup runs, positions, versus and warnings are left for the caller to set.
RecordDetails read_record_details(const std::vector<std::string>& program) {
  RecordDetails details;
  details.time_utc = iso_time_utc(std::time(nullptr));
  details.host = read_host_name();
  details.program = program;
  details.memory_bytes = read_memory_bytes();
  details.cpu_mhz = read_cpu_mhz();
  details.cpu_governor = read_cpu_governor();
  details.power_source = power_source_in(SysRoot);
  details.series_id = new_series_id();
  return details;
}

// The build fields are copied even when gl.known is false, since parse_gl_info fills them without
// setting known. With no context report, the OpenGL fields stay "" and become null.
Fingerprint fingerprint_of(const Record& record) {
  const GlContextInfo& gl = record.gl;
  const RecordDetails& details = record.details;
  Fingerprint f;
  f.build_commit = gl.build.commit;
  f.build_dirty = gl.build.dirty;
  f.build_compiler = gl.build.compiler;
  f.build_flags = gl.build.flags;
  f.build_type = gl.build.type;
  if (gl.known) {
    f.gl_vendor = gl.vendor;
    f.gl_renderer = gl.renderer;
    f.gl_version = gl.version;
  }
  const ScreenDetails& s = details.screen;
  // An unknown screen leaves width, height and depth at 0, which fingerprint_json writes as
  // numbers, and refresh, monitors and compositor at -1, which it writes as null.
  if (s.known) {
    f.screen_width = s.width;
    f.screen_height = s.height;
    f.screen_depth = s.depth;
    f.refresh_hz = s.refresh_hz;
    f.monitors = s.monitors;
    f.window_manager_running = s.window_manager;
    f.window_manager = s.window_manager_name;
    f.compositor = s.compositor;
  }
  f.cpu_model = record.machine.cpu_model;
  f.cpu_cores = record.machine.cores;
  f.cpu_governor = details.cpu_governor;
  f.kernel = record.machine.kernel;
  f.power_source = details.power_source;
  return f;
}

std::string record_json(const Record& record) {
  using nlohmann::json;
  const std::vector<RunRecord>& runs = record.runs;
  const RunSummary& summary = record.summary;
  const MachineInfo& machine = record.machine;
  const GlContextInfo& gl = record.gl;
  json document;
  document["runs"] = json::array();
  // Runs are numbered from 1 in the order given.
  for (size_t i = 0; i < runs.size(); ++i) {
    document["runs"].push_back(
        {{"run", i + 1}, {"seconds", runs[i].seconds}, {"line", runs[i].line}});
  }
  document["summary"] = {{"runs", summary.runs},
                         {"median", summary.median},
                         {"min", summary.min},
                         {"max", summary.max},
                         {"cv_percent", summary.cv_percent}};
  document["machine"] = {{"cpu_model", machine.cpu_model},
                         {"cores", machine.cores},
                         {"kernel", machine.kernel}};
  // The program's own build, as it reported it.
  const ProgramBuild& build = gl.build;
  document["build"] = {{"compiler", or_null(build.compiler)},
                       {"build_type", or_null(build.type)},
                       {"flags", or_null(build.flags)},
                       {"commit", or_null(build.commit)},
                       {"commit_dirty", build.dirty >= 0 ? json(build.dirty == 1) : json(nullptr)}};
  if (gl.known) {
    document["opengl"] = {
        {"vendor", gl.vendor},
        {"renderer", gl.renderer},
        {"version", gl.version},
        {"swap_interval", gl.swap_interval >= 0 ? json(gl.swap_interval) : json(nullptr)}};
  } else {
    document["opengl"] = nullptr;
  }
  document["display"] = record.display;
  add_record_details(&document, record.details);
  // The fingerprint is built from the Record, not from the document. Its id is hashed from the
  // object as stored, so a reader can recompute it from the record alone.
  document["fingerprint"] = fingerprint_json(fingerprint_of(record));
  document["fingerprint_id"] = fingerprint_id(document["fingerprint"]);
  // Text from the machine (a processor model, a driver's name) may hold bytes that are not UTF-8;
  // replace them rather than fail.
  return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}
