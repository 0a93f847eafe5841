// What qv_results's commands share: their parsed arguments, the store chosen, the dates they take and the one-line
// refusal. results.cpp holds the dispatch and import, export and list; history_commands.cpp holds
// trend, check and report.
//
// Threads: single-threaded.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The arguments of one command, with the value options it takes; an option without a value (a
// flag) is kept with an empty value.
struct Arguments {
  std::vector<std::string> words;
  std::vector<std::pair<std::string, std::string>> options;  // name, value

  const std::string* last(const std::string& name) const {
    const std::string* found = nullptr;
    for (const auto& [key, value] : options)
      if (key == name) found = &value;
    return found;
  }
  bool has(const std::string& name) const { return last(name) != nullptr; }
};

// Which store a command uses, and how long it waits for another writer.
struct StoreChoice {
  std::string location;
  int32_t lock_timeout_ms = 10000;
};

// YYYY-MM-DD, optionally followed by THH:MM, :SS and Z: the times records carry, in UTC.
bool is_date(const std::string& text);

// Writes "NAME: MESSAGE" on standard error (NAME: how the command was called) and returns `code`.
int refuse(const std::string& message, int code);
