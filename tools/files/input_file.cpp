#include "tools/files/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

std::string read_whole_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

namespace {

// Why a file that is not a regular one is refused.
std::string not_a_file(mode_t mode) {
  if (S_ISDIR(mode)) return std::strerror(EISDIR);
  if (S_ISFIFO(mode)) return "a FIFO, not a file";
  if (S_ISCHR(mode)) return "a character device, not a file";
  if (S_ISBLK(mode)) return "a block device, not a file";
  if (S_ISSOCK(mode)) return "a socket, not a file";
  return "not a regular file";
}

std::string size_text(size_t bytes) {
  if (bytes >= (size_t{1} << 30) && bytes % (size_t{1} << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
  if (bytes >= (size_t{1} << 20) && bytes % (size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

bool read_input_file(const std::string& path, size_t limit, std::string* text, std::string* error) {
  const auto refuse = [&](const std::string& why) {
    *error = "cannot read '" + path + "': " + why;
    return false;
  };
  // Looked at before it is opened: opening a device may already do something.
  struct stat s;
  if (stat(path.c_str(), &s) != 0) return refuse(std::strerror(errno));
  if (!S_ISREG(s.st_mode)) return refuse(not_a_file(s.st_mode));
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return refuse(std::strerror(errno));
  // And again once open, in case the name changed in between.
  if (fstat(fd, &s) != 0 || !S_ISREG(s.st_mode)) {
    close(fd);
    return refuse(not_a_file(s.st_mode));
  }
  const auto too_large = [&] {
    close(fd);
    text->clear();
    return refuse("larger than " + size_text(limit) + ", more than any record holds");
  };
  if (static_cast<unsigned long long>(s.st_size) > limit) return too_large();
  text->clear();
  text->reserve(static_cast<size_t>(s.st_size));
  // Bounded whatever the size said: a file may grow while it is read, and /proc's say 0.
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int code = errno;
      close(fd);
      text->clear();
      return refuse(std::strerror(code));
    }
    if (got == 0) break;
    if (text->size() + static_cast<size_t>(got) > limit) return too_large();
    text->append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return true;
}
