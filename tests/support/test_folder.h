// A folder of a test's own under /tmp: made fresh, listed, and removed whole (links as links,
// deepest first). Header-only.
#pragma once

#include <dirent.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

// A new empty folder /tmp/PREFIX.XXXXXX; "" when none could be made.
inline std::string make_test_folder(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + ".XXXXXX";
  return mkdtemp(pattern.data()) != nullptr ? pattern : "";
}

// Everything under the folder, and the folder itself.
inline void remove_test_folder(const std::string& folder) {
  if (folder.empty()) return;
  nftw(folder.c_str(), [](const char* path, const struct stat*, int type, FTW*) {
    return type == FTW_DP ? rmdir(path) : unlink(path);
  }, 16, FTW_DEPTH | FTW_PHYS);
}

// What a folder holds, hidden files included.
inline std::set<std::string> folder_entries(const std::string& folder) {
  std::set<std::string> found;
  if (DIR* d = opendir(folder.c_str())) {
    while (const dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") found.insert(e->d_name);
    closedir(d);
  }
  return found;
}
