// quorvane_full_screen: the benchmark exactly as shipped, except that it asks for full screen
// (stretched, unsmoothed: what one Alt+Enter gives) before its first statement. Its result against
// the shipped program's, on a screen larger than the frame, shows what the scaling to the screen
// costs (bench/whole_program.sh runs both).
#include "program/program.h"
#include "runtime/display/window.h"
#include "runtime/startup/startup.h"

namespace {

// The request is applied by the first presentation, as a key press's would be.
void full_screen_then_program() {
  FullScreenRequest.store(FullScreenStretched, std::memory_order_relaxed);
  ProgramMain();
}

}  // namespace

int main(int argc, char** argv) {
  ProgramEntry = full_screen_then_program;
  return process_entry(argc, argv);
}
