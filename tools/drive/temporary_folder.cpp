#include "tools/drive/temporary_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// A whole number of decimal digits, without sign or blanks; false for anything else.
bool parse_count(const std::string& text, long long* value) {
  if (text.empty() || text.size() > 18) return false;
  long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *value = v;
  return true;
}

// Removes every entry of a folder that is not a folder itself, then the folder; false when the
// folder stays.
bool remove_folder(int parent, const char* name) {
  const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* folder = fdopendir(fd);
  if (folder == nullptr) {
    close(fd);
    return false;
  }
  while (const dirent* entry = readdir(folder)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    unlinkat(fd, entry->d_name, 0);  // fails, and so keeps, a folder
  }
  closedir(folder);
  return unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

}  // namespace

long long process_start_ticks(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream text;
  text << file.rdbuf();
  const std::string stat = text.str();
  // The command's name may hold spaces and parentheses: the fields start after its last ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // Field 3 (the state) is the first after the name; the start time is field 22.
  for (int i = 3; i <= 22; ++i)
    if (!(fields >> field)) return -1;
  long long ticks = 0;
  return parse_count(field, &ticks) ? ticks : -1;
}

std::string make_driver_folder(const std::string& parent, std::string* error) {
  const std::string path = parent + "/" + DriverFolderPrefix + std::to_string(getpid()) + "." +
                           std::to_string(process_start_ticks(getpid()));
  if (mkdir(path.c_str(), 0700) != 0) {
    *error = "cannot make the temporary folder '" + path + "': " + std::strerror(errno);
    return "";
  }
  return path;
}

int sweep_driver_folders(const std::string& parent) {
  const int fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  DIR* folder = fdopendir(fd);
  if (folder == nullptr) {
    close(fd);
    return 0;
  }
  int removed = 0;
  const std::string prefix = DriverFolderPrefix;
  while (const dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    if (name.rfind(prefix, 0) != 0) continue;
    const std::string rest = name.substr(prefix.size());
    const size_t dot = rest.find('.');
    long long pid = 0, start = 0;
    if (dot == std::string::npos || !parse_count(rest.substr(0, dot), &pid) ||
        !parse_count(rest.substr(dot + 1), &start))
      continue;
    struct stat s;
    if (fstatat(fd, name.c_str(), &s, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(s.st_mode) ||
        s.st_uid != geteuid())
      continue;
    if (pid > 0 && pid <= 0x7FFFFFFF && process_start_ticks(static_cast<pid_t>(pid)) == start) continue;
    if (remove_folder(fd, name.c_str())) ++removed;
  }
  closedir(folder);
  return removed;
}

std::string temporary_parent() {
  const char* folder = std::getenv("TMPDIR");
  return folder != nullptr && folder[0] != '\0' ? folder : "/tmp";
}
