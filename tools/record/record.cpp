#include "tools/record/record.h"

#include <nlohmann/json.hpp>

#include "runtime/services/clock.h"

namespace {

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
  d["time"] = details.time_utc;
  d["host"] = or_null(details.host);
  d["program"] = details.program;
  // The program's clock counts in steps of 1/18.2 s; no result can tell apart less than one.
  d["result"] = {{"measures", "seconds the benchmark procedure took, by the program's own clock"},
                 {"unit", "s"},
                 {"lower_is_better", true},
                 {"timer_resolution_seconds", 1.0 / TimerStepsPerSecond}};
  d["machine"]["memory_bytes"] = details.memory_bytes >= 0 ? json(details.memory_bytes) : json(nullptr);
  d["machine"]["cpu_mhz"] = or_null(details.cpu_mhz);
  d["machine"]["cpu_governor"] = or_null(details.cpu_governor);
  if (details.screen.known) {
    d["screen"] = {{"width", details.screen.width},
                   {"height", details.screen.height},
                   {"depth", details.screen.depth}};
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
  if (d["runs"].is_array()) {
    for (size_t i = 0; i < details.noise.size() && i < d["runs"].size(); ++i) {
      const RunNoise& n = details.noise[i];
      json& run = d["runs"][i];
      run["wall_seconds"] = n.wall_seconds;
      run["program_cpu_seconds"] = n.program_cpu_seconds;
      run["driver_cpu_seconds"] = n.driver_cpu_seconds;
      run["others_cpu_seconds"] = n.known ? json(n.others_cpu_seconds) : json(nullptr);
      run["others_share_of_a_core"] = n.known ? json(n.others_share) : json(nullptr);
      run["other_programs"] = n.other_programs;
    }
  }
  d["warnings"] = details.warnings;
}

}  // namespace

std::string iso_time_utc(std::time_t when) {
  std::tm parts{};
  gmtime_r(&when, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

RecordDetails read_record_details(const std::vector<std::string>& program) {
  RecordDetails details;
  details.time_utc = iso_time_utc(std::time(nullptr));
  details.host = read_host_name();
  details.program = program;
  details.memory_bytes = read_memory_bytes();
  details.cpu_mhz = read_cpu_mhz();
  details.cpu_governor = read_cpu_governor();
  return details;
}

std::string record_json(const Record& record) {
  using nlohmann::json;
  const std::vector<RunRecord>& runs = record.runs;
  const RunSummary& summary = record.summary;
  const MachineInfo& machine = record.machine;
  const GlContextInfo& gl = record.gl;
  json document;
  document["runs"] = json::array();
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
  document["build"] = {{"compiler", machine.compiler},
                       {"build_type", machine.build_type},
                       {"flags", machine.build_flags},
                       {"commit", machine.commit.empty() ? json(nullptr) : json(machine.commit)},
                       {"commit_dirty", machine.commit_dirty}};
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
  // Text from the machine (a processor model, a driver's name) may hold bytes that are not UTF-8;
  // replace them rather than fail.
  return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}
