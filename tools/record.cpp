/*
 * Gathers facts about the machine and a run's surroundings and writes them into a JSON record.
 * read_record_details fills the time, host, program, memory and processor clock from the system
 * clock, gethostname, /proc and cpufreq files, and leaves screen, load, noise and warnings as they
 * start. add_record_details then copies every part of a RecordDetails into the document, writing
 * unknown values (negative numbers, empty strings, parts not known) as null.
 */
#include "tools/record.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "runtime/services/clock.h"
#include "tools/driver.h"

namespace {


// Keeps the governor's name without the newline that ends a sysfs file; with no newline the whole
// text is returned.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// The value after "key" and its colon on the first line that starts with it; "" when none does.
std::string value_of(std::string_view text, std::string_view key) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    // Moves past the newline; after the last line this passes the text's end and stops the loop.
    start = end + 1;
    if (line.substr(0, key.size()) != key) continue;
    std::string_view rest = line.substr(key.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    // Spaces or tabs may stand before the colon, as in "cpu MHz\t\t: 2400.000"; a line that only
    // begins with the key, such as "MemTotalX: 5", fails here and the search goes on.
    if (rest.empty() || rest.front() != ':') continue;
    rest.remove_prefix(1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    // Trailing text is kept, so "24683572 kB" comes back whole and the caller's strto* stops at
    // the space.
    return std::string(rest);
  }
  return "";
}

// A negative number marks an unknown value and becomes null; zero stays a number.
nlohmann::json or_null(double value) { return value >= 0 ? nlohmann::json(value) : nlohmann::json(nullptr); }
nlohmann::json or_null(const std::string& text) {
  return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
}

}  // namespace

std::string iso_time_utc(std::time_t when) {
  std::tm parts{};
  gmtime_r(&when, &parts);
  char text[32];
  // The formatted time takes 20 characters plus its terminator, well inside the 32-byte buffer.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

int64_t memory_bytes_from(std::string_view meminfo) {
  const std::string value = value_of(meminfo, "MemTotal");  // "24683572 kB"
  char* end = nullptr;
  const long long kib = std::strtoll(value.c_str(), &end, 10);
  // Gives -1 when no digits were read or the total is not positive; "24683572 kB" gives 24683572 *
  // 1024 = 25275977728 bytes.
  if (end == value.c_str() || kib <= 0) return -1;
  return static_cast<int64_t>(kib) * 1024;
}

double cpu_mhz_from(std::string_view cpuinfo) {
  const std::string value = value_of(cpuinfo, "cpu MHz");
  char* end = nullptr;
  const double mhz = std::strtod(value.c_str(), &end);
  return end == value.c_str() || mhz <= 0 ? -1 : mhz;
}

RecordDetails read_record_details(const std::vector<std::string>& program) {
  RecordDetails details;
  details.time_utc = iso_time_utc(std::time(nullptr));
  char host[HOST_NAME_MAX + 1] = {};
  // The buffer is zeroed and one byte shorter is passed, so a final terminator survives
  // truncation; on failure host stays empty and is written as null.
  if (gethostname(host, sizeof host - 1) == 0) details.host = host;
  details.program = program;
  details.memory_bytes = memory_bytes_from(read_whole_file("/proc/meminfo"));
  // cpufreq tells the clock it sets (in kHz) where the kernel scales it; else the processor's own
  // report, which virtual machines often fix at the nominal clock.
  const std::string cpufreq = "/sys/devices/system/cpu/cpu0/cpufreq/";
  const long khz = std::atol(first_line(read_whole_file(cpufreq + "scaling_cur_freq")).c_str());
  // atol gives 0 for empty or non-numeric text, which chooses the /proc/cpuinfo fallback; 2400000
  // kHz gives 2400.0 MHz.
  details.cpu_mhz = khz > 0 ? khz / 1000.0 : cpu_mhz_from(read_whole_file("/proc/cpuinfo"));
  details.cpu_governor = first_line(read_whole_file(cpufreq + "scaling_governor"));
  return details;
}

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
  // Both screen and window_manager become null together when the screen is not known.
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
  // Noise goes only into runs already in the document, index by index; extra noise entries or
  // extra runs are left as they are.
  if (d["runs"].is_array()) {
    for (size_t i = 0; i < details.noise.size() && i < d["runs"].size(); ++i) {
      const RunNoise& n = details.noise[i];
      json& run = d["runs"][i];
      run["wall_seconds"] = n.wall_seconds;
      run["program_cpu_seconds"] = n.program_cpu_seconds;
      run["driver_cpu_seconds"] = n.driver_cpu_seconds;
      // The others' figures are null when not known, while the wall and CPU seconds are always
      // written.
      run["others_cpu_seconds"] = n.known ? json(n.others_cpu_seconds) : json(nullptr);
      run["others_share_of_a_core"] = n.known ? json(n.others_share) : json(nullptr);
      run["other_programs"] = n.other_programs;
    }
  }
  d["warnings"] = details.warnings;
}
