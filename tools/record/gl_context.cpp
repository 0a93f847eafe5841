/*
 * Reads the program's report of its OpenGL context and build, key-value entries walked by
 * for_each_entry, into a GlContextInfo.
 */
#include "tools/record/gl_context.h"

#include <cstdlib>

#include "tools/system/key_values.h"

GlContextInfo parse_gl_info(std::string_view text) {
  GlContextInfo info;
  for_each_entry(text, [&](std::string_view key, std::string_view text_value) {
    const std::string value(text_value);
    // Build keys are handled before known is set, so a report holding only build_ entries leaves
    // known false; a dirty value other than "yes" or "no" gives -1.
    if (key.rfind("build_", 0) == 0) {
      if (key == "build_commit") info.build.commit = value;
      else if (key == "build_dirty") info.build.dirty = value == "yes" ? 1 : value == "no" ? 0 : -1;
      else if (key == "build_compiler") info.build.compiler = value;
      else if (key == "build_flags") info.build.flags = value;
      else if (key == "build_type") info.build.type = value;
      return false;
    }
    info.known = true;
    if (key == "vendor") info.vendor = value;
    else if (key == "renderer") info.renderer = value;
    else if (key == "version") info.version = value;
    else if (key == "swap_interval") info.swap_interval = static_cast<int32_t>(std::atoi(value.c_str()));
    return false;
  });
  return info;
}
