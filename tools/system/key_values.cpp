/*
 * Stops for_each_entry at the first entry named key and returns its value, else empty.
 */
#include "tools/system/key_values.h"

std::string value_of(std::string_view text, std::string_view key) {
  std::string found;
  for_each_entry(text, [&](std::string_view name, std::string_view value) {
    if (name != key) return false;
    found = value;
    return true;
  });
  return found;
}
