// The driver's logic that needs no X server: its options, what a picture of the program's window
// shows, the summary of repeated runs, the JSON record of where they ran, and the PNG writer.
// tools/drive.cpp starts the program, presses its keys and reads its window; tools/run builds both
// and hands the user's options to it.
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
#include <string_view>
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

// Whether `path` can be written as the driver writes it (check_output_path, tools/output_file.h):
// nothing is left behind and nothing is changed.
bool check_writable(const std::string& path, std::string* error);

// ---- What the program's window shows -----------------------------------------------------------
// The driver learns where a run stands from the program's own screens, each recognised to the
// pixel from the font and the palette: a window not drawn yet (a compositor's uniform grey), a
// covered one or another program's window is none of them. The picture is the window's top-left
// corner, 640 pixels wide, cells of 8 x 16.
constexpr int32_t ScreenWidth = 640;
constexpr int32_t ScreenHeight = 400;

struct Picture {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> rgb;  // width * height * 3 bytes, rows top to bottom
};

// The title screen: its three lines on rows 6 to 8 from column 23, in colours 2, 3 and 5, and
// nothing else on rows 1 to 8 (the cursor may stand below). Needs the top 128 rows.
bool shows_title(const Picture& picture);
// The result screen: `line` (the result line as the program wrote it to standard output) on row 7
// from column 23 in colour 2, rows 1 to 6 and 9 to 25 blank (the cursor may stand on row 8).
bool shows_result(const Picture& picture, std::string_view line);
// The final prompt under the result: the result as above, "Press any key to continue" in colour 2
// from column 1 of row 25, and rows 9 to 24 blank (the cursor may stand after the prompt).
bool shows_prompt(const Picture& picture, std::string_view line);

// ---- Results and their summary ------------------------------------------------------------------
// The seconds of a result line, "Result: " then the number's text; false for any other line.
bool parse_result_line(std::string_view line, double* seconds);

struct RunSummary {
  int32_t runs = 0;
  double median = 0;
  double min = 0;
  double max = 0;
  double cv_percent = 0;  // sample standard deviation over the mean's magnitude; 0 for one run
};

// `seconds` must hold at least one value.
RunSummary summarise(const std::vector<double>& seconds);
// "Summary: runs=3 median=14.21094 min=14.0 max=14.6 cv=1.62%" (numbers to 7 significant digits).
std::string summary_line(const RunSummary& summary);

// ---- Where the runs happened --------------------------------------------------------------------
// What the program's window got, as report_gl_context wrote it. swap_interval is -1 when the
// driver could not tell; known is false when no report came at all.
struct GlContextInfo {
  bool known = false;
  std::string vendor;
  std::string renderer;
  std::string version;
  int32_t swap_interval = -1;
};
GlContextInfo parse_gl_info(std::string_view text);

struct MachineInfo {
  std::string cpu_model;
  int32_t cores = 0;         // processors online
  std::string kernel;        // uname: system, release, version, machine
  std::string compiler;
  std::string build_type;
  std::string build_flags;
  std::string commit;        // "" when git cannot tell
  bool commit_dirty = false; // tracked files differ from the commit
};

// A file's whole contents; "" when it cannot be read (an absent /proc or /sys entry tells nothing).
std::string read_whole_file(const std::string& path);
// The "model name" of the first processor in /proc/cpuinfo's text; "" when absent.
std::string cpu_model_from(std::string_view cpuinfo);
// Reads /proc/cpuinfo, uname, git, and the compiler and flags the driver was built with (the
// program it drives is built in the same tree with the same flags).
MachineInfo read_machine_info();

struct RunRecord {
  std::string line;   // the result line as the program wrote it
  double seconds = 0;
};

struct RecordDetails;  // tools/record.h

// The whole record as one JSON document (indented, ending in a newline), with the details of
// tools/record.h when they are given.
std::string json_record(const std::vector<RunRecord>& runs, const RunSummary& summary,
                        const MachineInfo& machine, const GlContextInfo& gl,
                        const std::string& display, const RecordDetails* details = nullptr);

// ---- Files --------------------------------------------------------------------------------------
// Both write whole or not at all (write_outputs, tools/output_file.h).
bool write_text_file(const std::string& path, const std::string& text, std::string* error);
// `rgb`: width x height pixels, three bytes each, rows top to bottom. png_bytes is false when the
// size and the pixels disagree.
bool png_bytes(int32_t width, int32_t height, const std::vector<uint8_t>& rgb, std::string* bytes);
bool write_png(const std::string& path, int32_t width, int32_t height,
               const std::vector<uint8_t>& rgb, std::string* error);
