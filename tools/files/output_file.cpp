#include "tools/files/output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

// ================================================================================================
// Paths
// ================================================================================================

namespace {

std::string error_text(const std::string& what, const std::string& path, int code) {
  return "cannot " + what + " '" + path + "': " + std::strerror(code);
}

// The path made absolute against the working folder, with "." and ".." and doubled slashes
// removed by their text alone.
std::string absolute_clean(const std::string& path) {
  std::string full = path;
  if (full.empty() || full[0] != '/') {
    char cwd[PATH_MAX];
    full = std::string(getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".") + "/" + full;
  }
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= full.size()) {
    size_t end = full.find('/', start);
    if (end == std::string::npos) end = full.size();
    const std::string part = full.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string clean;
  for (const std::string& part : parts) clean += "/" + part;
  return clean.empty() ? "/" : clean;
}

std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The folder with its links resolved, then the name; the cleaned text when the folder is missing.
std::string resolved(const std::string& path) {
  const std::string clean = absolute_clean(path);
  char real[PATH_MAX];
  if (realpath(folder_of(clean).c_str(), real) == nullptr) return clean;
  return std::string(real) + "/" + base_of(clean);
}

// Where a file for `path` really goes: a link to a file is followed so that the link stays.
std::string rename_target(const std::string& path) {
  struct stat s;
  if (lstat(path.c_str(), &s) == 0 && S_ISLNK(s.st_mode)) {
    char real[PATH_MAX];
    if (realpath(path.c_str(), real) != nullptr) return real;
  }
  return path;
}

mode_t new_file_mode() {
  const mode_t mask = umask(022);
  umask(mask);
  return 0666 & ~mask;
}

// Makes an empty temporary file beside `target`; -1 with errno set when the folder refuses.
int make_temporary(const std::string& target, std::string* name) {
  std::string pattern = folder_of(target) + "/." + base_of(target) + ".XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  const int fd = mkstemp(buffer.data());
  if (fd >= 0) *name = buffer.data();
  return fd;
}

bool write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(wrote);
  }
  return true;
}

}  // namespace

bool same_output_path(const std::string& a, const std::string& b) {
  if (a == "-" || b == "-") return a == b;
  if (absolute_clean(a) == absolute_clean(b) || resolved(a) == resolved(b)) return true;
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

bool check_output_path(const std::string& path, std::string* error) {
  if (path == "-") return true;
  const std::string target = rename_target(path);
  struct stat s;
  if (stat(target.c_str(), &s) == 0) {
    if (S_ISDIR(s.st_mode)) {
      *error = error_text("write", path, EISDIR);
      return false;
    }
    if (access(target.c_str(), W_OK) != 0) {
      *error = error_text("write", path, errno);
      return false;
    }
    if (!S_ISREG(s.st_mode)) return true;  // a device or a pipe is written in place
  }
  std::string temporary;
  const int fd = make_temporary(target, &temporary);
  if (fd < 0) {
    *error = error_text("write", path, errno);
    return false;
  }
  close(fd);
  unlink(temporary.c_str());
  return true;
}

// ================================================================================================
// Writing
// ================================================================================================

bool stage_output(const std::string& path, const std::string& bytes, StagedOutput* staged,
                  std::string* error) {
  *staged = StagedOutput{path, "", ""};
  if (path == "-") {
    if (!write_all(STDOUT_FILENO, bytes)) {
      *error = error_text("write", "-", errno) + " (standard output)";
      return false;
    }
    return true;
  }
  const std::string target = rename_target(path);
  struct stat s;
  const bool exists = stat(target.c_str(), &s) == 0;
  if (exists && S_ISDIR(s.st_mode)) {
    *error = error_text("write", path, EISDIR);
    return false;
  }
  if (exists && !S_ISREG(s.st_mode)) {
    const int fd = open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || !write_all(fd, bytes)) {
      *error = error_text("write", path, errno);
      if (fd >= 0) close(fd);
      return false;
    }
    if (close(fd) != 0) {
      *error = error_text("write", path, errno);
      return false;
    }
    return true;
  }

  std::string temporary;
  const int fd = make_temporary(target, &temporary);
  if (fd < 0) {
    *error = error_text("write", path, errno);
    return false;
  }
  cleanup_add_file(temporary);
  // A full disk may show only at the sync or the close; each is checked.
  const bool ok = fchmod(fd, exists ? (s.st_mode & 07777) : new_file_mode()) == 0 &&
                  write_all(fd, bytes) && fsync(fd) == 0;
  const int code = errno;
  const bool closed = close(fd) == 0;
  if (!ok || !closed) {
    *error = error_text("write", path, ok ? errno : code);
    unlink(temporary.c_str());
    cleanup_remove_file(temporary);
    return false;
  }
  staged->target = target;
  staged->temporary = temporary;
  return true;
}

bool commit_output(StagedOutput* staged, std::string* error) {
  if (staged->temporary.empty()) return true;
  if (rename(staged->temporary.c_str(), staged->target.c_str()) != 0) {
    *error = error_text("write", staged->path, errno);
    discard_output(staged);
    return false;
  }
  cleanup_remove_file(staged->temporary);
  staged->temporary.clear();
  return true;
}

void discard_output(StagedOutput* staged) {
  if (staged->temporary.empty()) return;
  unlink(staged->temporary.c_str());
  cleanup_remove_file(staged->temporary);
  staged->temporary.clear();
}

bool write_outputs(const std::vector<OutputBytes>& outputs, std::string* error) {
  std::vector<StagedOutput> staged(outputs.size());
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (!stage_output(outputs[i].path, outputs[i].bytes, &staged[i], error)) {
      for (size_t j = 0; j < i; ++j) discard_output(&staged[j]);
      return false;
    }
  }
  bool ok = true;
  for (StagedOutput& s : staged) {
    if (ok) {
      ok = commit_output(&s, error);
    } else {
      discard_output(&s);
    }
  }
  return ok;
}

bool write_text_file(const std::string& path, const std::string& text, std::string* error) {
  return write_outputs({{path, text}}, error);
}

// ================================================================================================
// Interruptions
// ================================================================================================
//
// The registry is plain memory a signal handler can read: fixed buffers, a flag per slot, and the
// handled signals blocked while the main flow changes them.

namespace {

constexpr int CleanupSlots = 8;
constexpr size_t CleanupPathMax = 4096;
char CleanupFiles[CleanupSlots][CleanupPathMax];
volatile sig_atomic_t CleanupUsed[CleanupSlots];
volatile sig_atomic_t CleanupChild = -1;
char CleanupDuring[128];
const char* CleanupName = "";
bool CleanupTerminal = false;

constexpr int HandledSignals[] = {SIGINT, SIGTERM, SIGHUP};

class BlockedSignals {
 public:
  BlockedSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : HandledSignals) sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, &old_);
  }
  ~BlockedSignals() { sigprocmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

void remove_everything() {
  const pid_t child = CleanupChild;
  if (child > 0) kill(child, SIGKILL);
  for (int i = 0; i < CleanupSlots; ++i)
    if (CleanupUsed[i]) unlink(CleanupFiles[i]);
}

void put(const char* text) {
  const ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
}

void on_signal(int signal_number) {
  remove_everything();
  if (CleanupTerminal) put("\r\033[K");
  put(CleanupName);
  put(": interrupted (");
  put(signal_number == SIGINT ? "SIGINT" : signal_number == SIGTERM ? "SIGTERM" : "SIGHUP");
  put(")");
  put(CleanupDuring);
  put("; no file was written\n");
  // Ended by the same signal, so that the caller sees what happened.
  struct sigaction plain{};
  plain.sa_handler = SIG_DFL;
  sigaction(signal_number, &plain, nullptr);
  raise(signal_number);
}

void on_broken_pipe(int) {}

}  // namespace

void cleanup_add_file(const std::string& path) {
  if (path.size() >= CleanupPathMax) return;
  BlockedSignals blocked;
  for (int i = 0; i < CleanupSlots; ++i) {
    if (CleanupUsed[i]) continue;
    std::memcpy(CleanupFiles[i], path.c_str(), path.size() + 1);
    CleanupUsed[i] = 1;
    return;
  }
}

void cleanup_remove_file(const std::string& path) {
  BlockedSignals blocked;
  for (int i = 0; i < CleanupSlots; ++i)
    if (CleanupUsed[i] && path == CleanupFiles[i]) CleanupUsed[i] = 0;
}

void cleanup_set_child(pid_t pid) { CleanupChild = pid; }

void cleanup_set_during(const std::string& text) {
  BlockedSignals blocked;
  const size_t length = std::min(text.size(), sizeof CleanupDuring - 1);
  std::memcpy(CleanupDuring, text.data(), length);
  CleanupDuring[length] = '\0';
}

void install_interrupt_handlers(const char* name) {
  CleanupName = name;
  CleanupTerminal = isatty(STDERR_FILENO) != 0;
  struct sigaction action{};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int s : HandledSignals) sigaddset(&action.sa_mask, s);
  for (int s : HandledSignals) sigaction(s, &action, nullptr);
  // Caught rather than ignored: an ignored signal stays ignored in the programs the tool starts,
  // a caught one is back to its default there.
  struct sigaction pipe_action{};
  pipe_action.sa_handler = on_broken_pipe;
  sigemptyset(&pipe_action.sa_mask);
  sigaction(SIGPIPE, &pipe_action, nullptr);
}

void cleanup_now() {
  BlockedSignals blocked;
  remove_everything();
  for (int i = 0; i < CleanupSlots; ++i) CleanupUsed[i] = 0;
  CleanupChild = -1;
}
