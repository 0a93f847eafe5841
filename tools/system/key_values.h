// The "key: value" lines of /proc's text files (cpuinfo, meminfo) and of the program's own reports.
//
// Threads: any; plain functions.
#pragma once

#include <string>
#include <string_view>

// Calls take(key, value) for each "key: value" line (any spaces or tabs before the colon, spaces
// after it), in order, until it returns true. Lines without a colon are skipped.
template <typename Take>
void for_each_entry(std::string_view text, Take take) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (take(key, value)) return;
  }
}

// The value of the first entry named `key`; "" when none is.
std::string value_of(std::string_view text, std::string_view key);
