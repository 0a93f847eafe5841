#include "tools/system/machine.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tools/files/input_file.h"
#include "tools/system/key_values.h"

namespace {

// A command's standard output, without the last newline; "" when it cannot run or fails.
std::string command_output(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string text;
  char buffer[512];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, got);
  if (pclose(pipe) != 0) return "";
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

std::string cpu_model_from(std::string_view cpuinfo) {
  std::string model;
  for_each_entry(cpuinfo, [&](std::string_view key, std::string_view value) {
    if (key != "model name") return false;
    model = value;
    return true;
  });
  return model;
}

int64_t memory_bytes_from(std::string_view meminfo) {
  const std::string value = value_of(meminfo, "MemTotal");  // "24683572 kB"
  char* end = nullptr;
  const long long kib = std::strtoll(value.c_str(), &end, 10);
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
  machine.cores = static_cast<int32_t>(sysconf(_SC_NPROCESSORS_ONLN));
  utsname name{};
  if (uname(&name) == 0) {
    machine.kernel = std::string(name.sysname) + " " + name.release + " " + name.version + " " +
                     name.machine;
  }
  machine.compiler = QV_COMPILER;
  machine.build_type = QV_BUILD_TYPE;
  machine.build_flags = QV_BUILD_FLAGS;
  const std::string git = "git -C '" + std::string(QV_SOURCE_DIR) + "' ";
  machine.commit = command_output(git + "rev-parse HEAD 2>/dev/null");
  if (!machine.commit.empty()) {
    machine.commit_dirty =
        !command_output(git + "status --porcelain --untracked-files=no 2>/dev/null").empty();
  }
  return machine;
}
