// What the program's window got for OpenGL, as the program reports it (report_gl_context).
//
// Threads: any; plain functions over plain records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// swap_interval is -1 when the driver could not tell; known is false when no report came at all.
struct GlContextInfo {
  bool known = false;
  std::string vendor;
  std::string renderer;
  std::string version;
  int32_t swap_interval = -1;
};
GlContextInfo parse_gl_info(std::string_view text);
