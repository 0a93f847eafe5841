/*
 * Parses the processor model, clock and memory size from /proc text through value_of, and fills
 * the machine description from /proc/cpuinfo, sysconf and uname; each reader keeps the unknown
 * value when its source is missing or cannot be parsed.
 */
#include "tools/system/machine.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "tools/files/input_file.h"
#include "tools/system/key_values.h"
#include "tools/system/sysfs.h"

namespace {

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Only the first processor's cpufreq folder is read for the clock.
const std::string CpuFreq = "/sys/devices/system/cpu/cpu0/cpufreq/";

}  // namespace

std::string cpu_model_from(std::string_view cpuinfo) { return value_of(cpuinfo, "model name"); }

int64_t memory_bytes_from(std::string_view meminfo) {
  const std::string value = value_of(meminfo, "MemTotal");  // "24683572 kB"
  char* end = nullptr;
  const long long kib = std::strtoll(value.c_str(), &end, 10);
  // strtoll stops at " kB", so "24683572 kB" gives 24683572 KiB, which is 25275977728 bytes; no
  // digits or a non-positive value gives -1.
  if (end == value.c_str() || kib <= 0) return -1;
  return static_cast<int64_t>(kib) * 1024;
}

double cpu_mhz_from(std::string_view cpuinfo) {
  const std::string value = value_of(cpuinfo, "cpu MHz");
  char* end = nullptr;
  const double mhz = std::strtod(value.c_str(), &end);
  return end == value.c_str() || mhz <= 0 ? -1 : mhz;
}

MachineInfo read_machine_info() {
  MachineInfo machine;
  machine.cpu_model = cpu_model_from(read_whole_file("/proc/cpuinfo"));
  // sysconf's -1 on failure is kept as it is.
  machine.cores = static_cast<int32_t>(sysconf(_SC_NPROCESSORS_ONLN));
  utsname name{};
  // When uname fails, kernel stays empty.
  if (uname(&name) == 0) {
    machine.kernel = std::string(name.sysname) + " " + name.release + " " + name.version + " " +
                     name.machine;
  }
  return machine;
}

std::string read_host_name() {
  char host[HOST_NAME_MAX + 1] = {};
  // Passing one byte less than the buffer keeps its zeroed last byte as a terminator even if the
  // name is cut short.
  return gethostname(host, sizeof host - 1) == 0 ? host : "";
}

int64_t read_memory_bytes() { return memory_bytes_from(read_whole_file("/proc/meminfo")); }

double read_cpu_mhz() {
  // cpufreq tells the clock it sets (in kHz) where the kernel scales it; else the processor's own
  // report, which virtual machines often fix at the nominal clock.
  const long khz = std::atol(first_line(read_whole_file(CpuFreq + "scaling_cur_freq")).c_str());
  // atol of an empty or missing file gives 0, which falls back to /proc/cpuinfo; otherwise 2400000
  // kHz becomes 2400.0 MHz.
  return khz > 0 ? khz / 1000.0 : cpu_mhz_from(read_whole_file("/proc/cpuinfo"));
}

std::string read_cpu_governor() { return governor_text(governors_in(SysRoot)); }
