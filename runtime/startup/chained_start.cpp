// The chained-start hand-over apart from the runtime: what the command line's tail says, what the
// hand-over file's fixed part holds, and reading and deleting the file itself. No runtime state, so
// the fuzz target can drive them alone.
//
// The file is named by the command line, which anyone who starts the program can write, so it is
// treated as hostile: it is opened without following a link and without blocking (a FIFO would
// otherwise hold the program thread before anything could look at it), used only when it is a
// regular file of the process's own user, and deleted only while its name still refers to the
// file that was read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "runtime/startup/startup.h"

ChainedMarker chained_start_marker(const uint8_t* text, size_t length, char name[HandOverNameLength + 1]) {
  name[0] = 0;
  if (text == nullptr || length < ChainTailLength) return ChainedMarker::None;
  if (std::memcmp(text + length - 4, ".tmp", 4) != 0) return ChainedMarker::None;
  if (std::memcmp(text + length - ChainTailLength, ChainMarkerText, ChainMarkerLength) != 0)
    return ChainedMarker::None;
  // The three characters between the marker and ".tmp" become part of a file name: only letters
  // and digits, so the name can never leave the working directory or name another file.
  for (size_t i = length - 7; i < length - 4; ++i)
    if (!std::isalnum(static_cast<unsigned char>(text[i])) || text[i] >= 0x80) return ChainedMarker::Unsafe;
  std::memcpy(name, text + length - HandOverNameLength, HandOverNameLength);
  name[HandOverNameLength] = 0;
  return ChainedMarker::Safe;
}

bool parse_hand_over(const uint8_t* bytes, size_t size, HandOver* out) {
  *out = HandOver{};
  if (bytes == nullptr || size < 8) return false;
  uint32_t first = 0, length = 0;
  std::memcpy(&first, bytes, 4);
  std::memcpy(&length, bytes + 4, 4);
  // The announced length is believed only as far as the bytes go.
  if (length == 0 || length > size - 8) return false;
  const uint8_t* directory = bytes + 8;
  if (std::memchr(directory, 0, length) != nullptr) return false;
  *out = HandOver{first, directory, length};
  return true;
}

size_t length_without_marker(size_t length) {
  if (length < ChainTailLength) return length;
  size_t keep = length - ChainTailLength;
  if (keep > 0) keep -= 1;  // the space in front of the marker
  return keep;
}

HandOverRefusal read_hand_over_file(int directory, const char* name, HandOverFile* file) {
  *file = HandOverFile{};
  const int fd = openat(directory, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // A link (ELOOP, as it is never followed) or a socket (ENXIO) is not a file; anything else is
    // the system's refusal, and its own reason is the one to give (a file without read permission,
    // a process out of descriptors).
    if (errno == ENOENT) return HandOverRefusal::Missing;
    if (errno == ELOOP || errno == ENXIO || errno == ENODEV) return HandOverRefusal::NotAFile;
    file->open_error = errno;
    return HandOverRefusal::Unreadable;
  }
  struct stat info {};
  HandOverRefusal refusal = HandOverRefusal::None;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) refusal = HandOverRefusal::NotAFile;
  else if (info.st_uid != geteuid()) refusal = HandOverRefusal::NotOurs;
  if (refusal != HandOverRefusal::None) {
    close(fd);
    return refusal;
  }
  file->device = info.st_dev;
  file->inode = info.st_ino;
  file->size = info.st_size;
  file->changed = info.st_ctim;
  const size_t want = static_cast<size_t>(info.st_size) < HandOverReadLimit ? static_cast<size_t>(info.st_size)
                                                                            : HandOverReadLimit;
  file->bytes.resize(want);
  size_t have = 0;
  while (have < want) {
    const ssize_t got = read(fd, file->bytes.data() + have, want - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    have += static_cast<size_t>(got);
  }
  file->bytes.resize(have);  // a file that shrank while it was read yields what it held
  close(fd);
  return HandOverRefusal::None;
}

bool delete_hand_over_file(int directory, const char* name, const HandOverFile& file, int* delete_error) {
  if (delete_error != nullptr) *delete_error = 0;
  // Another file may have taken the name since it was read; that one is not ours to delete. A file
  // deleted and made again can get the freed inode number back, so its size and change time must
  // match too. (The name can still change between this look and the delete; no call closes that
  // gap.)
  struct stat now {};
  if (fstatat(directory, name, &now, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (now.st_dev != file.device || now.st_ino != file.inode || now.st_size != file.size ||
      now.st_ctim.tv_sec != file.changed.tv_sec || now.st_ctim.tv_nsec != file.changed.tv_nsec)
    return false;
  if (unlinkat(directory, name, 0) == 0) return true;
  if (delete_error != nullptr) *delete_error = errno;
  return false;
}
