// quorvane_no_display: the benchmark exactly as shipped, except that the display refresh is off
// from the start until the final prompt. Its result against the shipped program's shows what the
// display costs the program thread (bench/whole_program.sh runs both).
#include "program/program.h"
#include "runtime/startup/startup.h"

int main(int argc, char** argv) {
  ProgramEntry = ProgramMain;
  AutoDisplayAtStart = 0;
  return process_entry(argc, argv);
}
