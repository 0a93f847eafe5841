/*
 * Reads the seconds from a result line: the exact prefix, any spaces, then a finite number with
 * nothing after it.
 */
#include "tools/recognition/result_line.h"

#include <cmath>
#include <cstdlib>
#include <string>

bool parse_result_line(std::string_view line, double* seconds) {
  constexpr std::string_view Prefix = "Result: ";
  if (line.substr(0, Prefix.size()) != Prefix) return false;
  // Copied so that strtod sees a terminated string that ends where the line does.
  const std::string number(line.substr(Prefix.size()));
  const char* start = number.c_str();
  while (*start == ' ') ++start;
  if (*start == '\0') return false;
  char* end = nullptr;
  const double value = std::strtod(start, &end);
  if (end == start || *end != '\0' || !std::isfinite(value)) return false;
  *seconds = value;
  return true;
}
