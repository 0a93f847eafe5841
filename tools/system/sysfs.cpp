/*
 * Reads small files under a given sysfs root to report the power source, the distinct frequency
 * governors and a total of the thermal throttle counters. sys_entries lists a folder sorted,
 * processor_folder keeps only "cpuN" names, and processor_folders builds their full paths, which
 * governors_in and throttle_count_in both walk; a file that can't be read counts as empty.
 */
#include "tools/system/sysfs.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// The first line of a small file, without its newline; "" when it cannot be read.
std::string sys_line(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  if (!file || !std::getline(file, line)) return "";
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// The names in a folder but "." and "..", sorted; empty when it cannot be read.
std::vector<std::string> sys_entries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  // Sorting makes the processor order, and so the results, independent of readdir's order.
  std::sort(names.begin(), names.end());
  return names;
}

// "cpu0", "cpu17": a processor's folder, not "cpufreq" or "cpuidle".
bool processor_folder(const std::string& name) {
  // The length check rejects plain "cpu", and the digits-only tail rejects "cpufreq" and
  // "cpuidle".
  return name.size() > 3 && name.compare(0, 3, "cpu") == 0 &&
         std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> processor_folders(const std::string& sys_root) {
  std::vector<std::string> folders;
  const std::string base = sys_root + "/devices/system/cpu/";
  for (const std::string& name : sys_entries(base))
    if (processor_folder(name)) folders.push_back(base + name);
  return folders;
}

}  // namespace

std::string power_source_in(const std::string& sys_root) {
  const std::string base = sys_root + "/class/power_supply/";
  bool mains_online = false, own_battery = false;
  for (const std::string& name : sys_entries(base)) {
    const std::string folder = base + name + "/";
    // Supplies scoped "Device" power a peripheral, not the system, so their batteries and chargers
    // are ignored.
    if (sys_line(folder + "scope") == "Device") continue;
    const std::string type = sys_line(folder + "type");
    // USB types are matched by prefix, so any type name starting with "USB" counts as mains.
    if (type == "Mains" || type.rfind("USB", 0) == 0) {
      if (sys_line(folder + "online") == "1") mains_online = true;
    } else if (type == "Battery" && sys_line(folder + "present") != "0") {
      own_battery = true;
    }
  }
  // An online mains supply wins over a battery; with neither, the source is "".
  if (mains_online) return "ac";
  return own_battery ? "battery" : "";
}

std::vector<std::string> governors_in(const std::string& sys_root) {
  std::vector<std::string> governors;
  for (const std::string& folder : processor_folders(sys_root)) {
    const std::string governor = sys_line(folder + "/cpufreq/scaling_governor");
    if (!governor.empty() && std::find(governors.begin(), governors.end(), governor) == governors.end())
      governors.push_back(governor);
  }
  // Duplicates are dropped and the list sorted, so {"schedutil","performance","schedutil"} becomes
  // "performance,schedutil" once joined.
  std::sort(governors.begin(), governors.end());
  return governors;
}

std::string governor_text(const std::vector<std::string>& governors) {
  std::string text;
  for (const std::string& g : governors) text += (text.empty() ? "" : ",") + g;
  return text;
}

int64_t throttle_count_in(const std::string& sys_root) {
  int64_t total = 0;
  bool any = false;
  for (const std::string& folder : processor_folders(sys_root)) {
    for (const char* counter : {"core_throttle_count", "package_throttle_count"}) {
      const std::string text = sys_line(folder + "/thermal_throttle/" + counter);
      char* end = nullptr;
      const long long value = std::strtoll(text.c_str(), &end, 10);
      // An empty text needs its own check, because strtoll leaves end at the start, which is
      // already '\0'.
      if (text.empty() || *end != '\0' || value < 0) continue;
      // Package counters are read in every processor folder, so cpu0 (core 3, package 5) plus cpu1
      // (core 0, package 5) gives 13.
      total += value;
      any = true;
    }
  }
  // -1 means no counter could be read, which keeps it distinct from a real count of zero.
  return any ? total : -1;
}
