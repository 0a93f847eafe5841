#include "tools/record/gl_context.h"

#include <cstdlib>

#include "tools/system/key_values.h"

GlContextInfo parse_gl_info(std::string_view text) {
  GlContextInfo info;
  for_each_entry(text, [&](std::string_view key, std::string_view text_value) {
    const std::string value(text_value);
    info.known = true;
    if (key == "vendor") info.vendor = value;
    else if (key == "renderer") info.renderer = value;
    else if (key == "version") info.version = value;
    else if (key == "swap_interval") info.swap_interval = static_cast<int32_t>(std::atoi(value.c_str()));
    return false;
  });
  return info;
}
