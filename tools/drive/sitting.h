// A sitting: the runs of one program, or of two alternately (--versus), and what comes of them
// besides the records: the order of the runs, the table of runs (--csv), and the exit code.
//
// Threads: single-threaded; plain functions over plain records.
//
// Invariants:
// - In ABBA order each pair of runs holds one run of each program, and the pairs alternate which
//   goes first (A B, B A, A B, ...), so that neither program always runs first or after the other.
// - The table's text is whole: a header line and one line per run, each ending in a newline.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/record/record.h"

// The sides of a sitting: 0 the program (A), 1 the one after --versus (B).
// The order of the two runs of pair number `pair` (0-based): {0, 1} for even pairs, {1, 0} odd.
std::vector<int32_t> pair_order(int32_t pair);
// The sides of `pairs` pairs from the first, in the order they run.
std::vector<int32_t> abba_order(int32_t pairs);

// One measured run as the table shows it.
struct TableRow {
  std::string program;  // the program's path
  std::string role;     // "reference" or "versus"
  int32_t position = 0; // in the sitting, 1-based
  int32_t run = 0;      // within its program's runs, 1-based
  double seconds = 0;
  RunNoise noise;
};

// The table of the runs: a header line, then one line per run, comma-separated, the program's path
// as csv_field (tools/files/escape.h) makes it. Numbers at full precision (they read back to the
// same double); unknown values empty; other_programs_cpu_seconds is the sum over the other copies.
std::string runs_csv(const std::vector<TableRow>& rows);

// --until-decided: whether to add a pair of runs after `runs_each` runs of each, given whether the
// verdict so far decided (not "inconclusive" nor "too few runs"). `until_decided` 0 is off.
bool wants_more_runs(bool decided, int32_t runs_each, int32_t until_decided);

// What the sitting ends with, once every file was written: 3 when noise was to fail the sitting
// and a noise warning was given, else 4 when a regression was to fail it and the second program
// was found slower, else 0.
int32_t sitting_exit_code(bool fail_on_noise, bool noise_warned, bool fail_on_regression, bool slower);
