#include "tools/files/input_file.h"

#include <fstream>
#include <sstream>

std::string read_whole_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}
