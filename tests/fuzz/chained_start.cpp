// Fuzz target for the chained-start hand-over: the parsers, and the file handling on a real file
// in a scratch folder. Built as a plain program it replays the files named on its command line; as
// a libFuzzer target:
//   clang++ -std=c++20 -fsanitize=fuzzer,address,undefined -DQV_LIBFUZZER -I.
//           tests/fuzz/chained_start.cpp runtime/frame/chained_start.cpp -o fuzz_chained_start
// Input: the first byte chooses how the rest splits into a command line and a hand-over file; the
// second byte's low two bits choose what the hand-over name is (0 a regular file holding the file
// part, 1 a FIFO, 2 a link to such a file, 3 a folder).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/startup/startup.h"

namespace {

constexpr char Name[] = "chainfzz.tmp";

// The scratch folder, made once per process, open for the *at calls and removed at exit (each
// input leaves it empty).
char ScratchPath[] = "/tmp/qv_fuzz_chain_XXXXXX";
int scratch_folder() {
  static int folder = -1;
  if (folder < 0) {
    if (mkdtemp(ScratchPath) == nullptr) __builtin_trap();
    folder = open(ScratchPath, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) __builtin_trap();
    std::atexit([] { rmdir(ScratchPath); });
  }
  return folder;
}

bool write_all(int folder, const char* name, const uint8_t* bytes, size_t size) {
  const int fd = openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = size == 0 || write(fd, bytes, size) == static_cast<ssize_t>(size);
  close(fd);
  return ok;
}

bool present(int folder, const char* name) {
  struct stat info {};
  return fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// Makes the hand-over name as the kind says, hands it to the file handling and checks the outcome:
// only a regular file is read, exactly as written, and only it is deleted.
void check_file_handling(unsigned kind, const uint8_t* bytes, size_t size) {
  const int folder = scratch_folder();
  bool made = false;
  switch (kind) {
    case 0: made = write_all(folder, Name, bytes, size); break;
    case 1: made = mkfifoat(folder, Name, 0600) == 0; break;
    case 2: made = write_all(folder, "target", bytes, size) && symlinkat("target", folder, Name) == 0; break;
    case 3: made = mkdirat(folder, Name, 0700) == 0; break;
  }
  if (!made) __builtin_trap();
  HandOverFile file;
  const HandOverRefusal refusal = read_hand_over_file(folder, Name, &file);
  if (kind == 0) {
    size = size < HandOverReadLimit ? size : HandOverReadLimit;
    if (refusal != HandOverRefusal::None || file.bytes.size() != size ||
        (size != 0 && std::memcmp(file.bytes.data(), bytes, size) != 0))
      __builtin_trap();
    HandOver from_file{}, from_bytes{};
    if (parse_hand_over(file.bytes.data(), file.bytes.size(), &from_file) != parse_hand_over(bytes, size, &from_bytes) ||
        from_file.directory_length != from_bytes.directory_length)
      __builtin_trap();
    if (!delete_hand_over_file(folder, Name, file) || present(folder, Name)) __builtin_trap();
  } else {
    if (refusal != HandOverRefusal::NotAFile || !file.bytes.empty()) __builtin_trap();
    if (delete_hand_over_file(folder, Name, file) || !present(folder, Name)) __builtin_trap();
    if (kind == 2 && !present(folder, "target")) __builtin_trap();
  }
  unlinkat(folder, Name, kind == 3 ? AT_REMOVEDIR : 0);
  unlinkat(folder, "target", 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const unsigned kind = data[1] & 3u;
  const size_t rest = size - 2;
  const size_t split = data[0] < rest ? data[0] : rest;
  const uint8_t* line = data + 2;
  const uint8_t* file = line + split;
  const size_t file_size = rest - split;

  char name[HandOverNameLength + 1];
  const ChainedMarker marker = chained_start_marker(line, split, name);
  if (marker == ChainedMarker::Safe) {
    // Whatever the line held, the name is a plain file name of this folder.
    if (std::strlen(name) != HandOverNameLength || std::strchr(name, '/') != nullptr ||
        std::memcmp(name, "chain", 5) != 0)
      __builtin_trap();
  }
  if (length_without_marker(split) > split) __builtin_trap();

  // Copy so reads past the end are caught by the sanitizers instead of landing in the split input.
  std::vector<uint8_t> copy(file, file + file_size);
  HandOver hand_over{};
  if (parse_hand_over(copy.data(), copy.size(), &hand_over)) {
    const uint8_t* end = copy.data() + copy.size();
    if (hand_over.directory < copy.data() || hand_over.directory + hand_over.directory_length > end ||
        hand_over.directory_length == 0)
      __builtin_trap();
  }
  check_file_handling(kind, copy.data(), copy.size());
  return 0;
}

#ifndef QV_LIBFUZZER
int main(int argc, char** argv) {
  int failures = 0;
  for (int i = 1; i < argc; ++i) {
    FILE* f = std::fopen(argv[i], "rb");
    if (f == nullptr) {
      std::fprintf(stderr, "cannot open %s\n", argv[i]);
      ++failures;
      continue;
    }
    std::vector<uint8_t> bytes;
    uint8_t buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + got);
    std::fclose(f);
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  }
  std::printf("replayed %d file(s)\n", argc - 1 - failures);
  return failures == 0 ? 0 : 1;
}
#endif
