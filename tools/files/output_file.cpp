/*
 * Decides where each output path leads by opening its folder and examining the last name by hand,
 * following links one at a time. It then writes the bytes. A regular file goes to a temporary file
 * beside the target, which is synced and renamed into place, while a standard stream, FIFO or
 * device keeps the bytes until the commit writes them directly. locate is the shared step behind
 * find_output_place, check_output_path and stage_output, and a staged output ends in commit_output
 * or discard_output. The clean-up part keeps fixed-size slots of paths and one child id that the
 * signal handler removes or kills; the main flow changes them only while the handled signals are
 * blocked.
 */
#include "tools/files/output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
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

// The one-line message shape: for ("write", "out.json", EISDIR) it gives "cannot write 'out.json':
// " followed by the system's text for EISDIR.
std::string error_text(const std::string& what, const std::string& path, int code) {
  return "cannot " + what + " '" + path + "': " + std::strerror(code);
}

// The path made absolute against the working folder, with "." and ".." and doubled slashes
// removed by their text alone.
std::string absolute_clean(const std::string& path) {
  std::string full = path;
  // A relative path, or an empty one, is put under the working folder before it is cleaned.
  if (full.empty() || full[0] != '/') {
    char cwd[PATH_MAX];
    full = std::string(getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".") + "/" + full;
  }
  std::vector<std::string> parts;
  size_t start = 0;
  // The bound is <= so that the text after the last slash is taken too. For example, "/a/./b/../c"
  // keeps a, drops ".", keeps b, pops b on "..", keeps c, and gives "/a/c"; a ".." at the root is
  // dropped, so "/../x" gives "/x".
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
  // When every component was removed, the root is what is left.
  return clean.empty() ? "/" : clean;
}

// "file" gives ".", "/file" gives "/", and "a/b" gives "a".
std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A path ending in a slash gives "", which locate refuses as a folder.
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

// The path of an open folder, as the system resolved it.
std::string path_of_descriptor(int fd) {
  // The kernel's link for an open descriptor holds the path of what it opened. readlink does not
  // end the text with a NUL, so the returned length bounds it; a failure gives "".
  char link[64], target[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, target, sizeof target - 1);
  return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

bool all_digits(const std::string& text) {
  // Fewer than 10 digits, so std::stoi and std::stol below cannot overflow: the largest value,
  // 999999999, fits an int.
  return !text.empty() && text.size() < 10 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// For a folder of process descriptors (/proc/PID/fd, /proc/PID/task/TID/fd): whether it is this
// process's own. Not such a folder: false, with *is_descriptors false.
bool own_descriptor_folder(const std::string& folder, bool* is_descriptors) {
  *is_descriptors = false;
  // The text must start with "/proc/" and its last component must be "fd"; the substr then strips
  // those 6 and 3 characters, so "/proc/123/task/456/fd" gives "123/task/456".
  if (folder.rfind("/proc/", 0) != 0 || base_of(folder) != "fd") return false;
  const std::string inner = folder.substr(6, folder.size() - 6 - 3);  // PID or PID/task/TID
  const size_t slash = inner.find('/');
  const std::string pid = inner.substr(0, slash);
  if (!all_digits(pid)) return false;
  if (slash != std::string::npos) {
    const std::string rest = inner.substr(slash + 1);
    if (rest.rfind("task/", 0) != 0 || !all_digits(rest.substr(5))) return false;
  }
  *is_descriptors = true;
  // The folder text comes from the kernel, so /proc/self/fd arrives here as /proc/PID/fd with the
  // numeric id that is compared.
  return std::stol(pid) == static_cast<long>(getpid());
}

// Hop 0 is the given path, so at most 40 links are followed; a 41st ends the loop with ELOOP.
constexpr int MaxLinks = 40;

// Where `path` goes (see the header); on success *folder is the open folder of a file, FIFO or
// device, which the caller closes.
bool locate(const std::string& given, OutputPlace* place, int* folder, std::string* error) {
  *place = OutputPlace{};
  *folder = -1;
  // No folder is opened here, so *folder stays -1 for the caller.
  if (given == "-") {
    place->kind = OutputKind::stream;
    place->descriptor = STDOUT_FILENO;
    return true;
  }
  std::string path = given;
  bool through_link = false;
  // The folder that holds the first link met; at the end it tells whether the final target lies in
  // another folder.
  struct stat first_link_folder {};
  for (int hop = 0; hop <= MaxLinks; ++hop) {
    const std::string name = base_of(path);
    // A name that is empty, "." or ".." names a folder, refused before anything is opened.
    if (name.empty() || name == "." || name == "..") {
      *error = error_text("write", given, EISDIR);
      return false;
    }
    // Links among the folder's own components are resolved by the kernel here; only the last name
    // is examined by hand below.
    const int fd = open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      *error = error_text("write", given, errno);
      return false;
    }
    // All later checks, paths and messages use the folder as the kernel resolved it, not the given
    // text.
    const std::string real_folder = path_of_descriptor(fd);
    const auto fail = [&](const std::string& message) {
      close(fd);
      *error = message;
      return false;
    };
    bool descriptors = false;
    // For example, /dev/stdout is a link to /proc/self/fd/1; on the next hop the folder resolves
    // to /proc/PID/fd and the name is "1", so the output is descriptor 1. A closed descriptor
    // (F_GETFL fails) or a read-only one is reported as EBADF.
    if (own_descriptor_folder(real_folder, &descriptors) && all_digits(name)) {
      close(fd);
      place->kind = OutputKind::stream;
      place->descriptor = std::stoi(name);
      const int flags = fcntl(place->descriptor, F_GETFL);
      if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
        *error = error_text("write", given, EBADF);
        return false;
      }
      return true;
    }
    // A descriptor folder that is not this process's own is refused rather than opened.
    if (descriptors) return fail("cannot write '" + given + "': it names another process's descriptor");

    struct stat s {};
    // AT_SYMLINK_NOFOLLOW shows the name's own type, so a link is seen as a link. A missing name
    // becomes mode 0, which means a new file below.
    if (fstatat(fd, name.c_str(), &s, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return fail(error_text("write", given, errno));
      s.st_mode = 0;
    }
    if (S_ISLNK(s.st_mode)) {
      struct stat f {};
      fstat(fd, &f);
      // As the kernel's protected links do for reads, and for the same reason.
      if ((f.st_mode & (S_ISVTX | S_IWOTH)) != 0 && s.st_uid != geteuid()) {
        return fail("refusing to write '" + given + "': '" + real_folder + "/" + name +
                    "' is a link of another user (uid " + std::to_string(s.st_uid) +
                    ") in a folder that others can write to");
      }
      char target[PATH_MAX];
      const ssize_t length = readlinkat(fd, name.c_str(), target, sizeof target - 1);
      if (length <= 0) return fail(error_text("write", given, length < 0 ? errno : ENOENT));
      const std::string text(target, static_cast<size_t>(length));
      // Only the first link's folder is kept, so later hops are compared against where the user's
      // path started.
      if (!through_link) first_link_folder = f;
      through_link = true;
      close(fd);
      // A relative target is taken from the link's resolved folder, as the kernel would take it,
      // and the loop examines it again.
      path = text[0] == '/' ? text : real_folder + "/" + text;
      continue;
    }
    place->folder = real_folder;
    place->name = name;
    const std::string where = real_folder + "/" + name;
    // Mode 0 (absent) or a regular file both write as a file; exists is true only for the second.
    if (s.st_mode == 0 || S_ISREG(s.st_mode)) {
      place->kind = OutputKind::file;
      place->exists = s.st_mode != 0;
    } else if (S_ISFIFO(s.st_mode)) {
      place->kind = OutputKind::fifo;
    } else if (S_ISCHR(s.st_mode) || S_ISBLK(s.st_mode)) {
      place->kind = OutputKind::device;
    } else if (S_ISDIR(s.st_mode)) {
      return fail(error_text("write", given, EISDIR));
    } else {
      return fail("cannot write '" + given + "': '" + where + "' is a socket");
    }
    // A device reached through a link is always noted; a file or FIFO is noted only when its
    // folder (device and inode) differs from the first link's. For example, out.json linking to
    // ../shared/out.json is noted, while a link to other.json beside it is not.
    if (through_link) {
      struct stat f {};
      fstat(fd, &f);
      if (place->kind == OutputKind::device)
        place->note = "'" + given + "' is a link to the device '" + where + "'";
      else if (f.st_dev != first_link_folder.st_dev || f.st_ino != first_link_folder.st_ino)
        place->note = "'" + given + "' is a link to '" + where + "', in another folder";
    }
    *folder = fd;
    // The folder stays open and passes to the caller, who must close it.
    return true;
  }
  *error = error_text("write", given, ELOOP);
  return false;
}

mode_t new_file_mode() {
  // The umask can only be read by setting it, so it is set and put back at once; a umask of 022
  // gives 0644.
  const mode_t mask = umask(022);
  umask(mask);
  return 0666 & ~mask;
}

// Makes an empty temporary file beside `name` in the folder: -1 with errno set when the folder
// refuses. Never follows a link, never takes an existing name.
int make_temporary(int folder, const std::string& name, std::string* temporary) {
  // 62 letters, the size without the ending NUL; each random byte picks one by its value modulo
  // 62.
  static const char Letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Room for the suffix within the longest name a folder takes.
  const std::string base = "." + name.substr(0, std::min<size_t>(name.size(), 200)) + ".";
  // Only EEXIST leads to another name; any other failure returns at once with openat's errno.
  // After 100 taken names the result is EEXIST.
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[8];
    // When getrandom does not fill all 8 bytes, they are derived from clock() and the attempt
    // number instead. O_EXCL still refuses a name that is already taken.
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      const auto now = static_cast<unsigned long>(clock());
      for (size_t i = 0; i < sizeof random; ++i) random[i] = static_cast<unsigned char>((now >> i) + attempt * 7 + i);
    }
    // For "out.json" the candidate is ".out.json." followed by eight letters; 200 name characters
    // plus 10 stay within a folder's longest name.
    std::string candidate = base;
    for (unsigned char r : random) candidate += Letters[r % (sizeof Letters - 1)];
    // O_EXCL with O_NOFOLLOW never opens an existing name or a link put there. Mode 0600 holds
    // until stage_output sets the final mode.
    const int fd = openat(folder, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      *temporary = candidate;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

// write may take only part of the bytes, so the loop resumes at done; EINTR retries; an empty
// string writes nothing and succeeds.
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

void sleep_ms(long ms) {
  // nanosleep stores the time still left into t, so an interrupted sleep resumes for the remainder
  // only.
  timespec t{ms / 1000, (ms % 1000) * 1000000};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {}
}

// Opens a FIFO for writing once a program has it open for reading, waiting up to
// FifoReaderWaitMs for one; then blocking, as any pipe.
int open_fifo(int folder, const std::string& name, const std::string& path, std::string* error) {
  // Opening a FIFO for writing with O_NONBLOCK fails with ENXIO while no reader has it open.
  // Retrying every 20 ms up to 5000 ms makes at most 251 attempts.
  constexpr int StepMs = 20;
  int fd = -1;
  for (int waited = 0;; waited += StepMs) {
    fd = openat(folder, name.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || errno != ENXIO || waited >= FifoReaderWaitMs) break;
    sleep_ms(StepMs);
  }
  if (fd < 0) {
    *error = errno == ENXIO ? "cannot write '" + path + "': no program opened the FIFO for reading within " +
                                  std::to_string(FifoReaderWaitMs / 1000) + " s"
                            : error_text("write", path, errno);
    return -1;
  }
  // Non-blocking was only for the open; the writes then wait for the reader like any pipe.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

// Only the decision is wanted, so the folder locate opened is closed at once.
bool find_output_place(const std::string& path, OutputPlace* place, std::string* error) {
  int folder = -1;
  if (!locate(path, place, &folder, error)) return false;
  if (folder >= 0) close(folder);
  return true;
}

bool same_output_path(const std::string& a, const std::string& b) {
  OutputPlace pa, pb;
  std::string ignored;
  // A path that cannot be located counts as not a stream.
  const bool stream_a = find_output_place(a, &pa, &ignored) && pa.kind == OutputKind::stream;
  const bool stream_b = find_output_place(b, &pb, &ignored) && pb.kind == OutputKind::stream;
  // Streams match only by descriptor: "-" and /dev/stdout both give descriptor 1 and are the same,
  // while a stream and a file never are.
  if (stream_a || stream_b) return stream_a && stream_b && pa.descriptor == pb.descriptor;
  if (absolute_clean(a) == absolute_clean(b) || resolved(a) == resolved(b)) return true;
  struct stat sa, sb;
  // The inode check applies only when both paths exist now.
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

bool check_output_path(const std::string& path, std::string* error, std::string* note) {
  OutputPlace place;
  int folder = -1;
  if (!locate(path, &place, &folder, error)) return false;
  if (note != nullptr) *note = place.note;
  if (place.kind == OutputKind::stream) return true;
  bool ok = true;
  // An existing file, FIFO or device is checked with the effective ids (AT_EACCESS) without
  // opening it. A new file is checked by actually creating and removing a temporary one.
  if ((place.exists || place.kind != OutputKind::file) &&
      faccessat(folder, place.name.c_str(), W_OK, AT_EACCESS) != 0) {
    *error = error_text("write", path, errno);
    ok = false;
  } else if (place.kind == OutputKind::file) {
    std::string temporary;
    const int fd = make_temporary(folder, place.name, &temporary);
    if (fd < 0) {
      *error = error_text("write", path, errno);
      ok = false;
    } else {
      close(fd);
      unlinkat(folder, temporary.c_str(), 0);
    }
  }
  // A stream returned earlier without a folder; every other kind closes it here.
  close(folder);
  return ok;
}

// ================================================================================================
// Writing
// ================================================================================================

bool stage_output(const std::string& path, const std::string& bytes, StagedOutput* staged,
                  std::string* error) {
  *staged = StagedOutput{};
  staged->path = path;
  int folder = -1;
  if (!locate(path, &staged->place, &folder, error)) return false;
  // A stream, FIFO or device keeps its folder (-1 for a stream) and the bytes until commit_output.
  if (staged->place.kind != OutputKind::file) {
    // Written in place by the commit: there is nothing to rename over, and /dev/stdout must stay
    // what the shell made it.
    staged->folder = folder;
    staged->bytes = bytes;
    staged->pending = true;
    return true;
  }
  struct stat s {};
  // Stat taken again at staging time, so the mode and owner copied are those of the file as it is
  // now.
  const bool exists = fstatat(folder, staged->place.name.c_str(), &s, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(s.st_mode);
  std::string temporary;
  const int fd = make_temporary(folder, staged->place.name, &temporary);
  if (fd < 0) {
    *error = error_text("write", path, errno);
    close(folder);
    return false;
  }
  const std::string full = staged->place.folder + "/" + temporary;
  // Registered before any byte is written, so an interruption during the write removes the
  // temporary file.
  cleanup_add_file(full);
  // The file that is replaced keeps its owner where the system allows it (the tools may run as
  // root on a user's file) and its mode.
  if (exists && (s.st_uid != geteuid() || s.st_gid != getegid())) {
    // A failed fchown is ignored: the new file then keeps the effective user's ownership.
    const int ignored = fchown(fd, s.st_uid, s.st_gid);
    (void)ignored;
  }
  // A full disk may show only at the sync or the close; each is checked.
  const bool ok = fchmod(fd, exists ? (s.st_mode & 07777) : new_file_mode()) == 0 &&
                  write_all(fd, bytes) && fsync(fd) == 0;
  // Saved before close, which can change errno: a failed write, chmod or sync reports its own
  // reason, and otherwise close's reason is used.
  const int code = errno;
  const bool closed = close(fd) == 0;
  if (!ok || !closed) {
    *error = error_text("write", path, ok ? errno : code);
    unlinkat(folder, temporary.c_str(), 0);
    cleanup_remove_file(full);
    close(folder);
    return false;
  }
  staged->folder = folder;
  staged->temporary = temporary;
  staged->pending = true;
  return true;
}

bool commit_output(StagedOutput* staged, std::string* error) {
  // Cleared first, so a second commit or a later discard does nothing.
  if (!staged->pending) return true;
  staged->pending = false;
  const OutputPlace& place = staged->place;
  if (place.kind == OutputKind::file) {
    const std::string full = place.folder + "/" + staged->temporary;
    // Renamed within the one folder opened at staging, so the name is replaced in a single step
    // and a link put there meanwhile is replaced, not followed.
    const bool renamed = renameat(staged->folder, staged->temporary.c_str(), staged->folder, place.name.c_str()) == 0;
    const int code = errno;
    if (renamed) {
      fsync(staged->folder);  // the new name survives a crash too
    } else {
      unlinkat(staged->folder, staged->temporary.c_str(), 0);
      *error = error_text("write", staged->path, code);
    }
    // Unregistered whether or not the rename worked: the file is either renamed or already
    // removed.
    cleanup_remove_file(full);
    close(staged->folder);
    staged->folder = -1;
    staged->temporary.clear();
    return renamed;
  }
  // A stream writes to the process's own descriptor, which is never closed here.
  int fd = place.descriptor;
  if (place.kind != OutputKind::stream) {
    fd = place.kind == OutputKind::fifo
             ? open_fifo(staged->folder, place.name, staged->path, error)
             : openat(staged->folder, place.name.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    // open_fifo fills in its own message; only a device's failure needs one here.
    if (fd < 0 && place.kind == OutputKind::device) *error = error_text("write", staged->path, errno);
    close(staged->folder);
    staged->folder = -1;
    if (fd < 0) return false;
  }
  bool ok = write_all(fd, staged->bytes);
  int code = errno;
  // A failed close counts only after a good write, so the first failure's reason is the one
  // reported.
  if (place.kind != OutputKind::stream && close(fd) != 0 && ok) {
    ok = false;
    code = errno;
  }
  staged->bytes.clear();
  if (!ok) {
    *error = error_text("write", staged->path, code);
    // A stream named "-" would show no useful path, so descriptors 1 and 2 get a label.
    if (place.kind == OutputKind::stream && place.descriptor <= STDERR_FILENO)
      *error += place.descriptor == STDOUT_FILENO ? " (standard output)" : " (standard error)";
  }
  return ok;
}

void discard_output(StagedOutput* staged) {
  if (!staged->pending) return;
  staged->pending = false;
  staged->bytes.clear();
  // A stream has no folder; a FIFO or device has no temporary file, so only its folder is closed.
  if (staged->folder < 0) return;
  if (!staged->temporary.empty()) {
    unlinkat(staged->folder, staged->temporary.c_str(), 0);
    cleanup_remove_file(staged->place.folder + "/" + staged->temporary);
  }
  close(staged->folder);
  staged->folder = -1;
  staged->temporary.clear();
}

bool write_outputs(const std::vector<OutputBytes>& outputs, std::string* error) {
  std::vector<StagedOutput> staged(outputs.size());
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (!stage_output(outputs[i].path, outputs[i].bytes, &staged[i], error)) {
      // Only the outputs staged before the failure are discarded; the error is that of the failing
      // stage.
      for (size_t j = 0; j < i; ++j) discard_output(&staged[j]);
      return false;
    }
  }
  // What is written in place can still fail (a full device, no reader), so it goes first: the
  // files are renamed only once it all went through.
  bool ok = true;
  // Two passes: first the in-place outputs, then the renames. After the first failure everything
  // left is discarded. For example, with a chart file and /dev/stdout, a failed write to stdout
  // removes the chart's temporary file and the old chart stays.
  for (bool in_place : {true, false}) {
    for (StagedOutput& s : staged) {
      if ((s.place.kind != OutputKind::file) != in_place) continue;
      if (ok) {
        ok = commit_output(&s, error);
      } else {
        discard_output(&s);
      }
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

// Paths of 4096 bytes or more, and any path once all 16 slots are used, are not registered
// (add_path returns quietly).
constexpr int CleanupSlots = 16;
constexpr size_t CleanupPathMax = 4096;
// Each slot's state is one sig_atomic_t, so the handler reads it whole.
enum SlotUse : sig_atomic_t { SlotFree = 0, SlotFile = 1, SlotFolder = 2 };
char CleanupPaths[CleanupSlots][CleanupPathMax];
volatile sig_atomic_t CleanupUsed[CleanupSlots];
// -1 is no child; remove_everything kills only a positive id.
volatile sig_atomic_t CleanupChild = -1;
// NUL-terminated; cleanup_set_during keeps at most 127 characters.
char CleanupDuring[128];
const char* CleanupName = "";
bool CleanupTerminal = false;

constexpr int HandledSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

sigset_t handled_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : HandledSignals) sigaddset(&set, s);
  return set;
}

// Restores the mask that was in place before, not an empty one, so blocks can nest.
class BlockedSignals {
 public:
  BlockedSignals() : old_(block_interrupts()) {}
  ~BlockedSignals() { restore_interrupts(old_); }

 private:
  sigset_t old_;
};

// The child is killed first, then every file is removed, then the folders, which rmdir removes
// only when empty. Only kill, unlink and rmdir are called, which may run in a signal handler.
void remove_everything() {
  const pid_t child = CleanupChild;
  if (child > 0) kill(child, SIGKILL);
  for (SlotUse use : {SlotFile, SlotFolder}) {
    for (int i = 0; i < CleanupSlots; ++i) {
      if (CleanupUsed[i] != use) continue;
      if (use == SlotFile) unlink(CleanupPaths[i]);
      else rmdir(CleanupPaths[i]);
    }
  }
}

// A direct write, without stdio buffers, which a handler cannot use; its result is ignored.
void put(const char* text) {
  const ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
}

const char* signal_name(int signal_number) {
  switch (signal_number) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGQUIT: return "SIGQUIT";
    default: return "a signal";
  }
}

void on_signal(int signal_number) {
  remove_everything();
  // On a terminal, "\r\033[K" returns to the start of the line and erases it, so the message does
  // not join a progress line.
  if (CleanupTerminal) put("\r\033[K");
  put(CleanupName);
  put(": interrupted (");
  put(signal_name(signal_number));
  put(")");
  put(CleanupDuring);
  put("; no file was written\n");
  // Ended by the same signal, so that the caller sees what happened; a SIGQUIT's core file would be
  // one more thing left behind.
  if (signal_number == SIGQUIT) {
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
  }
  // The default action is restored and the signal, which is blocked while its handler runs, is
  // unblocked before being raised again, so the process ends by it.
  struct sigaction plain{};
  plain.sa_handler = SIG_DFL;
  sigaction(signal_number, &plain, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal_number);
}

// An empty handler: a write to a closed pipe then fails with EPIPE and is reported like any other
// write error.
void on_broken_pipe(int) {}

void add_path(const std::string& path, SlotUse use) {
  if (path.size() >= CleanupPathMax) return;
  BlockedSignals blocked;
  for (int i = 0; i < CleanupSlots; ++i) {
    if (CleanupUsed[i] != SlotFree) continue;
    // The terminating NUL is copied as well; the slot is marked used only after its path is
    // complete.
    std::memcpy(CleanupPaths[i], path.c_str(), path.size() + 1);
    CleanupUsed[i] = use;
    return;
  }
}

// Every matching slot is freed, so a path registered twice is fully forgotten.
void remove_path(const std::string& path, SlotUse use) {
  BlockedSignals blocked;
  for (int i = 0; i < CleanupSlots; ++i)
    if (CleanupUsed[i] == use && path == CleanupPaths[i]) CleanupUsed[i] = SlotFree;
}

}  // namespace

void cleanup_add_file(const std::string& path) { add_path(path, SlotFile); }
void cleanup_remove_file(const std::string& path) { remove_path(path, SlotFile); }
void cleanup_add_folder(const std::string& path) { add_path(path, SlotFolder); }
void cleanup_remove_folder(const std::string& path) { remove_path(path, SlotFolder); }

void cleanup_set_child(pid_t pid) {
  BlockedSignals blocked;
  CleanupChild = pid;
}

void cleanup_set_during(const std::string& text) {
  BlockedSignals blocked;
  // Text longer than 127 bytes is cut; the terminator is always written.
  const size_t length = std::min(text.size(), sizeof CleanupDuring - 1);
  std::memcpy(CleanupDuring, text.data(), length);
  CleanupDuring[length] = '\0';
}

void install_interrupt_handlers(const char* name) {
  CleanupName = name;
  CleanupTerminal = isatty(STDERR_FILENO) != 0;
  struct sigaction action{};
  action.sa_handler = on_signal;
  // The handled signals are masked while the handler runs, so a second one waits instead of
  // running the clean-up twice at once.
  action.sa_mask = handled_set();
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
  // Every slot is freed after the removal, so a later interruption does not try again.
  for (int i = 0; i < CleanupSlots; ++i) CleanupUsed[i] = SlotFree;
  CleanupChild = -1;
}

sigset_t block_interrupts() {
  const sigset_t set = handled_set();
  sigset_t old;
  // The previous mask is returned for restore_interrupts or reset_interrupts_in_child.
  sigprocmask(SIG_BLOCK, &set, &old);
  return old;
}

void restore_interrupts(const sigset_t& previous) { sigprocmask(SIG_SETMASK, &previous, nullptr); }

void reset_interrupts_in_child(const sigset_t& previous) {
  struct sigaction plain{};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  // The handlers go back to defaults before the mask is restored, so a signal pending from the
  // blocked window meets the default action and not the parent's clean-up.
  for (int s : HandledSignals) sigaction(s, &plain, nullptr);
  sigaction(SIGPIPE, &plain, nullptr);
  sigprocmask(SIG_SETMASK, &previous, nullptr);
}

pid_t reap_child(pid_t pid, int* status, int options) {
  pid_t reaped = -1;
  for (;;) {
    // Not blocked while waiting: a SIGINT must still end a tool that waits for its child.
    if ((options & WNOHANG) == 0) {
      siginfo_t info{};
      // WNOWAIT waits for the exit without reaping, with signals still deliverable; EINTR waits
      // again. Any other failure falls through to waitpid.
      if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) continue;
    }
    BlockedSignals blocked;
    // WNOHANG is always added so waitpid never blocks with the signals blocked; the reap and the
    // registry's clearing share one blocked window.
    reaped = waitpid(pid, status, options | WNOHANG);
    if (reaped == pid && CleanupChild == pid) CleanupChild = -1;
    break;
  }
  return reaped;
}
