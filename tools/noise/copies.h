// Other copies of the program during a run, judged by the processor time each used while the run
// lasted: an idle copy left over from earlier does not compete, one that started and ended inside
// the run does. A thread of the driver's looks at /proc every CopyWatchMs while a run lasts.
//
// Threads: copy_watch_start and copy_watch_stop on the driver's main thread; the watcher thread
// between them, with the interruption signals blocked (the main thread handles them). The
// sightings are the watcher's alone until copy_watch_stop has joined it.
//
// Invariants:
// - A copy is one process: its pid and its start time (a pid used again is another copy).
// - The driver's own children (the program it runs) are never a copy.
// - A copy that started before the run counts from its first sighting in it; one that started
//   during the run counts whole.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/system/processes.h"

// Four looks a second: a copy that lives a quarter of a second is seen, and a look (one read of each
// process's stat file, about a millisecond of the processor with two hundred processes) costs the
// run under half a percent of a core.
constexpr int CopyWatchMs = 250;
// Other copies that together used more than this share of one core over the run compete with it:
// the benchmark keeps a core busy, an idle window uses about a hundredth. The warning names the
// copies that used more than OtherCopyListShare each, the busiest OtherCopiesNamed of them.
constexpr double OtherCopyShareWarning = 0.05;
constexpr double OtherCopyListShare = 0.01;
constexpr size_t OtherCopiesNamed = 5;

struct CopySighting {
  pid_t pid = 0;
  uint64_t start_ticks = 0;
  uint64_t first_cpu_ticks = 0;  // at its first sighting in the run, or 0 when it started during it
  uint64_t last_cpu_ticks = 0;
};

struct CopyWatch {
  uint64_t run_start_ticks = 0;  // boot ticks when the run began
  pid_t driver = 0;              // whose children are not copies
  std::vector<CopySighting> copies;
};

// Adds what one look at /proc saw to the watch.
void copy_watch_see(CopyWatch* watch, const std::vector<ProcessTimes>& seen);
// Each copy seen, in the order first seen, with the time it used during the run.
std::vector<OtherCopy> copy_watch_result(const CopyWatch& watch, double ticks_per_second);

// ---- The watcher thread --------------------------------------------------------------------------
// Starts watching /proc (a first look before it returns); stop takes a last look and ends it.
void copy_watch_start();
std::vector<OtherCopy> copy_watch_stop();
