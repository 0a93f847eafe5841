// The driver's options. tools/drive/drive.cpp starts the program, presses its keys and reads its
// window; tools/run builds it and hands the user's options to it.
//
// Threads: single-threaded; everything here is plain functions over plain records.
//
// Invariants:
// - A DriveOptions that parse_drive_options accepted names a program and has runs >= 1.
// - Every message in an `error` out-parameter is one line without a trailing newline, ready to be
//   printed after the program's name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// ---- Options ------------------------------------------------------------------------------------
//
//   qv_drive [--runs N] [--json FILE] [--screenshot FILE.png] [--tap] [--check]
//            --program PROGRAM [-- ARGUMENTS...]
//   qv_drive [--tap] PROGRAM [ARGUMENTS...]
//
// Without --program the first argument that is not an option is the program and the rest are its
// arguments. With it, program arguments come after "--".
struct DriveOptions {
  int32_t runs = 1;
  std::string json_path;          // "" when no record is asked for
  std::string screenshot_path;    // "" when no picture is asked for
  bool tap = false;               // press a key every 300 ms until the result (display-less variant)
  bool check_only = false;        // validate the options and the files, run nothing
  bool summary = false;           // --runs, --json or --screenshot given: end with the summary line
  std::vector<std::string> program;  // the program's path, then its arguments
};

// Parses the arguments after the driver's own name. False with a one-line message on an unknown
// option, a missing or empty value, a --runs that is not a whole number from 1 up, no program, a
// picture whose name does not end in .png, or the record and the picture on the same file.
// A --json of "-" means standard output.
bool parse_drive_options(const std::vector<std::string>& arguments, DriveOptions* options,
                         std::string* error);

// Whether `path` can be written as the driver writes it (check_output_path,
// tools/files/output_file.h): nothing is left behind and nothing is changed.
bool check_writable(const std::string& path, std::string* error);
