// quorvane_short: the shipped process frame and procedure with a shortened counting loop, for
// tests that run the whole program end to end (under sanitizers, or several times in a row)
// where five million passes would take too long. QV_LOOP_LIMIT sets the number of passes (a whole
// number from 1 to 5,000,000); without it the loop makes 20,000. It reports the build's facts
// as the shipped program does. Built as quorvane_short_other it makes QV_LOOP_SCALE times the
// passes and reports other build facts: a second program, slower and built otherwise, for the
// tests of a sitting of two.
#include <algorithm>
#include <cstdlib>

#include "program/build_facts.h"
#include "program/program.h"
#include "runtime/startup/startup.h"

#ifndef QV_LOOP_SCALE
#define QV_LOOP_SCALE 1
#endif

int main(int argc, char** argv) {
  ProgramLoopLimit = 20000;
  if (const char* text = std::getenv("QV_LOOP_LIMIT")) {
    char* end = nullptr;
    long passes = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && passes >= 1 && passes <= 5000000) {
      ProgramLoopLimit = static_cast<double>(passes);
    }
  }
  ProgramLoopLimit = std::min(5000000.0, ProgramLoopLimit * QV_LOOP_SCALE);
  ExecutableBuild = &BuiltFrom;
  ProgramEntry = ProgramMain;
  return process_entry(argc, argv);
}
