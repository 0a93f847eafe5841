#include "tools/system/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

bool parse_process_stat(std::string_view stat, ProcessTimes* process) {
  const size_t open = stat.find('('), close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
  ProcessTimes parsed;
  const std::string pid_text(stat.substr(0, open));
  char* end = nullptr;
  parsed.pid = static_cast<pid_t>(std::strtol(pid_text.c_str(), &end, 10));
  if (end == pid_text.c_str() || parsed.pid <= 0) return false;
  parsed.name = std::string(stat.substr(open + 1, close - open - 1));
  // After the name: state (3), ppid (4), ..., utime (14), stime (15), ..., starttime (22).
  std::istringstream fields{std::string(stat.substr(close + 1))};
  std::string field;
  uint64_t utime = 0, stime = 0;
  for (int number = 3; number <= 22; ++number) {
    if (!(fields >> field)) return false;
    char* field_end = nullptr;
    const unsigned long long value = std::strtoull(field.c_str(), &field_end, 10);
    const bool numeric = field_end != field.c_str() && *field_end == '\0';
    if (number == 4) {
      if (!numeric) return false;
      parsed.parent = static_cast<pid_t>(value);
    } else if (number == 14 || number == 15 || number == 22) {
      if (!numeric) return false;
      if (number == 14) utime = value;
      if (number == 15) stime = value;
      if (number == 22) parsed.start_ticks = value;
    }
  }
  parsed.cpu_ticks = utime + stime;
  *process = parsed;
  return true;
}

std::vector<ProcessTimes> program_processes_in(const std::string& proc_root) {
  std::vector<ProcessTimes> found;
  DIR* proc = opendir(proc_root.c_str());
  if (proc == nullptr) return found;
  while (const dirent* entry = readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    // Read with plain calls into a buffer: the driver's watcher reads every process's file several
    // times a second during a run, and its own processor time is noise for the run.
    const int fd = open((proc_root + "/" + name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // a process that ended since the folder was listed: not an error
    char buffer[1024];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    close(fd);
    if (got <= 0) continue;
    const std::string_view text(buffer, static_cast<size_t>(got));
    // The name first, from "PID (name": only the program's processes are parsed whole.
    const size_t open_paren = text.find('(');
    if (open_paren == std::string_view::npos || text.substr(open_paren + 1, 8) != "quorvane") continue;
    ProcessTimes process;
    if (parse_process_stat(text, &process)) found.push_back(process);
  }
  closedir(proc);
  std::sort(found.begin(), found.end(),
            [](const ProcessTimes& a, const ProcessTimes& b) { return a.pid < b.pid; });
  return found;
}

uint64_t boot_ticks_now() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  const long ticks = sysconf(_SC_CLK_TCK);
  return static_cast<uint64_t>(now.tv_sec) * static_cast<uint64_t>(ticks) +
         static_cast<uint64_t>(now.tv_nsec) * static_cast<uint64_t>(ticks) / 1000000000ULL;
}
