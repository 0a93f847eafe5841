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
//   qv_drive [OPTIONS] --program PROGRAM [-- ARGUMENTS...]
//   qv_drive [OPTIONS] PROGRAM [ARGUMENTS...]
//   qv_drive --help | --version
//
// Without --program the first argument that is not an option is the program and the rest are its
// arguments. With it, program arguments come after "--". Every option with a value takes it as
// "--name value" or "--name=value". With --versus the arguments go to both programs.
struct DriveOptions {
  int32_t runs = 1;               // measured runs of each program
  std::string json_path;          // "" when no record is asked for; "-" standard output
  std::string json_versus_path;   // the --versus program's record: given, or made from json_path
  std::string screenshot_path;    // "" when no picture is asked for
  std::string csv_path;           // "" when no table of the runs is asked for
  std::string versus;             // "" without --versus: the second program's path
  int32_t warmup = 0;             // runs of each program made first and discarded
  int32_t until_decided = 0;      // 0: off; else at most this many runs each
  double threshold_percent = 1.0; // a shift whose whole interval lies within it is negligible
  bool fail_on_noise = false;     // exit 3 when a noise warning was given
  bool fail_on_regression = false;  // exit 4 when the --versus program is slower
  bool tap = false;               // press a key every 300 ms until the result (display-less variant)
  bool check_only = false;        // validate the options and the files, run nothing
  bool help = false;              // print the usage and the exit codes, run nothing
  bool version = false;           // print the version and the record's format, run nothing
  bool summary = false;           // a measuring option given: end with the summary line
  // The results store each series is appended to (tools/store/store.h): --store, else, when
  // tools/run started the driver (QV_DRIVE_STORE_BY_DEFAULT=1), the default store; never with
  // --no-store.
  std::string store;
  bool no_store = false;
  std::string tag;                // labels the series, in the record and the store; "" for none
  std::vector<std::string> program;  // the program's path, then its arguments
};

// Parses the arguments after the driver's own name. --help or --version anywhere before the
// program's arguments ends the parse with that alone. Otherwise false with a one-line message on
// an unknown option, a missing or empty value, a number out of its range, no program, a --versus
// program that does not exist or cannot be run, --until-decided below --runs, an option that needs
// --versus without it, a picture whose name does not end in .png, or two outputs on one file.
// A --json of "-" means standard output; with --versus the second record then needs a file of
// its own (--json-versus).
bool parse_drive_options(const std::vector<std::string>& arguments, DriveOptions* options,
                         std::string* error);

// The second program's record beside the first's: "-versus" before the extension ("a.json" ->
// "a-versus.json", "dir.v2/rec" -> "dir.v2/rec-versus").
std::string versus_record_path(const std::string& json_path);

// Whether `path` names a file this user may run; false with the reason.
bool check_program(const std::string& path, std::string* error);

// The text of --help: the usage, every option, and the exit codes.
const char* drive_help();

// Whether `path` can be written as the driver writes it (check_output_path,
// tools/files/output_file.h): nothing is left behind and nothing is changed.
bool check_writable(const std::string& path, std::string* error);
