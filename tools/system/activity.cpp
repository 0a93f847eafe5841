/*
 * Reads the machine's total processor ticks and its load averages from /proc, each through a
 * parser over given text that a reader feeds with the file, and scans /proc's numbered folders for
 * other processes whose command name starts with "quorvane".
 */
#include "tools/system/activity.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "tools/files/input_file.h"

CpuTimes parse_proc_stat(std::string_view text) {
  // "cpu  user nice system idle iowait irq softirq steal guest guest_nice"; guest time is already
  // counted in user.
  CpuTimes times;
  // Only the aggregate line, which /proc/stat puts first, is read; the per-processor "cpu0" lines
  // don't match because of the space.
  if (text.substr(0, 4) != "cpu ") return times;
  // Without a newline, find gives npos and the substring runs to the end of the text.
  std::istringstream fields{std::string(text.substr(4, text.find('\n') - 4))};
  uint64_t value[8] = {};
  int count = 0;
  while (count < 8 && fields >> value[count]) ++count;
  // The zero-initialised array lets a short line count its missing fields as zero, but fewer than
  // four fields leaves the times unknown.
  if (count < 4) return times;
  times.known = true;
  // Fields 3 (idle) and 4 (iowait) are left out: "cpu 10 2 3 100 5 1 1 0" gives 10+2+3+1+1+0 = 17.
  times.busy_ticks = value[0] + value[1] + value[2] + value[5] + value[6] + value[7];
  return times;
}

CpuTimes read_cpu_times() { return parse_proc_stat(read_whole_file("/proc/stat")); }

LoadAverage parse_loadavg(std::string_view text) {
  LoadAverage load;
  const std::string copy(text);
  load.known = std::sscanf(copy.c_str(), "%lf %lf %lf", &load.one, &load.five, &load.fifteen) == 3;
  return load;
}

LoadAverage read_loadavg() { return parse_loadavg(read_whole_file("/proc/loadavg")); }

std::vector<pid_t> other_programs(pid_t except) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Skips non-numeric entries such as "self" and the excepted process itself.
    if (end == entry->d_name || *end != '\0' || pid == except) continue;
    // "PID (comm) state ppid ...": the name may hold spaces and parentheses, so the last ')' ends it.
    const std::string stat = read_whole_file("/proc/" + std::string(entry->d_name) + "/stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    if (stat.compare(open + 1, 8, "quorvane") != 0) continue;
    long parent = 0;
    // If the parent can't be read, the process is kept.
    if (std::sscanf(stat.c_str() + close + 1, " %*c %ld", &parent) == 1 && parent == except) continue;
    found.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  std::sort(found.begin(), found.end());
  return found;
}
