// qv_results's trend, check and report: the history and the report over the store, from the
// command line. Each reads the selected series, then writes its output whole; bad usage is refused
// with one line and exit 2 before the store is opened, a store that fails or an output that cannot
// be written ends with one line and exit 1.
//
// Threads: single-threaded.
#pragma once

#include <string>

#include "tools/results_main/arguments.h"

// trend [SELECTION] [--format markdown|csv|json] [--plot FILE.svg|FILE.png]
int command_trend(const StoreChoice& choice, const Arguments& args);
// check [SELECTION] [--baseline previous|TAG|ID] [--threshold PERCENT] [--fail-on-regression]: exit 4
// when the newest series is a regression and --fail-on-regression is given.
int command_check(const StoreChoice& choice, const Arguments& args);
// report [SELECTION] -o FILE.html
int command_report(const StoreChoice& choice, const Arguments& args);
