// Fuzz target for the chained-start parsers. Built as a plain program it replays the files named
// on its command line; as a libFuzzer target:
//   clang++ -std=c++20 -fsanitize=fuzzer,address,undefined -DQV_LIBFUZZER -I.
//           tests/fuzz/chained_start.cpp runtime/frame/chained_start.cpp -o fuzz_chained_start
// Input: the first byte chooses how the rest splits into a command line and a hand-over file.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "runtime/frame/startup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t split = data[0] < size - 1 ? data[0] : size - 1;
  const uint8_t* line = data + 1;
  const uint8_t* file = data + 1 + split;
  const size_t file_size = size - 1 - split;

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
