// What the program's window got for OpenGL, and what the program was built from, as the program
// reports them (report_gl_context): a record describes the program that ran, whichever tree the
// driver came from.
//
// Threads: any; plain functions over plain records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The program's own build; "" and -1 where it did not say (a program built before it could).
struct ProgramBuild {
  std::string commit;
  int8_t dirty = -1;  // 1 tracked files differed from the commit, 0 not
  std::string compiler;
  std::string flags;
  std::string type;
};

// swap_interval is -1 when the driver could not tell; known is false when no report of the
// OpenGL context came at all.
struct GlContextInfo {
  bool known = false;
  std::string vendor;
  std::string renderer;
  std::string version;
  int32_t swap_interval = -1;
  ProgramBuild build;
};
GlContextInfo parse_gl_info(std::string_view text);
