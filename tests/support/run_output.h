// What tests read back from the programs they run: a whole file as text, and a finished run's exit
// code and standard streams.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

// The file's bytes; "" when it cannot be read.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Outcome {
  int code = -1;  // -1: it did not end by itself (killed at the timeout)
  std::string out;
  std::string err;
};
