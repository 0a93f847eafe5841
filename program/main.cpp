// The quorvane executable: the runtime's process entry running the benchmark procedure.
#include "program/build_facts.h"
#include "program/program.h"
#include "runtime/startup/startup.h"

int main(int argc, char** argv) {
  ExecutableBuild = &BuiltFrom;
  ProgramEntry = ProgramMain;
  return process_entry(argc, argv);
}
